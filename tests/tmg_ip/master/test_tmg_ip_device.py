"""TmgIp, the device driver of one port of a TMG-IP master."""
import importlib
import json

import pytest

from tarvix.base import Kolbrand

zm = importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture
def device(ipMasters, connect, front):
    """A connected master on one UDP master and its port-1 device driver
    (not yet connected): (peer, master, device)."""
    peer, = ipMasters(1)
    master = connect(peer)
    return peer, master, zm.TmgIp(master, 1, front)


def test_device_of_a_disconnected_master_cannot_be_made(ipMasters, connect, front):
    peer, = ipMasters(1)
    master = connect(peer, connect=False)
    with pytest.raises(Kolbrand.MasterNotConnectedException, match=r"^Master not connected\.$"):
        zm.TmgIp(master, 1, front)


@pytest.mark.parametrize("port", [99, -1])
def test_device_of_a_port_the_master_does_not_have_cannot_be_made(ipMasters, connect, front, port):
    peer, = ipMasters(1)
    master = connect(peer)
    with pytest.raises(Kolbrand.DriverException, match=r"^Master %s has no port %s\.$" % (peer.ip, port)):
        zm.TmgIp(master, port, front)
    for stream in (lambda: master.streamProcessDataStart(port), lambda: master.setEventCallback(port, print)):
        with pytest.raises(Kolbrand.DriverException, match=r"^Master %s has no port %s\.$" % (peer.ip, port)):
            stream()
    assert master.isStreamingActive() is None


def test_connect_reads_page1_and_registers(device, registry, front):
    peer, master, dev = device
    other = object()
    assert dev.connect({"portMode": "inactive", "activatePorts": "off"}, other) is True
    assert dev._connectediodd is other and dev.iodd is front
    assert (dev.pdInByteLength, dev.pdOutByteLength, dev.vendorId, dev.deviceId) == (3, 2, 0, 0)
    assert dev.getCachedPage1()["Vendor ID"] == 0x0607
    assert dev.driverName() == "TMG-IP"
    with pytest.raises(Kolbrand.DriverException, match=r"^Master %s has already active port 1\.$" % peer.ip):
        dev.connect()
    assert dev.connected()
    dev.disconnect()
    with pytest.raises(Kolbrand.NotConnectedException):
        dev.read(16)
    assert dev.connect() is True


def test_disconnect_of_a_device_never_connected_is_refused_by_the_registry(device, front):
    peer, master, dev = device
    peer.model.plug(3, peer.model.ports[1].device)
    zm.TmgIp(master, 3, front).connect()
    with pytest.raises(Kolbrand.DriverException, match=r"^Port 1 not available for %s\.$" % peer.ip):
        dev.disconnect()


def test_device_without_a_device_on_the_port_is_not_found(ipMasters, connect, front):
    peer, = ipMasters(1)
    master = connect(peer)
    with pytest.raises(Kolbrand.DriverException, match="^Device not found: "):
        zm.TmgIp(master, 2, front).connect()


def test_read_passes_the_subindex_and_ignores_the_simulation_flags(device):
    peer, master, dev = device
    dev.connect()
    dev.read(16)
    first = peer.requests[-1]
    dev.read(16, 0, False, b"xx")
    assert peer.requests[-1] == first == bytes.fromhex("0800020201100000")


@pytest.mark.parametrize("inLen, outLen, refused", [
    (0, 2, {"readProcessData": "Process data in is not available.",
            "transferProcessData": "Process data in/out is not available."}),
    (3, 0, {"writeProcessData": "Process data out is not available.",
            "getWriteProcessData": "Process data out is not available.",
            "transferProcessData": "Process data in/out is not available."}),
])
def test_process_data_lengths_are_checked_before_any_telegram(device, inLen, outLen, refused):
    peer, master, dev = device
    dev.connect()
    dev.pdInByteLength, dev.pdOutByteLength = inLen, outLen
    calls = {"readProcessData": (), "writeProcessData": (b"\x01",), "transferProcessData": (b"\x01",),
             "getWriteProcessData": ()}
    for name, args in calls.items():
        before = len(peer.requests)
        if name in refused:
            with pytest.raises(Kolbrand.DriverException, match="^%s$" % refused[name].replace(".", r"\.")):
                getattr(dev, name)(*args)
            assert len(peer.requests) == before
        else:
            getattr(dev, name)(*args)
            assert len(peer.requests) == before + 1


def test_access_of_a_device_not_connected_sends_nothing(device):
    peer, master, dev = device
    before = len(peer.requests)
    for name, args in (("read", (16,)), ("write", (16, 0, b"x")), ("readProcessData", ()),
                       ("writeProcessData", (b"x",)), ("transferProcessData", (b"x",)), ("getWriteProcessData", ())):
        with pytest.raises(Kolbrand.NotConnectedException):
            getattr(dev, name)(*args)
    assert len(peer.requests) == before


@pytest.mark.parametrize("valid, command", [(1, 6), (True, 6), (0, 7), (None, 7), ("", 7)])
def test_output_valid_flag_sends_the_port_command(device, valid, command):
    peer, master, dev = device
    dev.setWriteProcessDataValid(valid)
    assert peer.requests[-1] == bytes([7, 0, 2, 1, 1, 0, command])
    dev.connect()
    dev.setWriteProcessDataValid(valid)
    assert peer.requests[-1] == bytes([7, 0, 2, 1, 1, 0, command])


def test_repr_reads_the_identification_once(device, monkeypatch):
    peer, master, dev = device
    dev.connect()
    asked = []
    monkeypatch.setattr(master, "getDeviceInfo", lambda port: asked.append(port) or {"Vendor Name": "Tarvix"})
    data = json.loads(repr(dev))["IoddDriver"]
    assert list(data) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert data["address"] == peer.ip and data["port"] == 1 and data["connected"] is True
    assert data["deviceInfo"] == {"Vendor Name": "Tarvix"}
    before = len(peer.requests)
    repr(dev)
    assert asked == [1] and len(peer.requests) == before


def test_repr_after_the_base_driver_closed_is_invalid(device):
    peer, master, dev = device
    master.baseDrv.close()
    before = len(peer.requests)
    assert repr(dev) == json.dumps({"IoddDriver": "invalid"}, indent=4)
    assert len(peer.requests) == before
