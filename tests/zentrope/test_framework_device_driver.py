"""The device-driver root: the state its constructor sets, the cached data,
and the operations it hands to its master with the port first."""
import pytest

PORT = 3


@pytest.fixture
def master(recording_master):
    return recording_master(baseDrv="base of master", address="127.0.0.1")


@pytest.fixture
def front(zm):
    from tarvix.standin import Velumet
    return Velumet()


@pytest.fixture
def device(device_class, master, front, recording_statistics):
    return device_class(master, PORT, front)


INITIAL_STATE = [
    ("_connectediodd", None), ("_connected", False), ("vendorId", 0), ("deviceId", 0),
    ("pdInByteLength", None), ("pdOutByteLength", None), ("varPdStatus", None), ("_devIdent", None),
    ("_page1", None),
]


def test_constructor_sets_identity_state_and_statistics_in_order(device, master, front, recording_statistics):
    assert list(vars(device)) == (["baseDrv", "master", "port", "iodd"] + [name for name, _ in INITIAL_STATE]
                                  + ["stat"])
    assert device.baseDrv == "base of master" and device.master is master and device.port == PORT
    assert device.iodd is front
    assert [(name, getattr(device, name)) for name, _ in INITIAL_STATE] == INITIAL_STATE
    assert device._connected is False
    assert device.getCachedPage1() is None and device.getCachedDevIdent() is None
    assert recording_statistics.requests == [("getDevStatistics", device, None, None)]
    assert device.stat == ("device", None, None)
    assert master.journal == []


@pytest.mark.parametrize("baseDrv, expected", [(None, "base of master"), ("", "base of master"),
                                               ("own base", "own base")])
def test_base_driver_is_the_argument_when_true_else_the_masters(device_class, master, recording_statistics,
                                                                baseDrv, expected):
    assert device_class(master, 0, None, baseDrv).baseDrv == expected


def test_constructor_needs_a_master_with_a_base_driver_unless_given_one(device_class, recording_statistics):
    with pytest.raises(AttributeError):
        device_class(object(), 0, None)
    assert recording_statistics.requests == []


def test_statistics_view_names_the_device_by_base_driver_master_and_port(zm, device_class, master, monkeypatch):
    statistics = zm.Kolbrand.Statistics(zm.driverlist)
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", statistics)

    class Base:
        @staticmethod
        def driverName():
            return "TMG-IP"

    master.baseDrv = Base()
    device = device_class(master, 2, None)
    assert type(device.stat) is zm.Kolbrand.DevStatistics
    assert statistics.getDevStatistics(device) is device.stat
    assert statistics.getDeviceSel(device) == ("TMG-IP", "127.0.0.1", 2)


def test_cached_data_is_what_a_connect_stored(device):
    device._page1, device._devIdent = {"Vendor ID": 1}, {"vendorName": "V"}
    assert device.getCachedPage1() is device._page1
    assert device.getCachedDevIdent() is device._devIdent


def _callback(*args):
    pass


FORWARDS = [
    # (operation, arguments, what the master receives, the master's result comes back)
    ("isStreamingActive", (), (PORT,), True),
    ("isValid", (), (), True),
    ("getMasterInfo", (), (), True),
    ("streamProcessDataStart", ("pd.tsv",), (PORT, "pd.tsv", 100, None, None, "", False), False),
    ("streamProcessDataStart", ("pd.tsv", 20, True, "front", "%H", True),
     (PORT, "pd.tsv", 20, True, "front", "%H", True), False),
    ("streamProcessDataStop", (), (PORT, 0, 0), True),
    ("streamProcessDataStop", (10, 2.5), (PORT, 10, 2.5), True),
    ("readEvent", (), (PORT,), True),
    ("getStatusEventAvailable", (), (PORT,), True),
    ("getStatusPdInvalid", (), (PORT,), True),
    ("getEventCollectionSize", (), (PORT,), True),
    ("setEventCollectionSize", (5,), (PORT, 5), True),
    ("getEventCollection", (), (PORT,), True),
    ("clearEventCollection", (), (PORT,), False),
    ("getEventCallback", (), (PORT,), True),
    ("setEventCallback", (), (PORT, None, None), False),
    ("setEventCallback", (_callback, "front"), (PORT, _callback, "front"), False),
]


@pytest.mark.parametrize("operation, args, passed, returns", FORWARDS)
def test_forwarding_hands_the_port_first_and_positional(device, master, operation, args, passed, returns):
    result = getattr(device, operation)(*args)
    assert master.journal == [(operation, passed, {})]
    assert result == (("result of", operation) if returns else None)


def test_get_device_info_passes_the_identification_indexes_and_the_fronts_logger(zm, device, master, front):
    device.getDeviceInfo()
    device.getDeviceInfo([16, 17], data=b"ignored")
    default = zm.Zentrope.getDeviceInfo.__defaults__[0]
    assert default == range(16, 25)
    assert master.journal == [("getDeviceInfo", (PORT, default, front._logger), {}),
                              ("getDeviceInfo", (PORT, [16, 17], front._logger), {})]
    assert master.journal[0][1][1] is default


def test_get_device_info_needs_a_front_object_before_asking_the_master(device_class, master, recording_statistics):
    device = device_class(master, PORT, None)
    with pytest.raises(AttributeError):
        device.getDeviceInfo()
    assert master.journal == []


def test_forwarding_reads_the_master_at_each_call(device, recording_master):
    other = recording_master()
    device.master = other
    device.port = 7
    device.readEvent()
    assert other.journal == [("readEvent", (7,), {})]


def test_without_a_master_only_master_info_answers(device):
    device.master = None
    assert device.getMasterInfo() is None
    for operation in ("readEvent", "isValid", "clearEventCollection", "isStreamingActive"):
        with pytest.raises(AttributeError):
            getattr(device, operation)()


def test_master_errors_pass_through_unchanged(zm, device, master):
    error = zm.Kolbrand.DriverException("Process data streaming already running")

    def refuse(*args):
        raise error

    master.streamProcessDataStart = refuse
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        device.streamProcessDataStart("pd.tsv")
    assert info.value is error


@pytest.mark.parametrize("cls, name", [("Sim", "Sim"), ("TmgIp", "TMG-IP"), ("TmgUsbSerial", "TMG-USB"),
                                       ("IfmIp", "ifm-IP"), ("IfmUsbSerial", "ifm-USB")])
def test_device_driver_classes_are_named_after_their_base_driver(zm, cls, name):
    assert getattr(zm, cls).driverName() == name
