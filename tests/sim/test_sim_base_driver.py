"""The simulator's base driver: construction with its initial master, the
table of simulated masters, discovery, the devices on no master, removals
and close."""
import weakref

import pytest

from peers.hostile_containers import ClearsWhenHashed, PlainDevice, list_of


def test_default_construction_makes_one_plugged_master(zm, sim, registry):
    drv = sim()
    assert drv.isValid() and registry.checkBaseDriverActive(zm.SimBaseDriver)
    assert drv.getSimMasterAddresses() == ["sim"]
    master = drv.getSimMasterDrivers("sim")
    assert type(master) is zm.SimMasterDriver
    assert (master.numPorts, master._masterEventMode, master.serial) == (16, "TMG", "00000001")
    assert master.pluggedin() and not master.connected()
    assert registry.checkMasterDriver("sim")
    assert list(drv.getDriverInfo().items()) == [
        ("name", "Sim"), ("version", "1.5.0"), ("build", "0007"), ("date", "2022/01/13")]
    assert drv.getDriverVersion() == "1.5.0"
    assert zm.SimBaseDriver.exist()[0] == "sim"
    assert zm.SimBaseDriver.getMasterDriverType() is zm.SimMasterDriver


@pytest.mark.parametrize("initMaster", [None, ""])
def test_false_initial_master_makes_none(sim, initMaster):
    assert sim({"initMaster": initMaster}).getSimMasterDrivers() == []


def test_initial_master_takes_the_event_mode_in_any_case(sim):
    assert sim({"masterEventMode": "std"}).getSimMasterDrivers("sim")._masterEventMode == "STD"


@pytest.mark.parametrize("options, error, text", [
    ({"masterEventMode": "xyz"}, ValueError, "Invalid simulation master event mode: xyz"),
    ({"masterEventMode": None}, ValueError, "Invalid simulation master event mode: None"),
    ({"initMaster": 5}, "VelumetException", "Simulation master address has to be a string."),
])
def test_failed_construction_leaves_nothing_registered(zm, sim, registry, options, error, text):
    if isinstance(error, str):
        error = getattr(zm.Kolbrand, error)
    with pytest.raises(error) as info:
        sim(options)
    assert str(info.value) == text
    assert not registry.checkBaseDriverActive(zm.SimBaseDriver)
    assert sim().isValid()


def test_second_driver_is_refused_until_the_first_is_closed(zm, sim):
    first = sim()
    with pytest.raises(zm.Kolbrand.DriverException, match="^Sim already active.$"):
        sim()
    assert first.getSimMasterAddresses() == ["sim"]
    first.close()
    assert sim().isValid()


def test_master_lookup_by_address_and_list(zm, sim):
    drv = sim()
    first = drv.getSimMasterDrivers("sim")
    second = drv.createSimMasterDriver("b", 4, "tmg")
    assert drv.getSimMasterDrivers(["sim"]) is first
    assert drv.getSimMasterDrivers(["b", "sim"]) == [second, first]
    assert drv.getSimMasterDrivers() == [first, second]
    assert drv.isSimMasterDriver("b") and not drv.isSimMasterDriver("x")
    with pytest.raises(zm.Kolbrand.VelumetException, match='^Simulation master "x" not found.$'):
        drv.getSimMasterDrivers(["sim", "x"])
    with pytest.raises(IndexError):
        drv.getSimMasterDrivers([])


def test_lookup_by_a_list_that_hashing_its_first_address_empties(sim):
    # The list holds the only reference to each address.
    drv = sim()
    second = drv.createSimMasterDriver("b", 4, "tmg")
    addresses = list_of(ClearsWhenHashed, ["b", "sim"])
    assert drv.getSimMasterDrivers(addresses) == [second, drv.getSimMasterDrivers("sim")]
    assert addresses == []


def test_created_master_counts_the_masters_before_it(zm, sim):
    drv = sim()
    master = drv.createSimMasterDriver("b", 8, "Tmg", {"eventCollectionSize": 3})
    assert (master.serial, master.numPorts, master.baseDrv) == ("00000002", 8, drv)
    assert master._eventCollectionSizes == 3
    assert drv.getSimMasterAddresses() == ["sim", "b"]


@pytest.mark.parametrize("address, mode, error, text", [
    ("sim", "TMG", "VelumetException", 'Simulation master "sim" is already existing.'),
    (None, "TMG", "VelumetException", "Missing simulation master address."),
    ("", "TMG", "VelumetException", "Missing simulation master address."),
    (7, "TMG", "VelumetException", "Simulation master address has to be a string."),
    ("b", None, ValueError, "Invalid simulation master event mode: None"),
])
def test_create_refusals_leave_the_tables_unchanged(zm, sim, registry, address, mode, error, text):
    drv = sim()
    if isinstance(error, str):
        error = getattr(zm.Kolbrand, error)
    with pytest.raises(error) as info:
        drv.createSimMasterDriver(address, 4, mode)
    assert str(info.value) == text
    assert drv.getSimMasterAddresses() == ["sim"]
    assert registry.getMasterDrivers() == [drv.getSimMasterDrivers("sim")]


def test_adding_a_master_under_a_taken_address_is_a_driver_error(zm, sim):
    drv = sim()
    with pytest.raises(zm.Kolbrand.DriverException, match='^Simulation master "sim" is already existing.$'):
        drv.addSimMasterDriver(drv.getSimMasterDrivers("sim"))


def test_get_master_connects_on_request(zm, sim):
    drv = sim()
    master = drv.getMaster(drv.discover("sim"))
    assert not master.connected()
    assert drv.getMaster("sim", {"activatePorts": "off"}, connect=True) is master
    assert master.connected()
    with pytest.raises(zm.Kolbrand.DriverException, match='^Master "sim" already connected.$'):
        drv.getMaster("sim", connect=True)
    master.disconnect()


# A connect reads its options as they are, a section being one unknown key;
# the initial master is made with the base driver, from the base driver's
# options, so a connect's master options come too late for it.
@pytest.mark.parametrize("given, activated", [
    ({"activatePorts": "off", "eventCollectionSize": 3}, False),
    ({"general": {"activatePorts": "off"}}, True),
    ({"Sim": {"activatePorts": "off"}}, True),
    ({"sim": {"activatePorts": "off"}}, True),
])
def test_connect_reads_its_options_flat_and_the_master_options_are_the_base_drivers(zm, sim, given, activated):
    drv = sim({"eventCheckPeriod": 2.0, "eventCollectionSize": 5})
    master = drv.connect("sim", given)
    assert (master.getPortMode(3) is zm.IoddMasterDriver.Mode.OPERATE) is activated
    assert (master.eventCheckPeriod, master.getEventCollectionSize()) == (2.0, 5)


def test_discovery_blinking_is_refused(zm, sim):
    with pytest.raises(zm.Kolbrand.DriverException, match="^Simulator does not support discovery blinking.$"):
        sim().discoveryBlink("sim")


@pytest.mark.parametrize("address, addresses, statistic", [
    (None, ["sim", "b"], "discoveryAllDuration"),
    ("", ["sim", "b"], "discoveryAllDuration"),
    ("sim", "sim", "discoveryAddrDuration"),
    ("x", [], "discoveryAddrDuration"),
])
def test_discovery_answers_records_and_counts_its_duration(sim, global_stat, address, addresses, statistic):
    drv = sim()
    drv.createSimMasterDriver("b", 2, "STD")
    found = drv.discover(address, match={"name": "ignored"})
    if isinstance(addresses, str):
        assert found.address == addresses
    else:
        assert [record.address for record in found] == addresses
    stats = global_stat.getMasterStatistics(drv, "Sim")
    assert getattr(stats, statistic).count == 1
    other = "discoveryAllDuration" if statistic == "discoveryAddrDuration" else "discoveryAddrDuration"
    assert getattr(stats, other).count == 0


def test_unattached_devices_are_listed_once_and_filtered_by_connection(zm, sim, unattached):
    drv = sim()
    one, two = unattached(), unattached()
    two._connected = True
    drv.addUnpluggedSimDevice(one)
    drv.addUnpluggedSimDevice(two)
    with pytest.raises(zm.Kolbrand.DriverException, match="^Simulation device already registered.$"):
        drv.addUnpluggedSimDevice(one)
    assert drv.getUnpluggedSimDevices() == [one.iodd, two.iodd]
    assert drv.getUnpluggedSimDevices(True) == [two.iodd]
    assert drv.getUnpluggedSimDevices(0) == [one.iodd]
    drv._deleteUnpluggedSimDevice(one)
    assert drv._simUnassignedDeviceDrivers == [two] and drv._simUnassignedDevices == [two.iodd]
    with pytest.raises(zm.Kolbrand.DriverException, match="^Simulation device not found.$"):
        drv._deleteUnpluggedSimDevice(one)


def test_removing_a_connected_unattached_device_needs_force(zm, sim, unattached):
    drv = sim()
    device = unattached()
    device._connected = True
    drv.addUnpluggedSimDevice(device)
    with pytest.raises(zm.Kolbrand.DriverException,
                       match="^Simulation device has active connection. Use force to remove anyway.$"):
        drv.removeUnpluggedSimDevice(device)
    assert device.connected() and drv.getUnpluggedSimDevices() == [device.iodd]
    drv.removeUnpluggedSimDevice(device, force=True)
    assert not device.connected() and not device._valid
    assert drv.getUnpluggedSimDevices() == []


def test_removing_an_unknown_master_names_it(zm, sim):
    with pytest.raises(zm.Kolbrand.VelumetException, match='^Simulation master "nope" not found.$'):
        sim().removeSimMasterDriver("nope")


def test_master_with_devices_is_removed_only_with_force(zm, sim, attach, registry):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    attach(master, 2)
    with pytest.raises(zm.Kolbrand.VelumetException,
                       match='^Simulation master "sim" has attached devices. Use force to remove also the devices.$'):
        drv.removeSimMasterDriver("sim")
    assert master.pluggedin() and master._valid and drv.isSimMasterDriver("sim")
    assert registry.checkMasterDriver("sim")
    # Devices are detached by their own drivers; this stand-in just leaves.
    master._simDevices.clear()
    master._simDeviceDrivers.clear()


def test_removing_a_plugged_master_unplugs_and_forgets_it(zm, sim, registry, log_lines):
    drv = sim()
    master = drv.createSimMasterDriver("b", 2, "TMG")
    del log_lines[:]
    drv.removeSimMasterDriver("b")
    assert not master.pluggedin() and not master._valid
    assert drv.getSimMasterAddresses() == ["sim"] and not registry.checkMasterDriver("b")
    assert [line for line in log_lines if line[0] == "INFO"] == [
        ("INFO", 'Detached simulation master "b".'), ("INFO", 'Removed simulation master "b".')]
    with pytest.raises(zm.Kolbrand.VelumetException, match="^Simulation master is invalid.$"):
        master.plugin()


def test_close_removes_every_master_and_device(zm, sim, registry, unattached):
    drv = sim()
    first = drv.getSimMasterDrivers("sim")
    second = drv.createSimMasterDriver("b", 4, "STD")
    first.connect(None, True)
    device = unattached()
    device._connected = True
    drv.addUnpluggedSimDevice(device)
    drv.close()
    assert not drv.isValid() and not registry.checkBaseDriverActive(zm.SimBaseDriver)
    assert drv._simMasterDrivers == {} and drv._simUnassignedDeviceDrivers == [] and drv._simUnassignedDevices == []
    for master in (first, second):
        assert not master.connected() and not master.pluggedin() and not master._valid
        assert master._simDevices == {} and master._simDeviceDrivers == {}
    assert registry.getMasterDrivers() == [] and not registry.checkActiveMasterDriver("sim")
    assert not device.connected() and not device._valid


@pytest.mark.parametrize("kept", [True, False], ids=["kept by the caller", "held by the driver alone"])
def test_close_removes_every_unattached_device(sim, kept):
    # Each removal deletes its device from the list that close walks.
    drv = sim()
    devices = [PlainDevice() for _ in range(6)]
    refs = [weakref.ref(device) for device in devices]
    for device in devices:
        drv.addUnpluggedSimDevice(device)
    if not kept:
        del devices, device
    drv.close()
    assert drv._simUnassignedDeviceDrivers == [] and drv._simUnassignedDevices == []
    if kept:
        assert not any(device._valid for device in devices)
    else:
        assert all(ref() is None for ref in refs)


def test_masters_are_made_and_removed_without_a_front_object(zm, registry, global_stat, monkeypatch):
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", None)
    drv = zm.SimBaseDriver()
    master = drv.getSimMasterDrivers("sim")
    master.unplug()
    master.plugin()
    drv.close()
    assert not master._valid and not registry.checkMasterDriver("sim")


def test_removing_a_device_that_is_not_unattached_disconnects_it_first(zm, sim, unattached):
    drv = sim()
    device = unattached()
    device._connected = True
    with pytest.raises(zm.Kolbrand.DriverException, match="^Simulation device not found.$"):
        drv.removeUnpluggedSimDevice(device, True)
    assert not device.connected() and device._valid
