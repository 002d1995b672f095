"""A simulated master's object: construction and its refusals, identity with
master info, master record and JSON text, and the number of ports."""
import json

import pytest


def test_master_info_lists_identity_and_ports_in_order(sim):
    drv = sim({"masterEventMode": "tmg"})
    master = drv.getSimMasterDrivers("sim")
    master.connect(None, True)
    assert list(master.getMasterInfo().items()) == [
        ("Address", "sim"), ("Name", "Simulation"), ("Vendor ID", 1557), ("Device ID", 1), ("Vendor", "Tarvix"),
        ("Product Name", "Simulator"), ("Firmware Version", "1.5.0"), ("Product Code", "Quennor"),
        ("Serial Number", "00000001"), ("Number Of Ports", 16), ("Event Mode", "TMG")]
    master.setNumPorts(4)
    assert master.getMasterInfo()["Number Of Ports"] == 4
    assert master.commands is master._emptyCommands and list(master.commands.getNames()) == []
    master.disconnect()


def test_master_record_carries_the_identity(zm, master):
    record = master.getIoddMasterBridge()
    assert isinstance(record, zm.IoddMasterBridge)
    assert (record.address, record.mac, record.vendorId, record.deviceId, record.name, record.vendor,
            record.productName, record.productCode, record.fwVersion, record.serial, record.special) == (
        "sim", None, 1557, 1, "Simulation", "Tarvix", "Simulator", "Quennor", "1.5.0", "00000001", None)
    assert master.getIoddMasterBridge() is not record


def test_statics_name_the_family(zm, master):
    assert master.driverName() == zm.SimMasterCore.driverName() == "Sim"
    assert master.getDriverType() is zm.Sim
    assert zm.SimMasterCore.getBaseDriverType() is zm.SimBaseDriver


@pytest.mark.parametrize("state, master_info", [
    ("disconnected", "undefined"),
    ("connected", "dict"),
    ("unplugged while connected", "Communication failed."),
])
def test_description_shows_flags_and_what_master_info_answers(master, state, master_info):
    if state != "disconnected":
        master.connect(None, True)
    if state == "unplugged while connected":
        master.unplug(force=True)
    inner = json.loads(repr(master))["SimMasterDriver"]
    assert list(inner) == ["address", "driverInfo", "masterInfo", "mode", "connected", "pluggedin"]
    assert inner["driverInfo"]["name"] == "Sim" and inner["mode"] == "Simulation"
    assert inner["connected"] is (state != "disconnected")
    assert inner["pluggedin"] is (state != "unplugged while connected")
    if master_info == "dict":
        assert inner["masterInfo"]["Serial Number"] == "00000001"
    else:
        assert inner["masterInfo"] == master_info
    if master.connected():
        master.disconnect()


def test_core_describes_itself_under_its_own_label_and_removed_masters_as_invalid(zm, sim):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    assert list(json.loads(zm.SimMasterCore.__repr__(master))) == ["SimMasterCore"]
    drv.removeSimMasterDriver("sim")
    assert json.loads(repr(master)) == {"SimMasterDriver": "invalid"}
    assert json.loads(zm.SimMasterCore.__repr__(master)) == {"SimMasterCore": "invalid"}


@pytest.mark.parametrize("address, numPorts, mode, error, text", [
    ("", 16, "TMG", "VelumetException", "Missing simulation master address."),
    (3, 16, "TMG", "VelumetException", "Simulation master address has to be a string."),
    ("m", 16, "abc", ValueError, "Invalid simulation master event mode: abc"),
    ("m", 1025, "TMG", "VelumetException", "Max. number of ports exceeded (max. 1024)"),
    ("sim", 16, "TMG", "DriverException", 'Sim master already active for "sim"'),
])
def test_construction_refusals_register_nothing(zm, sim, registry, address, numPorts, mode, error, text):
    drv = sim()
    if isinstance(error, str):
        error = getattr(zm.Kolbrand, error)
    with pytest.raises(error) as info:
        zm.SimMasterDriver(drv, address, None, False, numPorts, mode)
    assert str(info.value) == text
    assert registry.getMasterDrivers() == [drv.getSimMasterDrivers("sim")]


def test_largest_master_and_lower_case_mode(zm, sim, registry):
    master = zm.SimMasterCore(sim(), "big", None, False, 1024, "std")
    assert master.numPorts == 1024 and len(master.pdStatus) == 1024
    assert master._masterEventMode == "STD" and registry.checkMasterDriver("big")
    assert master.serial == "00000002"


def test_without_an_address_only_the_master_driver_state_exists(zm, sim, registry):
    core = zm.SimMasterCore(sim())
    assert core.address is None and core.numPorts == 0
    for name in ("_cfgPortMode", "serial", "_valid", "_masterEventMode"):
        assert name not in vars(core)
    assert not core.pluggedin() and not core.connected()
    assert registry.getMasterDrivers() != [] and core not in registry.getMasterDrivers()


@pytest.mark.parametrize("mode", ["TMG", "std", "Tmg", "STD"])
def test_event_mode_check_accepts_both_modes_in_any_case(zm, mode):
    assert zm.SimMasterCore.checkMasterEventMode(mode) is None


@pytest.mark.parametrize("mode, text", [
    ("abc", "Invalid simulation master event mode: abc"),
    (None, "Invalid simulation master event mode: None"),
    (b"TMG", "Invalid simulation master event mode: b'TMG'"),
])
def test_event_mode_check_names_what_it_refuses(zm, mode, text):
    with pytest.raises(ValueError) as info:
        zm.SimMasterCore.checkMasterEventMode(mode)
    assert str(info.value) == text


PER_PORT = ["_iolMode", "_cfgPortMode", "_cfgDioMode", "_cfgDsMode", "_cfgIolRev", "_cfgInspLevel", "_cfgVid",
            "_cfgDid", "_cfgPdInBytes", "_cfgPdOutBytes", "_dataStorage", "_inspLevels", "events", "eventCounters",
            "pdStatus", "pdIndex"]


def test_growing_gives_new_ports_their_initial_state(zm, connected):
    master = connected
    master.setPortConfig(0, zm.IoddMasterDriver.Mode.SIO_INPUT)
    before = {name: list(getattr(master, name)) for name in PER_PORT}
    master.setNumPorts(20)
    assert master.numPorts == 20
    for name in PER_PORT:
        values = getattr(master, name)
        assert len(values) == 20 and values[:16] == before[name]
    assert master.getPortMode(19) is zm.IoddMasterDriver.Mode.INACTIVE
    assert master.pdStatus[16] == [False, [True], True]
    assert len({id(status) for status in master.pdStatus}) == 20
    assert len({id(status[1]) for status in master.pdStatus}) == 20


def test_shrinking_keeps_every_port_that_carries_a_device(zm, sim, attach):
    master = sim().createSimMasterDriver("b", 8, "TMG")
    attach(master, 3)
    for count in (3, 2):
        with pytest.raises(zm.Kolbrand.VelumetException,
                           match="^Cannot remove connected ports. Please disconnect them first.$"):
            master.setNumPorts(count)
        assert master.numPorts == 8 and all(len(getattr(master, name)) == 8 for name in PER_PORT)
    master.setNumPorts(4)
    assert master.numPorts == 4 and all(len(getattr(master, name)) == 4 for name in PER_PORT)
    master.setNumPorts(4)
    assert master.numPorts == 4
    master._simDevices.clear()
    master._simDeviceDrivers.clear()


def test_ports_follow_with_the_event_lists(zm, master):
    master.setEventCallback(2, print)
    master.setEventCollectionSize(1, 5)
    master.setNumPorts(18)
    assert len(master._eventCallbacks) == 18 and master._eventCallbacks[17] is None
    assert len(master._eventCollectionSizes) == 18
    master.setNumPorts(2)
    assert len(master._eventCallbacks) == 2 and master.getEventCollectionSize(1) == 5


def test_negative_number_of_ports_changes_nothing(master):
    with pytest.raises(ValueError):
        master.setNumPorts(-1)
    assert master.numPorts == 16 and len(master._cfgPortMode) == 16
