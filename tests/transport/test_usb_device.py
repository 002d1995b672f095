"""The device driver of one port of a USB master: connect and disconnect with
the port mode, Direct Parameter page 1 and the registry, and the forwarding of
parameter and process-data access to the master. The master is a USB master
driver connected to an emulated master on a pseudo-terminal; its port
operations are scripted and journaled."""
import json

import pytest

from tarvix.base import Kolbrand
from transport_doubles import PtyUsbMaster, UsbBase, usb_port, zm

Mode = zm.IoddMasterDriver.Mode

# Vendor 300, device 1104, 2 bytes in, 1 byte out.
PAGE1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x01, 0x2C, 0x00, 0x04, 0x50, 0, 0, 0, 0])


class DeviceMaster(PtyUsbMaster):
    """Port operations that answer from a table and write a journal."""

    def __init__(self, *args, **kwargs):
        self.modes = [Mode.OPERATE] * 4
        self.page1 = PAGE1
        super().__init__(*args, **kwargs)

    def _did(self, *entry):
        self.journal.append(entry)
        return ("result of", entry[0])

    def getPortMode(self, port):
        self.journal.append(("getPortMode", port))
        return self.modes[port]

    def setPortConfig(self, port, pinCQ=None, *rest):
        self.journal.append(("setPortConfig", port, pinCQ) + rest)
        self.modes[port] = pinCQ

    def read(self, port, index, subIdx=0, stat=None, iodd=None):
        self.journal.append(("read", port, index, subIdx, stat, iodd))
        return self.page1 if index == 0 else b"\x12\x34"

    def write(self, port, index, subIdx, data, stat, iodd=None):
        return self._did("write", port, index, subIdx, data, stat, iodd)

    def readProcessData(self, ports, stat, noLock=False):
        return self._did("readProcessData", ports, stat)

    def getWriteProcessData(self, ports, stat):
        return self._did("getWriteProcessData", ports, stat)

    def writeProcessData(self, ports, pdOut, stat):
        return self._did("writeProcessData", ports, pdOut, stat)

    def transferProcessData(self, ports, pdOut, stat):
        return self._did("transferProcessData", ports, pdOut, stat)

    def _disconnectDefault(self, ports, options=None, iodd=None, defMode=None):
        self.journal.append(("_disconnectDefault", ports, options, iodd))

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        return {"vendorName": "Test vendor", "port": ports}


class Device(zm.UsbSerial):
    @staticmethod
    def getBaseDriverType():
        return UsbBase

    @staticmethod
    def getMasterDriverType():
        return DeviceMaster

    def setWriteProcessDataValid(self, pdValid):
        pass


@pytest.fixture
def master(usb_base, pty_master, listed):
    peer = pty_master()
    listed.append(usb_port(peer.device, serial_number="D1"))
    drv = DeviceMaster(usb_base, peer.device, {}, connect=True)
    drv.journal.clear()
    return drv


@pytest.fixture
def sleeps(monkeypatch):
    pauses = []
    monkeypatch.setattr(zm.time, "sleep", pauses.append)
    return pauses


class FrontObject:
    """A device's front object; a forced master disconnect disconnects it."""

    def disconnect(self):
        pass


FRONT = FrontObject()
CONNECT_FRONT = FrontObject()


def calls(master, *names):
    return [entry for entry in master.journal if entry[0] in names]


def test_a_new_device_driver_is_not_connected(master):
    device = Device(master, 2, FRONT)
    assert (device.master, device.port, device.iodd) == (master, 2, FRONT)
    assert (device._connected, device._connectediodd, device._devIdent) == (False, None, None)
    assert (device.pdInByteLength, device.pdOutByteLength, device.vendorId, device.deviceId) == (None, None, 0, 0)
    assert device.connected() is False


def test_connect_on_a_port_already_in_operate(master, registry, sleeps):
    device = Device(master, 1, FRONT)
    assert device.connect(None, CONNECT_FRONT) is True
    assert calls(master, "getPortMode", "setPortConfig") == [("getPortMode", 1)]
    assert sleeps == []
    assert calls(master, "read") == [("read", 1, 0, 0, master._getStat(1), CONNECT_FRONT)]
    assert (device.pdInByteLength, device.pdOutByteLength, device.vendorId, device.deviceId) == (2, 1, 300, 1104)
    assert registry.getPortDriver(master.address, 1) is device
    assert device._connectediodd is CONNECT_FRONT
    assert device.stat.drvConnectDuration.count == 1
    assert device.connected() is True


def test_connect_sets_the_wanted_port_mode_first(master, sleeps):
    master.modes[0] = Mode.INACTIVE
    device = Device(master, 0, FRONT)
    device.connect({"portMode": "sio_input"})
    assert calls(master, "getPortMode", "setPortConfig", "read") == [
        ("getPortMode", 0), ("setPortConfig", 0, Mode.SIO_INPUT), ("read", 0, 0, 0, master._getStat(0), None)]
    assert sleeps == [0.1]


@pytest.mark.parametrize("activate", ["off", "ON", True, None])
def test_only_the_text_on_activates_the_port(master, sleeps, activate):
    master.modes[3] = Mode.INACTIVE
    Device(master, 3, FRONT).connect({"activatePorts": activate, "portMode": "no such mode"})
    assert calls(master, "getPortMode", "setPortConfig") == []


def test_an_unknown_port_mode_fails_before_any_master_call(master):
    device = Device(master, 0, FRONT)
    with pytest.raises(ValueError, match="'dancing' not defined"):
        device.connect({"portMode": "dancing"})
    assert master.journal == []
    assert not device.connected()


def test_a_failing_page_read_leaves_the_driver_unconnected(master, registry):
    def fail(*args, **kwargs):
        raise Kolbrand.DriverException("no device")
    master.read = fail
    device = Device(master, 0, FRONT)
    with pytest.raises(Kolbrand.DriverException, match="^Device not found: no device$"):
        device.connect()
    assert not device.connected()
    assert registry.getPorts(master.address) == {}


def test_a_second_driver_for_the_same_port_is_refused_by_the_registry(master, registry):
    first = Device(master, 0, FRONT)
    first.connect()
    second = Device(master, 0, FRONT)
    with pytest.raises(Kolbrand.DriverException, match="has already active port 0"):
        second.connect()
    assert registry.getPortDriver(master.address, 0) is first
    assert not second.connected() and (second.vendorId, second.deviceId) == (300, 1104)


def test_connect_on_a_connected_driver_disconnects_it_first(master, registry):
    device = Device(master, 2, FRONT)
    device.connect()
    master.journal.clear()
    options = {"disconnectPortMode": "inactive"}
    assert device.connect(options) is True
    assert master.journal[0] == ("_disconnectDefault", 2, options, None)
    assert registry.getPortDriver(master.address, 2) is device


def test_disconnect_unregisters_and_keeps_what_page_1_said(master, registry):
    device = Device(master, 2, FRONT)
    device.connect(None, CONNECT_FRONT)
    master.journal.clear()
    assert device.disconnect({"disconnectPortMode": "inactive"}, FRONT) is None
    assert master.journal == [("_disconnectDefault", 2, {"disconnectPortMode": "inactive"}, FRONT)]
    assert registry.getPorts(master.address) == {}
    assert (device._connected, device._connectediodd) == (False, None)
    assert (device.pdInByteLength, device.pdOutByteLength, device.vendorId, device.deviceId) == (2, 1, 300, 1104)


def test_disconnect_of_a_driver_that_is_not_connected_does_nothing(master, registry):
    device = Device(master, 2, FRONT)
    device.disconnect()
    device.connect()
    master.handle, port = None, master.handle
    try:
        master.journal.clear()
        assert device.connected() is False
        device.disconnect()
        assert master.journal == []
        assert registry.getPortDriver(master.address, 2) is device
    finally:
        master.handle = port


def test_parameter_access_is_forwarded_with_port_statistics_and_front(master):
    device = Device(master, 1, FRONT)
    device.connect(None, CONNECT_FRONT)
    master.journal.clear()
    assert device.read(0x18, 2, False, b"ignored") == b"\x12\x34"
    assert device.write(0x18, 0, b"\x01", False, False) == ("result of", "write")
    assert master.journal == [("read", 1, 0x18, 2, device.stat, FRONT),
                              ("write", 1, 0x18, 0, b"\x01", device.stat, FRONT)]


def test_parameter_access_needs_a_connection(master):
    device = Device(master, 1, FRONT)
    for access in (lambda: device.read(16), lambda: device.write(16, 0, b"x")):
        with pytest.raises(Kolbrand.NotConnectedException, match="not connected"):
            access()
    device.connect()
    master.handle, port = None, master.handle
    try:
        with pytest.raises(Kolbrand.NotConnectedException):
            device.read(16)
    finally:
        master.handle = port


PD_CASES = [
    # in, out, operations that reach the master
    (None, None, set()),
    (0, 0, set()),
    (0, 1, {"getWriteProcessData", "writeProcessData"}),
    (2, 0, {"readProcessData"}),
    (2, 1, {"readProcessData", "getWriteProcessData", "writeProcessData", "transferProcessData"}),
]
PD_TEXTS = {"readProcessData": "Process data in is not available.",
            "getWriteProcessData": "Process data out is not available.",
            "writeProcessData": "Process data out is not available.",
            "transferProcessData": "Process data in/out is not available."}


@pytest.mark.parametrize("length_in, length_out, forwarded", PD_CASES)
def test_process_data_needs_the_lengths_of_page_1(master, length_in, length_out, forwarded):
    device = Device(master, 3, FRONT)
    device.pdInByteLength, device.pdOutByteLength = length_in, length_out
    operations = {"readProcessData": (), "getWriteProcessData": (), "writeProcessData": (b"\x05",),
                  "transferProcessData": (b"\x05",)}
    for name, args in operations.items():
        master.journal.clear()
        if name in forwarded:
            assert getattr(device, name)(*args) == ("result of", name)
            assert master.journal == [(name, 3) + args + (device.stat,)]
        else:
            with pytest.raises(Kolbrand.DriverException, match="^%s$" % PD_TEXTS[name].replace(".", r"\.")):
                getattr(device, name)(*args)
            assert master.journal == []


def test_repr_describes_master_port_and_device(master):
    device = Device(master, 1, FRONT)
    device.connect()
    master._portModes[1] = Mode.OPERATE
    described = json.loads(repr(device))
    inner = described["IoddDriver"]
    assert list(inner) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert (inner["address"], inner["port"], inner["mode"], inner["connected"]) == (master.address, 1, "OPERATE", True)
    assert inner["driverInfo"]["name"] == "TMG-USB"
    assert inner["masterInfo"]["Product Name"] == "Test master"
    assert inner["deviceInfo"] == {"vendorName": "Test vendor", "port": 1}
    assert repr(device).startswith('{\n    "IoddDriver": {\n        "address"')


def test_repr_shows_a_failing_master_info_as_its_message(master, monkeypatch):
    device = Device(master, 0, FRONT)

    def silent(noLock=False):
        raise Kolbrand.DriverException("Master info unavailable")
    monkeypatch.setattr(master, "getMasterInfo", silent, raising=False)
    inner = json.loads(repr(device))["IoddDriver"]
    assert inner["masterInfo"] == "Master info unavailable"
    assert inner["mode"] == "None" and inner["connected"] is False


def test_repr_after_the_base_driver_closed(master, usb_base):
    device = Device(master, 0, FRONT)
    usb_base._active = False
    try:
        assert json.loads(repr(device)) == {"IoddDriver": "invalid"}
    finally:
        usb_base._active = True
