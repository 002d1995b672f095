"""Process data and device events of a simulated device, the front's checks
before each operation, and access through the simulated master."""
import pytest


@pytest.fixture
def K(zm):
    return zm.Kolbrand


def test_input_values_play_back_and_repeat_the_last(device):
    device.setReadProcessData([b"a", b"b", b"c"])
    assert [bytes(device.readProcessData()) for _ in range(5)] == [b"a", b"b", b"c", b"c", b"c"]
    device.setReadProcessData([b"x", b"y"])
    assert device.readProcessData() == bytearray(b"x")


@pytest.mark.parametrize("given, expected", [
    ([1, 2], [b"\x01\x02"]),
    ([[1, 2], [3]], [b"\x01\x02", b"\x03"]),
    ([b"\x01", b"\x02"], [bytearray(b"\x01"), bytearray(b"\x02")]),
    (b"\x07\x08", [bytearray(b"\x07\x08")]),
    ((b"\x01",), [bytearray(b"\x01")]),
])
def test_input_value_conversion(device, given, expected):
    device.setReadProcessData(given)
    assert device.pdIn == expected


@pytest.mark.parametrize("given", [5, "text", None.__class__])
def test_input_values_of_other_types_are_refused(device, given):
    before = device.pdIn
    with pytest.raises(ValueError, match="Invalid raw data type: <class"):
        device.setReadProcessData(given)
    assert device.pdIn is before


def test_empty_list_changes_nothing(device):
    before = device.pdIn
    with pytest.raises(IndexError):
        device.setReadProcessData([])
    assert device.pdIn is before


def test_invalid_flags_follow_the_play_index(device, connected):
    device.setReadProcessData([b"a", b"b", b"c"], [True, False])
    states = [connected.getStatusPdInvalid(1)]
    for _ in range(3):
        device.readProcessData()
        states.append(device.getStatusPdInvalid())
    assert states == [True, True, False, False]
    device.setReadProcessData(b"a")
    assert device.getStatusPdInvalid() is True
    device.readProcessData()
    assert device.getStatusPdInvalid() is False


def test_index_advanced_by_a_longer_list_stays_inside(device, connected):
    connected.pdIndex[1] = 7
    device.setReadProcessData([b"a", b"b"])
    connected.pdIndex[1] = 7
    assert device.readProcessData() == bytearray(b"b")


def test_output_write_and_read_back(zm, K, device):
    assert device.writeProcessData(bytearray(b"\x01")) is None
    assert device.pdOut == b"\x01" and type(device.pdOut) is bytes
    assert device.getWriteProcessData() == bytearray(b"\x01")
    assert zm.SimCore.writeProcessData(device, b"\x02") == 0
    with pytest.raises(K.DriverException, match="^Process data out requires bytes data.$"):
        device.writeProcessData([1])
    with pytest.raises(K.DriverException, match="^Process data out expects 8 bit, data is 16 bit.$"):
        device.writeProcessData(b"\x01\x02")


def test_transfer_writes_then_reads(device):
    device.setReadProcessData(b"\x00\x09")
    assert device.transferProcessData(b"\x01") == bytearray(b"\x00\x09") and device.pdOut == b"\x01"


def test_device_without_input(K, connected, make_front):
    from tarvix.standin_sim import Description
    dev = make_front(Description(identity={"vendorId": 1, "deviceId": 1}, pdOutBits=8)).createDevice(connected, 3)
    dev.connect()
    for call in (dev.readProcessData, lambda: dev.setReadProcessData(b"\x01")):
        with pytest.raises(K.DriverException, match="^Process data in is not available.$"):
            call()
    with pytest.raises(K.DriverException, match="Process data in is not available."):
        dev.transferProcessData(b"\x05")
    assert dev.pdOut == b"\x05"


def test_output_valid_flag(device, connected):
    assert device.setWriteProcessDataValid(False) is None
    assert connected.pdStatus[1][2] is False


def test_device_event_reaches_the_master_queue(zm, device, connected):
    Z = zm.Zentrope
    device.triggerEvent(0x4000, Z.EventType.WARNING, Z.EventMode.APPEARED, Z.EventSource.DEVICE)
    assert device.getStatusEventAvailable() is True
    ev = connected.events[1][-1]
    assert ev[:4] == (0x4000, Z.EventType.WARNING, Z.EventMode.APPEARED, Z.EventSource.DEVICE)


def test_event_of_an_unplugged_device_is_refused(zm, K, plugged, connected):
    plugged.unplug()
    queued = len(connected.events[1])
    Z = zm.Zentrope
    with pytest.raises(K.SimNotPluggedinException):
        plugged.triggerEvent(1, Z.EventType.WARNING, Z.EventMode.APPEARED, Z.EventSource.DEVICE)
    assert len(connected.events[1]) == queued


# --- the front's checks ----------------------------------------------------------------------

GUARDED = [
    ("read", (0x42,)), ("write", (0x42, 0, b"\x00\x01")), ("writeProcessData", (b"\x01",)),
    ("transferProcessData", (b"\x01",)), ("getWriteProcessData", ()), ("setWriteProcessDataValid", (True,)),
]
MASTER_ONLY = [("readProcessData", ()), ("getStatusEventAvailable", ()), ("getStatusPdInvalid", ())]


@pytest.mark.parametrize("name, args", GUARDED + MASTER_ONLY)
def test_not_connected_comes_first(K, plugged, name, args):
    plugged.unplug()
    with pytest.raises(K.NotConnectedException, match="^not connected$"):
        getattr(plugged, name)(*args)


@pytest.mark.parametrize("name, args", GUARDED + MASTER_ONLY)
def test_master_unplugged_fails_communication(K, device, connected, name, args):
    connected.core.unplug(True)
    with pytest.raises(K.CommunicationFailedError, match="^Communication failed.$"):
        getattr(device, name)(*args)


@pytest.mark.parametrize("name, args", GUARDED)
def test_device_unplugged_fails_the_device_operations(K, device, name, args):
    device.unplug(True)
    with pytest.raises(K.CommunicationFailedError):
        getattr(device, name)(*args)


# What the master still answers for the port of a device torn out while
# connected: the next input value; the event the forced unplug queued (the
# lost device, at the active port; the port's queue was read empty before);
# input invalid, as no value was read since the values were set.
@pytest.mark.parametrize("name, args, answer", [
    ("readProcessData", (), bytearray(b"\x00\x01")),
    ("getStatusEventAvailable", (), True),
    ("getStatusPdInvalid", (), True),
])
def test_device_unplugged_still_answers_the_master_operations(device, connected, name, args, answer):
    device.setReadProcessData(b"\x00\x01")
    for _ in range(10):  # the plug-in queued an event of its own
        if connected.readEvent(1) == (None, None):
            break
    assert device.getStatusEventAvailable() is False
    device.unplug(True)
    result = getattr(device, name)(*args)
    assert type(result) is type(answer) and result == answer


@pytest.mark.parametrize("iol, refused", [(-1, True), (0, True), (1, False), (2, False)])
def test_parameter_access_needs_iolink(K, device, connected, iol, refused):
    connected._iolMode[1] = iol
    if refused:
        with pytest.raises(K.IOLinkException) as err:
            device.read(0x42)
        assert err.value.code == 1
        device.writeProcessData(b"\x01")
    else:
        assert device.read(0x42) == b"\x00\xfa"


# --- through the master -----------------------------------------------------------------------


def test_master_routes_parameter_access(device, connected):
    assert connected.write(1, 0x42, 0, b"\x00\x09", None) == 0
    assert connected.read(1, 0x42) == b"\x00\x09"


@pytest.mark.parametrize("port", [3, -1])
def test_master_parameter_access_without_device(K, connected, device, port):
    with pytest.raises(K.IOLinkException, match="^IO-Link error code 0x0001$") as err:
        connected.read(port, 16)
    assert err.value.code == 1


def test_master_parameter_access_at_an_inactive_port(zm, K, device, connected):
    connected.setPortConfig(1, zm.IoddMasterDriver.Mode.INACTIVE)
    with pytest.raises(K.IOLinkException):
        connected.read(1, 16)


def test_master_process_data_shapes_and_placeholders(device, connected):
    device.setReadProcessData(b"\x00\x05")
    assert connected.readProcessData(3, None) == bytearray(b"\0")
    assert connected.readProcessData([3], None) == bytearray(b"\0")
    whole = connected.readProcessData(None, None)
    assert len(whole) == 16 and whole[1] == bytearray(b"\x00\x05") and whole[0] == bytearray(b"\0")
    assert connected.readProcessData(-15, None) == bytearray(b"\x00\x05")


def test_master_writes_per_port_or_one_value_for_all(device, connected, make_front):
    second = make_front().createDevice(connected, 4)
    second.connect()
    assert connected.writeProcessData([1, 4], [b"\x01", b"\x02"], None) == [0, 0]
    assert (device.pdOut, second.pdOut) == (b"\x01", b"\x02")
    assert connected.writeProcessData(None, b"\x07", None) == [0] * 16
    assert (device.pdOut, second.pdOut) == (b"\x07", b"\x07")
    assert connected.writeProcessData(None, [b"\x03", b"\x04"], None) == [0, 0]
    assert device.pdOut == b"\x04" and second.pdOut == b"\x07"
    assert connected.getWriteProcessData([1, 2], None) == [bytearray(b"\x04"), bytearray(b"\0")]
    second.setReadProcessData(b"\x00\x08")
    assert connected.transferProcessData(4, b"\x09", None) == bytearray(b"\x00\x08")


def test_master_sets_input_of_every_selected_device(K, device, connected):
    connected.setReadProcessData(1, [b"\x00\x01", b"\x00\x02"], [True, False])
    assert device.pdIn == [bytearray(b"\x00\x01"), bytearray(b"\x00\x02")]
    with pytest.raises(K.DriverException, match="No simulation device available at port 2."):
        connected.setReadProcessData([1, 2], b"\x00\x03")
    assert device.pdIn[0] == bytearray(b"\x00\x01")


def test_master_pd_invalid_of_a_negative_port_is_refused(connected):
    with pytest.raises(IndexError):
        connected.getStatusPdInvalid(-1)


def test_input_set_to_none_reads_as_unavailable(K, device):
    device.setReadProcessData(None)
    with pytest.raises(K.DriverException, match="Process data in is not available."):
        device.readProcessData()


def test_device_without_master_has_no_port_state(zm, K, sim, make_front):
    dev = make_front().createDevice(baseDrv=sim())
    for call in (dev.core.readProcessData, lambda: dev.core.setWriteProcessDataValid(True)):
        with pytest.raises(K.SimNotPluggedinException):
            call()


def test_negative_port_never_reaches_another_ports_state(zm, device, connected):
    device.port = -15
    try:
        with pytest.raises(IndexError):
            device.core.readProcessData()
    finally:
        device.port = 1
    assert connected.pdIndex[1] == -1
