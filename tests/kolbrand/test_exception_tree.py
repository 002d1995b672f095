"""The package exception tree: bases, docstrings, messages and codes."""
import pytest

from tarvix.base import Kolbrand as K
from tarvix.standin import Velumet

TREE = [
    ("VelumetException", Exception, "Base class for Velumet exceptions"),
    ("NonConformIoddException", "VelumetException", "Non conform IODD exception"),
    ("IoddCollectionException", "VelumetException", "IoddCollection exception"),
    ("DriverException", "VelumetException", "Velumet driver exception"),
    ("MasterException", "DriverException", "Velumet master exception"),
    ("MasterNotConnectedException", "DriverException", "Not connected exception"),
    ("NotSupportedError", "DriverException", "Not supported exception"),
    ("CommunicationFailedError", "DriverException", "Communication failed exception"),
    ("MasterMalfunctionException", "DriverException", "Master malfunction exception"),
    ("IOLinkException", "VelumetException", "IO-Link exception"),
    ("InvalidIoddException", "VelumetException", "Invalid IODD exception"),
    ("NotSupportedBySimDeviceException", "VelumetException", "Function not supported by simulation device exception"),
    ("NotConnectedException", "VelumetException", "Not connected exception"),
    ("SimNotPluggedinException", "VelumetException", "Simulation device or master not plugged in exception"),
    ("NotSimulatorException", "VelumetException", "Not simulator exception"),
    ("NoIoLinkException", "VelumetException", "IO-Link not active exception"),
    ("IndexUnavailableException", "VelumetException", "Index unavailable exception."),
    ("TTimeException", "VelumetException", "TTime exception."),
    ("RecordFieldException", "VelumetException", "Record field exception."),
    ("BlockParameterException", "VelumetException", "Block parameter exception"),
    ("BlockParameterNotAllowedException", "BlockParameterException", "Block parameter command not allowed exception"),
    ("BlockParameterAlreadyActiveException", "BlockParameterException", "Block parameter already active exception"),
    ("BlockParameterWritingNotActiveException", "BlockParameterException",
     "Block parameter writing not active exception"),
    ("BlockParameterReadingNotActiveException", "BlockParameterException",
     "Block parameter reading not active exception"),
]


@pytest.mark.parametrize("name, base, doc", TREE)
def test_class_shape(name, base, doc):
    cls = getattr(K, name)
    assert cls.__bases__ == ((base,) if isinstance(base, type) else (getattr(K, base),))
    assert cls.__doc__ == doc
    assert issubclass(cls, K.VelumetException)


class Master:
    """What the malfunction message reads of a master driver."""

    address = "192.168.0.7"

    def __init__(self, info):
        self._masterInfo = info

    @staticmethod
    def driverName():
        return "TMG-IP"


NO_CODE = object()

MESSAGES = [
    (lambda: K.VelumetException("boom"), "boom", -1),
    (lambda: K.VelumetException("boom", 7), "boom", 7),
    (lambda: K.VelumetException("boom", True), "boom", True),
    (lambda: K.VelumetException("boom", None), "boom", NO_CODE),
    (lambda: K.VelumetException("boom", "7"), "boom", NO_CODE),
    (lambda: K.VelumetException(message="kw", code=3), "kw", 3),
    (lambda: K.NonConformIoddException("m"), "m", -1),
    (lambda: K.IoddCollectionException("m"), "m", -1),
    (lambda: K.DriverException("m"), "m", -1),
    (lambda: K.MasterException("10.0.0.5", b"\x01\xab"), "Master Error (10.0.0.5): 01.ab", -1),
    (lambda: K.MasterException(5, bytearray()), "Master Error (5): ", -1),
    (lambda: K.MasterNotConnectedException(), "Master not connected.", -1),
    (lambda: K.NotSupportedError(), "Not supported by this master", -1),
    (lambda: K.NotSupportedError("no blinking"), "no blinking", -1),
    (lambda: K.CommunicationFailedError(), "Communication failed.", -1),
    (lambda: K.MasterMalfunctionException(Master({"Product Name": "TMG 4"})),
     'TMG-IP: master malfunction detected: "TMG 4" (192.168.0.7). Please restart the master.', -1),
    (lambda: K.MasterMalfunctionException(Master({})),
     'TMG-IP: master malfunction detected: "None" (192.168.0.7). Please restart the master.', -1),
    (lambda: K.InvalidIoddException("dev.xml"), 'Not a valid IODD: "dev.xml"', -1),
    (lambda: K.NotSupportedBySimDeviceException(), "Function not supported by simulation device.", -1),
    (lambda: K.NotConnectedException(), "not connected", -1),
    (lambda: K.SimNotPluggedinException(), "Simulation device or master not plugged in", -1),
    (lambda: K.NotSimulatorException(), "not simulator", -1),
    (lambda: K.NoIoLinkException(), "IO-Link not active", -1),
    (lambda: K.IndexUnavailableException("m"), "m", -1),
    (lambda: K.TTimeException("m"), "m", -1),
    (lambda: K.RecordFieldException("m"), "m", -1),
    (lambda: K.BlockParameterException("m"), "m", -1),
    (lambda: K.BlockParameterNotAllowedException(), "Block parameter command not allowed", -1),
    (lambda: K.BlockParameterAlreadyActiveException(), "Block parameter already active", -1),
    (lambda: K.BlockParameterWritingNotActiveException(), "Block parameter writing not active", -1),
    (lambda: K.BlockParameterReadingNotActiveException(), "Block parameter reading not active", -1),
]


@pytest.mark.parametrize("make, message, code", MESSAGES)
def test_message_args_and_code(make, message, code):
    exc = make()
    assert str(exc) == message
    assert exc.args == (message,)
    assert not hasattr(exc, "message")
    if code is NO_CODE:
        with pytest.raises(AttributeError):
            exc.code
    else:
        assert exc.code == code and type(exc.code) is type(code)


def test_malfunction_of_a_master_whose_info_is_not_read_yet():
    # The master info is None until it has been read: the message still comes.
    exc = K.MasterMalfunctionException(Master(None))
    assert str(exc) == 'TMG-IP: master malfunction detected: "None" (192.168.0.7). Please restart the master.'
    assert isinstance(exc, K.DriverException)


@pytest.mark.parametrize("base, children", [
    ("DriverException", ["MasterException", "MasterNotConnectedException", "NotSupportedError",
                         "CommunicationFailedError", "MasterMalfunctionException"]),
    ("BlockParameterException", ["BlockParameterNotAllowedException", "BlockParameterAlreadyActiveException",
                                 "BlockParameterWritingNotActiveException",
                                 "BlockParameterReadingNotActiveException"]),
    ("VelumetException", [name for name, _, _ in TREE]),
])
def test_caught_by_base(base, children):
    for child in children:
        assert issubclass(getattr(K, child), getattr(K, base))


def test_raise_and_catch_by_base():
    with pytest.raises(K.DriverException) as caught:
        raise K.MasterMalfunctionException(Master({"Product Name": "X"}))
    assert caught.value.code == -1


@pytest.mark.parametrize("make", [
    lambda: K.MasterNotConnectedException("extra"),
    lambda: K.DriverException(),
    lambda: K.MasterException("a"),
    lambda: K.IOLinkException("text"),
    lambda: K.VelumetException("a", 1, 2),
])
def test_wrong_argument_count(make):
    with pytest.raises(TypeError):
        make()


def test_master_exception_needs_bytes_like_data():
    with pytest.raises((AttributeError, TypeError)):
        K.MasterException("a", [1, 2])


class Front:
    """A front object that records what it is asked."""

    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def _getErrorText(self, code):
        self.calls.append(("text", code))
        return "text of %d" % code

    def _getError(self, text):
        self.calls.append(("code", text))
        if self.error:
            raise self.error
        return 42


@pytest.mark.parametrize("message, code, expected_message, expected_code", [
    ((0x80, 0x11), None, "IO-Link error code 0x8011", 0x8011),
    ([0x80, 0x23], False, "IO-Link error code 0x8023", 0x8023),
    (5, 0, "IO-Link error code 0x0005", 5),
    (0x12345, None, "IO-Link error code 0x12345", 0x12345),
    ("Access denied", 9, "Access denied", 9),
    (b"\x80\x11", 3, b"\x80\x11", 3),
    # No front object, or one without the naming operations: fallback text, or code -1.
    ("Access denied", None, "Access denied", -1),
    (b"\x80\x11", None, b"\x80\x11", -1),
    ((0x80, 0x11), object(), "IO-Link error code 0x8011", 0x8011),
    (0x8011, 5, "IO-Link error code 0x8011", 0x8011),
    ("Access denied", object(), "Access denied", -1),
])
def test_io_link_exception_without_front(message, code, expected_message, expected_code):
    exc = K.IOLinkException(message, code)
    assert exc.args == (expected_message,)
    assert exc.code == expected_code


def test_io_link_exception_names_a_code_pair_through_the_front():
    front = Front()
    exc = K.IOLinkException([0x80, 0x11, 0x99], front)
    assert front.calls == [("text", 0x8011)]
    assert str(exc) == "text of %d" % 0x8011 and exc.code == 0x8011


def test_io_link_exception_asks_the_front_for_the_code_of_a_text():
    front = Front()
    exc = K.IOLinkException(message="Access denied", code=front)
    assert front.calls == [("code", "Access denied")]
    assert str(exc) == "Access denied" and exc.code == 42


@pytest.mark.parametrize("error", [K.VelumetException("unknown"), K.DriverException("unknown")])
def test_io_link_exception_drops_a_package_error_of_the_code_lookup(error):
    exc = K.IOLinkException("Some text", Front(error))
    assert exc.code == -1


def test_io_link_exception_other_errors_of_the_front_propagate():
    with pytest.raises(RuntimeError):
        K.IOLinkException("Some text", Front(RuntimeError("front broke")))


@pytest.mark.parametrize("message, code, error", [
    ((0x80,), None, IndexError),
    ([], None, IndexError),
    (("a", "b"), None, (ValueError, TypeError)),
])
def test_io_link_exception_bad_codes(message, code, error):
    with pytest.raises(error):
        K.IOLinkException(message, code)


def test_io_link_exception_with_the_front_stand_in():
    front = Velumet()
    assert str(K.IOLinkException((0x80, 0x23), front)) == "Access denied"
    assert K.IOLinkException("Access denied", front).code == 0x8023
    assert K.IOLinkException("no such text", front).code == -1
