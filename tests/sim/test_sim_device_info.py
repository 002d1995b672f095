"""Device information of simulated devices, master information through the
device, JSON descriptions, identifier matching, and the master's reports and
removal of the devices on its ports."""
import json

import pytest


@pytest.fixture
def K(zm):
    return zm.Kolbrand


def test_device_info_through_the_front_object(device):
    info = device.getDeviceInfo()
    assert list(info)[:3] == ["vendorName", "vendorText", "productName"]
    assert (info["vendorName"], info["productName"], info["serialNumber"]) == (
        "Tarvix UG", "Temperature Sensor TS-100", "TS100-0042")


def test_device_info_of_one_index_and_of_none(device):
    assert device.getDeviceInfo(18) == {"productName": "Temperature Sensor TS-100"}
    assert device.getDeviceInfo([]) is None
    assert device.getDeviceInfo([0x43]) is None


def test_all_empty_identification_is_not_valid(device):
    assert device.getDeviceInfo([17, 19]) is None


def test_direct_path_reads_raw_bytes_and_records_failures(device, monkeypatch):
    device.iodd._isSimDevice = False
    monkeypatch.setattr(device.iodd, "_getIndexVar", lambda index: None if index == 0x99 else {"name": "Word"})
    info = device.getDeviceInfo([16, 0x99, 0x43])
    # 0x43 is write-only: its read fails, is recorded, and reads as None.
    assert info == {"vendorName": b"Tarvix UG", "Word": None}
    assert device.iodd._errorHandler.getLastError() == "Access denied"


def test_front_information_needs_connection_and_plugged_master(K, device, connected):
    device.unplug(True)
    assert device.getDeviceInfo() is None
    assert device.getMasterInfo()["Address"] == "sim"
    device.plugin()
    connected.core.unplug(True)
    for call in (device.getDeviceInfo, device.getMasterInfo):
        with pytest.raises(K.CommunicationFailedError):
            call()
    text = json.loads(repr(device))["SimDriver"]
    assert text["masterInfo"] == text["deviceInfo"] == "Communication failed."


def test_disconnected_driver_answers_none(plugged):
    assert plugged.getDeviceInfo() is None and plugged.getMasterInfo() is None
    text = json.loads(repr(plugged))["SimDriver"]
    assert (text["masterInfo"], text["deviceInfo"], text["connected"], text["pluggedin"]) == (
        "undefined", "undefined", False, True)


def test_description_of_a_connected_device(device):
    text = repr(device)
    assert text.startswith('{\n    "SimDriver": {\n        "address": "sim",')
    record = json.loads(text)["SimDriver"]
    assert list(record) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "pluggedin",
                            "deviceInfo"]
    assert record["mode"] == "Simulation" and record["deviceInfo"]["productName"] == "Temperature Sensor TS-100"
    assert json.loads(device.core.__repr__())["SimCore"]["port"] == 1


def test_description_renders_raw_identification_as_hex(device):
    device.iodd._isSimDevice = False
    record = json.loads(repr(device))["SimDriver"]
    assert record["deviceInfo"]["vendorName"] == b"Tarvix UG".hex().upper()


def test_removed_device_describes_itself_as_invalid(device, connected):
    connected.removeSimDevice(device, True)
    assert repr(device) == '{\n    "SimDriver": "invalid"\n}'


@pytest.mark.parametrize("pattern, expected", [
    ("temp.*", True), ("TEMPERATURE SENSOR TS-100", True), ("temp", False), ("sensor", False), ("Tarvix.*", True),
])
def test_match_identifier(device, pattern, expected):
    assert device.matchIdentifier(pattern) is expected


def test_match_identifier_on_raw_bytes_and_no_information(device, plugged):
    device.iodd._isSimDevice = False
    assert device.matchIdentifier("tarvix ug") is True
    other = plugged if plugged is not device else None
    device.disconnect()
    assert device.matchIdentifier(".*") is False


# --- the master's side ----------------------------------------------------------------------


def test_new_port_skips_devices_and_registered_ports(connected, make_front, registry, port_driver):
    assert connected.getSimNewPort() == 0 and connected.getSimDevicePorts() == []
    make_front().createDevice(connected, 0)
    make_front().createDevice(connected, 2)
    registry.addPort("sim", 1, port_driver)
    assert connected.getSimNewPort() == 3


def test_device_ports_by_connection(device, connected, make_front):
    make_front().createDevice(connected, 5)
    assert connected.getSimDevicePorts() == [1, 5]
    assert connected.getSimDevicePorts(True) == [1] and connected.getSimDevicePorts(False) == [5]


def test_attach_refuses_a_taken_port_and_keeps_the_first(K, device, connected, make_front):
    loose = make_front().createDevice(baseDrv=device.baseDrv)
    loose.port = 1
    with pytest.raises(K.DriverException, match="^Simulation device at port 1 already connected.$"):
        connected.addSimDevice(loose)
    assert connected._simDeviceDrivers[1] is device


def test_detach_of_a_free_port(K, connected, make_front, device):
    loose = make_front().createDevice(baseDrv=device.baseDrv)
    loose.port = 7
    with pytest.raises(K.DriverException, match="^No simulation device available at port 7.$"):
        connected._unplugSimDevice(loose)


def test_remove_refusals_and_forced_removal(K, device, connected, registry, log_lines):
    with pytest.raises(K.DriverException, match="Use force to remove anyway."):
        connected.removeSimDevice(device)
    assert device.pluggedin() and device.connected()
    connected.removeSimDevice(device, True)
    assert not device.connected() and not device._valid and 1 not in connected._simDeviceDrivers
    assert 1 not in registry.getPorts("sim") and device not in device.baseDrv._simUnassignedDeviceDrivers
    assert ("INFO", 'Removed simulation device "Tarvix-TempSensor-20261212-IODD1.1.xml" at master "sim".') in log_lines


def test_remove_from_another_master(K, device, sim):
    other = device.baseDrv.createSimMasterDriver("other", 4, "TMG")
    with pytest.raises(K.VelumetException, match="^Simulation device is not attached to this master.$"):
        other.removeSimDevice(device, True)


def test_get_devices_activates_and_lists(zm, connected, make_front):
    Mode = zm.IoddMasterDriver.Mode
    dev = make_front().createDevice(connected, 3)
    connected.setPortConfig(3, Mode.INACTIVE)
    entries = connected.getDevices()
    assert connected.getPortMode(3) == Mode.OPERATE
    (entry,) = entries
    assert entry[:5] == (connected, "sim", 3, "Simulator", "Quennor")
    assert entry[5]["productName"] == "Temperature Sensor TS-100" and entry[6:] == (0x0607, 0x020304)


def test_get_devices_without_activation_skips_inactive_ports(zm, connected, make_front):
    make_front().createDevice(connected, 3)
    connected.setPortConfig(3, zm.IoddMasterDriver.Mode.INACTIVE)
    assert connected.getDevices(options={"activatePorts": "off"}) == []


def test_get_devices_new_port(zm, connected, make_front):
    make_front().createDevice(connected, 0)
    make_front().createDevice(connected, 1)
    assert connected.getDevices(options={"newPort": True}) == [(connected, "sim", 2, "Simulator", "Quennor")]
    assert connected.getDevices(ports=1, options={"newPort": True})[0][2] == 1


def test_get_devices_at_a_free_port_fails_after_activating_it(zm, K, connected):
    connected.setPortConfig(3, zm.IoddMasterDriver.Mode.INACTIVE)
    with pytest.raises(K.DriverException, match="No simulation device available at port 3."):
        connected.getDevices(ports=3)
    assert connected.getPortMode(3) == zm.IoddMasterDriver.Mode.OPERATE


def test_get_devices_of_an_unplugged_master(master):
    master.unplug()
    assert master.core.getDevices(options={"newPort": True}) == []


def test_master_device_info_shapes(device, connected):
    one = connected.getDeviceInfo(1)
    assert one["productName"] == "Temperature Sensor TS-100"
    assert connected.getDeviceInfo([1]) == [one]
    assert connected.getDeviceInfo([1, 2]) == [one, {}]


def test_description_of_an_error_without_message(zm, device, monkeypatch):
    class Silent(Exception):
        pass

    def fail():
        raise Silent()
    monkeypatch.setattr(device, "getMasterInfo", fail)
    record = json.loads(repr(device))["SimDriver"]
    assert record["masterInfo"] == record["deviceInfo"] == "Silent"
