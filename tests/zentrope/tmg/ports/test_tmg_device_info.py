"""Device identification and the device list of a TMG master."""

import pytest

from peers.tmg_master import TmgMasterModel

from .conftest import sent



@pytest.fixture
def ident_master(tmg_master, ident_front, scenario_model, sleeps):
    """The scenario master with its ports activated: devices on 0 and 3."""
    drv = tmg_master(scenario_model, numPorts=4)
    drv._activatePorts = (lambda ports=None, options=None, noLock=False:
                          drv._activatePortsEx(ports, options, "auto", noLock))
    drv._activatePortsEx(None, {"activatePorts": "once"})
    drv._masterInfo = {"Vendor ID": 888, "Device ID": 0x515042, "Product Name": "BNI PNT-502-105-Z015"}
    del scenario_model.requests[:]
    return drv


def test_device_info_reads_every_identification_index(ident_master, logged):
    dev = ident_master.model.ports[0].device
    dev.isdu.update({(19, 0): b"4711", (20, 0): b"A1", (21, 0): b"SN1", (22, 0): b"HW1", (23, 0): b"FW1",
                     (24, 0): b"tag"})
    info = ident_master.getDeviceInfo(0)
    assert info == {"vendorName": "Tarvix Devices", "vendorText": "Sensors that never fail", "productName": "TD-100",
                    "productId": "4711", "productText": "A1", "serialNumber": "SN1", "hardwareRevision": "HW1",
                    "firmwareRevision": "FW1", "applicationSpecificTag": "tag"}
    assert [r[5] for r in sent(ident_master.model, 0x02)] == list(range(16, 25))
    assert logged("rw") == ["reading index %d" % i for i in range(16, 25)]


@pytest.mark.parametrize("raw, text", [
    (b"\x00Tar\x00vix\x00", "Tarvix"),
    (b"\x00\x00\x00", ""),
    ("Grüße".encode(), "Grüße"),
])
def test_nul_bytes_are_dropped_wherever_they_stand(ident_master, raw, text):
    ident_master.model.ports[0].device.isdu[(16, 0)] = raw
    assert ident_master.getDeviceInfo(0, 16) == {"vendorName": text}


def test_answer_of_only_nul_bytes_still_counts_as_answered(ident_master):
    dev = ident_master.model.ports[0].device
    dev.isdu[(16, 0)] = b"\x00"
    dev.errors[(17, 0)] = (0x80, 0x11)
    assert ident_master.getDeviceInfo(0, [16, 17]) == {"vendorName": "", "vendorText": None}


def test_failing_index_gives_none_and_a_debug_line(zm, ident_master, logged):
    ident_master.model.ports[0].device.errors[(17, 0)] = (0x80, 0x11)
    ident_master.model.ports[0].device.isdu[(18, 0)] = b"\xff\xfe"
    info = ident_master.getDeviceInfo(0, [16, 17, 18])
    assert info == {"vendorName": "Tarvix Devices", "vendorText": None, "productName": None}
    text = zm.Kolbrand.IOLinkException((0x80, 0x11), None).args[0]
    debug = logged("debug")
    assert "tmg-inproc, port 0: read device info index 17: %s" % text in debug
    assert any(line.startswith("tmg-inproc, port 0: read device info index 18: ") for line in debug)


def test_device_answering_nothing_gives_an_empty_dict(ident_master):
    dev = ident_master.model.ports[0].device
    for index in (16, 17, 18):
        dev.errors[(index, 0)] = (0x80, 0x11)
    dev.isdu[(24, 0)] = b""
    assert ident_master.getDeviceInfo(0, [16, 17, 18, 24]) == {}


def test_index_the_front_does_not_describe_is_skipped(ident_master, ident_front):
    ident_front.noVar = {17}
    assert ident_master.getDeviceInfo(0, [16, 17]) == {"vendorName": "Tarvix Devices"}
    assert [r[5] for r in sent(ident_master.model, 0x02)] == [16]


def test_other_indexes_are_named_by_the_front(ident_master):
    ident_master.model.ports[0].device.isdu[(64, 0)] = b"x"
    assert ident_master.getDeviceInfo(0, [64]) == {"index64": "x"}


@pytest.mark.parametrize("port", [1, 2])
def test_port_without_a_talking_device_is_not_read(ident_master, port):
    assert ident_master.getDeviceInfo(port) == {}
    assert [r[3] for r in ident_master.model.requests] == [0x0E]


def test_the_reads_go_with_the_ports_statistics_and_the_front(ident_master, ident_front):
    calls = []
    ident_master._getStat = lambda port: ("stat", port)
    ident_master.read = lambda *args, **kwargs: calls.append(args) or b"x"
    ident_master.getDeviceInfo(3, [16])
    assert calls == [(3, 16, 0, ("stat", 3), ident_front)]


@pytest.mark.parametrize("numPorts, ports, shape", [
    (1, None, dict),
    (4, 2, dict),
    (4, (2,), dict),
    (4, [2], [1]),
    (4, None, [4]),
    (4, [0, 3], [2]),
])
def test_one_dict_or_a_list_of_dicts(tmg_master, ident_front, numPorts, ports, shape):
    drv = tmg_master(TmgMasterModel(numPorts=numPorts), numPorts=numPorts)
    result = drv.getDeviceInfo(ports)
    if shape is dict:
        assert result == {}
    else:
        assert result == [{}] * shape[0]


def test_device_list_names_master_and_devices(ident_master, logged):
    devices = ident_master.getDevices()
    assert devices == [
        (ident_master, "tmg-inproc", 0, "BNI PNT-502-105-Z015", "BNI004U", ident_master.getDeviceInfo(0), 0x0607,
         0x020304),
        (ident_master, "tmg-inproc", 3, "BNI PNT-502-105-Z015", "BNI004U", ident_master.getDeviceInfo(3), 0x0102,
         0x030405),
    ]
    debug = logged("debug")
    assert "tmg-inproc: read device infos" in debug
    assert "tmg-inproc port 0: device found: Tarvix Devices TD-100 (None)" in debug


def test_device_list_logs_page_one_ids_when_names_are_missing(ident_master, logged):
    devices = ident_master.getDevices(options={"identIndexes": 17})
    assert [d[2] for d in devices] == [0, 3]
    assert "tmg-inproc port 3: device found: 258 197637 (None)" in logged("debug")


def test_device_list_skips_a_port_without_device_info(ident_master, logged):
    for index in range(16, 25):
        ident_master.model.ports[3].device.errors[(index, 0)] = (0x80, 0x11)
    assert [d[2] for d in ident_master.getDevices(5)] == [0]
    assert "tmg-inproc port 3: failed to read device." in logged("warning")


def test_device_list_of_a_master_without_devices_is_empty(tmg_master, ident_front, sleeps):
    drv = tmg_master(TmgMasterModel(numPorts=2), numPorts=2)
    drv._activatePorts = lambda ports=None, options=None, noLock=False: []
    assert drv.getDevices() == []


def test_device_list_hands_ports_and_options_to_the_activation(ident_master):
    seen = []
    ident_master._activatePorts = lambda ports=None, options=None: seen.append((ports, options)) or [0]
    options = {"activatePorts": "off", "identIndexes": [16]}
    assert len(ident_master.getDevices(1, [0], options)) == 1
    assert seen == [([0], options)]
    assert ident_master.getDevices() and seen[-1] == (None, {})


def test_device_list_fails_with_page_one(zm, ident_master):
    ident_master.model.ports[3].device.errors[(0, 0)] = (0x80, 0x11)
    with pytest.raises(zm.Kolbrand.DriverException, match="^Device not found"):
        ident_master.getDevices(options={"activatePorts": "off"})
