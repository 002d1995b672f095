"""The device side of an ifm IP master: the device list and identification
(one port's failure costs only that port), the IP device driver, and the
user's whole path from discovery to closing."""
import json

import pytest

from peers.ifm_ip import IDENT_TEXTS, PAGE1

IDENT_NAMES = ["vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
               "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]
FULL_IDENT = dict(zip(IDENT_NAMES, (IDENT_TEXTS[i] for i in range(16, 25))))


def read_indexes(model):
    return [json.loads(t)["data"]["index"] for t in model.log if json.loads(t)["adr"].endswith("iolreadacyclic")]


# -- identification and device list ---------------------------------------------------------------

def test_device_info_of_one_port_and_of_several(master, model):
    assert master.getDeviceInfo(2) == FULL_IDENT
    assert master.getDeviceInfo((2,)) == FULL_IDENT
    assert master.getDeviceInfo([2]) == [FULL_IDENT]
    assert master.getDeviceInfo() == [FULL_IDENT] * 4


def test_identification_of_a_port_not_in_io_link_operation_is_empty(master, model):
    for value in (1, 0, 7, "2"):
        model.ports[0].mode = value
        model.log.clear()
        assert master.getDeviceInfo(0) == {}
        assert read_indexes(model) == []


def test_identification_texts_lose_their_zero_bytes(master, model):
    model.ports[0].device.params[(16, 0)] = b"ifm\x00 gmbh\x00\x00"
    model.ports[0].device.params[(17, 0)] = b"\xff\xfe"
    info = master.getDeviceInfo(0, identIndexes=[16, 17, 18])
    assert info == {"vendorName": "ifm gmbh", "vendorText": None, "productName": "KI6000"}


@pytest.mark.parametrize("failing, names", [
    (17, IDENT_NAMES),  # stored as None, reading goes on
    (16, []),  # nothing else is asked: {}
    (18, IDENT_NAMES[:2]),  # the port keeps what came before
])
def test_failed_index(master, model, front, failing, names):
    del model.ports[1].device.params[(failing, 0)]
    info = master.getDeviceInfo(1)
    assert list(info) == names
    if failing == 17:
        assert info["vendorText"] is None
    assert front.log.has("port 1: read device info index %d: IO-Link error code 0x8011" % failing)


def test_index_without_description_is_not_read_and_other_indexes_take_its_name(master, model, front):
    front.indexVars = {16: {"name": "x"}, 300: {"name": "Temperature"}}
    model.ports[0].device.params[(300, 0)] = b"21.5"
    assert master.getDeviceInfo(0, identIndexes=range(16, 25)) == {"vendorName": IDENT_TEXTS[16]}
    assert master.getDeviceInfo(0, identIndexes=300) == {"Temperature": "21.5"}


def test_port_whose_mode_cannot_be_read_has_no_identification(master, model, front):
    model.fault("/iolinkmaster/port[2]/mode/getdata", status=500)
    assert master.getDeviceInfo() == [FULL_IDENT, {}, FULL_IDENT, FULL_IDENT]
    assert front.log.has("port 1: read device info: Failed to read request for")


def test_failure_without_arguments_is_logged_by_class(zm, master, front, monkeypatch):
    class Silent(Exception):
        pass

    def read(*args):
        raise Silent()

    monkeypatch.setattr(master, "read", read)
    assert master.getDeviceInfo(0) == {}
    assert front.log.has("read device info index 16: Silent")


def test_device_list(master, model, front):
    model.ports[1].mode = 1  # after the probe: the port is flagged, yet no longer IO-Link
    devices = master.getDevices(maxNum=1, ports=[0], options={"onlyConnected": True})
    assert [d[2] for d in devices] == [0, 2, 3]
    dev = devices[0]
    assert dev[0] is master and dev[1] == master.address and dev[3] is dev[4] == "AL1350"
    assert dev[5] == FULL_IDENT and dev[6:] == (142, 258)
    assert front.log.has("port 1: failed to read device.")
    assert front.log.has("port 0: device found: ifm electronic gmbh KI6000 (1.0.3)")


def test_device_list_reads_only_the_given_indexes(master, model):
    model.log.clear()
    devices = master.getDevices(options={"identIndexes": [16]})
    assert [d[5] for d in devices] == [{"vendorName": IDENT_TEXTS[16]}] * 4
    assert sorted(set(read_indexes(model))) == [0, 16]


def test_one_port_failing_its_page_1_is_left_out(master, model, front):
    del model.ports[2].device.params[(0, 0)]
    assert [d[2] for d in master.getDevices()] == [0, 1, 3]
    assert front.log.has("port 2: failed to read device: Device not found")


def test_device_list_of_a_master_without_io_link_ports(master, model, front):
    master._portsActivated = [False] * 4
    model.log.clear()
    assert master.getDevices() == []
    assert model.log == []
    assert front.log.has("%s: read device infos" % master.address)


# -- device driver -----------------------------------------------------------------------------------

@pytest.fixture
def device(zm, master, front):
    dev = zm.IfmIp(master, 1, front)
    yield dev
    dev.disconnect()


def registry(zm):
    return zm.IoddBaseDriver.commonDrivers


def test_device_driver_needs_a_connected_master_and_a_port_of_it(zm, K, base, master, front):
    with pytest.raises(ValueError):
        zm.IfmIp(master, 4, front)
    with pytest.raises(TypeError):
        zm.IfmIp(master, None, front)
    master.disconnect()
    with pytest.raises(K.MasterNotConnectedException):
        zm.IfmIp(master, 0, front)


def test_device_connect(zm, device, master, front):
    assert device.connected() is False and device._devIdent is None
    assert device.connect({"portMode": "SIO_INPUT"}, "the front") is True
    assert device.connected() and device._connectediodd == "the front"
    assert device.getCachedPage1()["Vendor ID"] == 142
    assert (device.vendorId, device.deviceId) == (142, 258)
    assert (device.pdInByteLength, device.pdOutByteLength) == (1, 1)
    assert registry(zm).getPortDriver(master.address, 1) is device
    assert device.stat.drvConnectDuration.count == 1


def test_device_connect_on_a_disconnected_master(K, device, master):
    master.disconnect()
    with pytest.raises(K.MasterNotConnectedException):
        device.connect()


def test_device_parameters_and_process_data(device, model):
    device.connect()
    assert device.read(16) == IDENT_TEXTS[16].encode()
    assert device.write(0x40, 1, b"\x0a", False, False) == 0
    assert device.read(0x40, 1, False, b"ignored") == b"\x0a"
    assert device.readProcessData() == b"\x2a"
    assert device.writeProcessData(b"\x05") == 0
    assert device.getWriteProcessData() == b"\x05"
    assert device.transferProcessData(b"\x06") == b"\x2a"
    assert model.ports[1].device.pdout == b"\x06"


def test_device_without_process_data_out(K, device, model):
    page1 = bytearray(PAGE1)
    page1[6] = 0  # no process data out
    model.ports[1].device.params[(0, 0)] = bytes(page1)
    device.connect()
    assert (device.pdInByteLength, device.pdOutByteLength) == (1, 0)
    model.log.clear()
    for op, args, text in [("writeProcessData", (b"\x01",), "Process data out is not available."),
                           ("getWriteProcessData", (), "Process data out is not available."),
                           ("transferProcessData", (b"\x01",), "Process data in/out is not available.")]:
        with pytest.raises(K.DriverException, match="^%s$" % text.replace(".", r"\.")):
            getattr(device, op)(*args)
    assert model.log == []
    assert device.readProcessData() == b"\x2a"


@pytest.mark.parametrize("op, args", [("read", (16,)), ("write", (16, 0, b"\x01")), ("readProcessData", ()),
                                      ("writeProcessData", (b"\x01",)), ("transferProcessData", (b"\x01",)),
                                      ("getWriteProcessData", ())])
def test_device_operations_need_a_connection(K, device, model, op, args):
    device.connect()
    device.disconnect()
    assert device.pdInByteLength == 1
    model.log.clear()
    with pytest.raises(K.NotConnectedException):
        getattr(device, op)(*args)
    assert model.log == []


def test_disconnect_of_a_driver_that_is_not_connected_changes_nothing(zm, master, device, front):
    other = zm.IfmIp(master, 1, front)
    device.connect()
    other.disconnect()
    assert registry(zm).getPortDriver(master.address, 1) is device and device.connected()


def test_second_connect_is_refused_by_the_registry(zm, K, device):
    device.connect()
    with pytest.raises(K.DriverException):
        device.connect()
    assert device.connected()


def test_process_data_valid_flag_is_not_supported(K, device):
    with pytest.raises(K.NotSupportedError):
        device.setWriteProcessDataValid(True)


def test_device_rendering(zm, base, device, master):
    record = json.loads(repr(device))["IoddDriver"]
    assert list(record) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert record["mode"] == "OPERATE" and record["connected"] is False and record["deviceInfo"] == FULL_IDENT
    assert device.getCachedDevIdent() == FULL_IDENT
    base.close()
    assert repr(device) == json.dumps({"IoddDriver": "invalid"}, indent=4)


def test_master_with_a_connected_device_refuses_to_disconnect_unless_forced(zm, K, master, device):
    device.connect()
    with pytest.raises(K.VelumetException, match="has active connections to devices"):
        master.disconnect()
    assert master.connected() and device.connected()
    master.disconnect(force=True)
    assert not master.connected() and not device.connected()
    assert not registry(zm).checkActiveMasterDriver(master.address)


# -- the user's path -----------------------------------------------------------------------------------

def test_users_path_from_discovery_to_close(zm, K, front, peer, model):
    import threading

    threads = set(threading.enumerate())
    base = zm.IfmIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "/29"}]})
    try:
        record = base.discover(peer.address)
        assert isinstance(record, zm.IoddMasterBridge) and record.address == peer.address
        assert (record.vendorId, record.productName, record.serial) == (310, "AL1350", "000201234567")
        master = base.getMaster(record)
        master.connect()
        assert master.getCachedMasterInfo()["Vendor"] == "ifm electronic gmbh"
        assert [master.getPortMode(p) for p in range(4)] == [zm.IoddMasterDriver.Mode.OPERATE] * 4
        dev = zm.IfmIp(master, 0, front)
        assert dev.connect() is True
        assert dev.read(18) == b"KI6000"
        dev.write(0x40, 0, b"\x01\x02")
        assert dev.read(0x40) == b"\x01\x02"
        assert dev.readProcessData() == b"\x2a"
        dev.writeProcessData(b"\x07")
        assert model.ports[0].device.pdout == b"\x07"
        dev.disconnect()
        master.disconnect()
    finally:
        base.close()
        base._http.clear()
    reg = registry(zm)
    assert not reg.checkBaseDriverActive(zm.IfmIpBaseDriver)
    assert not reg.checkMasterDriver(peer.address) and not reg.checkActiveMasterDriver(peer.address)
    # The peer's request threads end once the pool has closed its connection;
    # before 3.10 their names do not say what they run, so each new thread
    # gets a bounded wait to end before the check.
    left = [t for t in threading.enumerate() if t not in threads and not t.name.startswith("ifm peer")
            and "process_request" not in t.name]
    for thread in left:
        thread.join(10)
    assert [t for t in left if t.is_alive()] == []


def test_identification_with_the_front_stand_in(K, master, front):
    from tarvix.standin import Velumet

    K.CommonDriverManager.iodd = Velumet()
    try:
        assert master.getDeviceInfo(0) == FULL_IDENT
    finally:
        K.CommonDriverManager.iodd = front
