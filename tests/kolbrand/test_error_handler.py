"""ErrorHandler: messages and codes of handled errors, modes, stack, properties."""
import traceback

import pytest

from tarvix.base import Kolbrand as K
from tarvix.base.Kolbrand import ErrorHandler, Logger


class Recording(Logger):
    """A logger that keeps what reaches `log` instead of printing it."""

    def __init__(self, level=11):
        super().__init__(level)
        self.seen = []

    def log(self, level, head, msg, *args):
        if self._logLevel >= level:
            self.seen.append(head + (msg % args))


@pytest.fixture
def handler():
    return ErrorHandler("lastError", Recording())


class WithMessage:
    def __init__(self, message, **attrs):
        self.message = message
        self.__dict__.update(attrs)


class Bare:
    __slots__ = ()


ARGS_ERROR = OSError(2, "No such file or directory")
LOCATION = ("a.xml", 3, 7, "x")

CASES = [
    (WithMessage("Device not found", code=5), "Device not found (error code 5)", "Device not found", 5),
    (WithMessage("Device not found", code=-1), "Device not found", "Device not found", -1),
    (WithMessage("Device not found"), "Device not found", "Device not found", -1),
    (WithMessage(("a", 1)), ("a", 1), ("a", 1), -1),
    (ARGS_ERROR, "No such file or directory (2)", "No such file or directory", -1),
    (SyntaxError("invalid syntax", LOCATION), 'invalid syntax: File "a.xml", line 3, col 7: x', LOCATION, -1),
    (Exception("a", "b", "c"), "a b c", "a b c", -1),
    (Exception("trailing  \n"), "trailing", "trailing", -1),
    (Exception(), "", "", -1),
    (Bare(), "DANGEROUS", "DANGEROUS", -1),
    (K.DriverException("Cannot remove active driver Sim."), "Cannot remove active driver Sim.",
     "Cannot remove active driver Sim.", -1),
    (K.VelumetException("with code", 7), "with code", "with code", 7),
    # The IO-Link code of an IO-Link error is kept as the last error code.
    (K.IOLinkException((0x80, 0x11), None), "IO-Link error code 0x8011", "IO-Link error code 0x8011", 0x8011),
    (K.IOLinkException("Access denied", 0x8023), "Access denied", "Access denied", 0x8023),
]


@pytest.mark.parametrize("error, message, last_error, code", CASES)
def test_handle_error_in_last_error_mode(handler, error, message, last_error, code):
    assert handler.handleError(error) is None
    assert handler.getLastError() == last_error
    assert handler.getLastErrorCode() == code
    assert handler.getErrorList() == [message]
    assert handler._logger.seen == ["ERROR: %s" % (message,)]


@pytest.mark.parametrize("text", ["50 %d done", "100%", "%(name)s", "%s %s"])
def test_messages_with_percent_signs_are_logged_unchanged(handler, text):
    handler.handleError(Exception(text))
    assert handler._logger.seen == ["ERROR: " + text]
    assert handler.getErrorList() == [text]


def test_percent_sign_in_raise_mode_still_raises_the_error(capsys):
    error = K.DriverException("Master at 100% load")
    with pytest.raises(K.DriverException) as caught:
        ErrorHandler("raise", Logger(1)).handleError(error)
    assert caught.value is error
    assert capsys.readouterr().out.endswith("] ERROR: Master at 100% load\n")


def fail_deep():
    raise ValueError("deep failure")


def test_raise_mode_raises_the_same_error_with_its_traceback():
    handler = ErrorHandler()
    try:
        fail_deep()
    except ValueError as e:
        error = e
    with pytest.raises(ValueError) as caught:
        handler.handleError(error)
    assert caught.value is error
    functions = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert functions[-2:] == ["test_raise_mode_raises_the_same_error_with_its_traceback", "fail_deep"]
    assert handler.getErrorList() == ["deep failure"]


@pytest.mark.parametrize("handler_mode, call_mode, raises", [
    ("raise", None, True), ("raise", 2, False), ("raise", 0, False), ("raise", True, True),
    ("lastError", None, False), ("lastError", 1, True),
])
def test_mode_argument_overrides_the_handler_mode(handler_mode, call_mode, raises):
    handler = ErrorHandler(handler_mode, Recording())
    error = K.NotConnectedException()
    if raises:
        with pytest.raises(K.NotConnectedException):
            handler.handleError(error, call_mode)
    else:
        assert handler.handleError(error, mode=call_mode) is None
    assert handler.getLastError() == "not connected"


def test_object_that_is_not_an_exception_cannot_be_raised_but_is_stored():
    handler = ErrorHandler("raise", Recording())
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        handler.handleError(WithMessage("odd"))
    assert handler.getErrorList() == ["odd"] and handler.getLastError() == "odd"


def test_logger_failure_leaves_before_stacking():
    class Broken(Logger):
        def error(self, msg, *args):
            raise RuntimeError("logger down")

    handler = ErrorHandler("raise", Broken(1))
    with pytest.raises(RuntimeError, match="logger down"):
        handler.handleError(ValueError("x"))
    assert handler.getErrorList() == []


def test_stack_drops_the_oldest_entry(handler):
    for i in range(101):
        handler.handleError(Exception("e%d" % i))
    stack = handler.getErrorList()
    assert len(stack) == 100 and stack[0] == "e1" and stack[-1] == "e100"


def test_lowered_stack_length_drops_one_entry_per_call(handler):
    for i in range(100):
        handler.handleError(Exception("e%d" % i))
    handler.maxStackLength = 10
    handler.handleError(Exception("new"))
    stack = handler.getErrorList()
    assert len(stack) == 100 and stack[0] == "e1" and stack[-1] == "new"


def test_error_list_is_the_live_stack(handler):
    handler.handleError(Exception("a"))
    handler.getErrorList().clear()
    assert handler._errorStack == []


def test_clear_last_error_keeps_the_stack(handler):
    handler.handleError(K.VelumetException("x", 3))
    handler.clearLastError()
    assert (handler.getLastError(), handler.getLastErrorCode(), handler.getErrorList()) == ("", 0, ["x"])


def test_construction():
    handler = ErrorHandler()
    assert (handler._mode, handler.maxStackLength, handler._errorStack) == (1, 100, [])
    assert (handler.getLastError(), handler.getLastErrorCode(), handler.mode) == ("", 0, "raise")
    assert ErrorHandler("lastError")._mode == 2


def test_default_logger_is_shared():
    first, second = ErrorHandler(), ErrorHandler()
    assert first._logger is second._logger is ErrorHandler.__init__.__defaults__[1]
    level = first.logLevel
    try:
        first.logLevel = 3
        assert second.logLevel == 3
    finally:
        first.logLevel = level
    own = Logger(5)
    ErrorHandler(logger=own).logLevel = 7
    assert own._logLevel == 7 and first.logLevel == level


def test_invalid_mode_in_the_constructor_fails_after_logging(capsys):
    with pytest.raises(Exception, match="^invalid mode: ignore$") as caught:
        ErrorHandler("ignore", Logger(1))
    assert type(caught.value) is Exception
    assert capsys.readouterr().out.endswith("] ERROR: invalid mode: ignore\n")


@pytest.mark.parametrize("value, text", [("RAISE", "invalid mode: RAISE"), (1, "invalid mode: 1"),
                                         (None, "invalid mode: None"), ([1], "unhashable type: 'list'")])
def test_invalid_mode_in_last_error_mode(handler, value, text):
    handler.mode = value
    assert handler.mode == "lastError"
    assert (handler.getLastError(), handler.getLastErrorCode()) == (text, -1)


def test_invalid_mode_in_raise_mode_raises():
    handler = ErrorHandler("raise", Recording())
    with pytest.raises(Exception, match="invalid mode: 2"):
        handler.mode = 2
    with pytest.raises(TypeError, match="unhashable"):
        handler.mode = {}
    assert handler._mode == 1


@pytest.mark.parametrize("mode, name", [(1, "raise"), (2, "lastError"), (5, None)])
def test_mode_names(handler, mode, name):
    handler._mode = mode
    assert handler.mode == name


def test_switching_modes(handler):
    handler.mode = "raise"
    assert handler._mode == 1
    handler.mode = "lastError"
    assert handler._mode == 2


@pytest.mark.parametrize("value, level", [(True, 1), (-4, -4), (12, 12)])
def test_log_level(handler, value, level):
    handler.logLevel = value
    assert handler.logLevel == level and handler._logger._logLevel == level


@pytest.mark.parametrize("value", [3.0, "3", None])
def test_log_level_must_be_integer(handler, value):
    handler.logLevel = value
    assert handler.logLevel == 11
    assert handler.getLastError() == "logLevel must be integer"
    strict = ErrorHandler("raise", Recording())
    with pytest.raises(Exception, match="logLevel must be integer"):
        strict.logLevel = value


class Frozen(Recording):
    def __setattr__(self, name, value):
        if name == "_logLevel" and hasattr(self, "_logLevel"):
            raise AttributeError("frozen level")
        super().__setattr__(name, value)


def test_log_level_write_failure_goes_through_the_handler():
    handler = ErrorHandler("lastError", Frozen())
    handler.logLevel = 3
    assert handler.getLastError() == "frozen level" and handler.logLevel == 11


def test_log_level_write_failure_is_raised_with_the_frame_that_failed():
    handler = ErrorHandler("raise", Frozen())
    with pytest.raises(AttributeError, match="^frozen level$") as caught:
        handler.logLevel = 3
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "__setattr__"


@pytest.mark.parametrize("code, text", [(255, "IO-Link error code 0x00FF"), (5, "IO-Link error code 0x0005"),
                                        (0x12345, "IO-Link error code 0x12345"), (0, "IO-Link error code 0x0000")])
def test_get_error_msg(code, text):
    assert ErrorHandler.getErrorMsg(code) == text
    assert ErrorHandler().getErrorMsg(errCode=code) == text


@pytest.mark.parametrize("code", ["x", None, 1.5])
def test_get_error_msg_needs_an_integer(code):
    with pytest.raises((ValueError, TypeError)):
        ErrorHandler.getErrorMsg(code)


def test_docstring_and_property_kinds():
    assert ErrorHandler.__doc__ == "Velumet error handler."
    assert isinstance(ErrorHandler.__dict__["mode"], property)
    assert isinstance(ErrorHandler.__dict__["getErrorMsg"], staticmethod)
