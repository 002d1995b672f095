"""Simulated devices moving between the unattached lists and master ports,
their plug-in events, and the client connection with its registry entry."""
import pytest

from tarvix.standin_sim import Description


def events(master, port):
    """The events queued at the port, taken off the queue: (code, type, mode)."""
    queue = master.events[port] or []
    out = [(ev[0], ev[1], ev[2]) for ev in queue]
    if queue:
        queue.clear()
    return out


@pytest.fixture
def E(zm):
    return zm.Zentrope


def test_plugin_without_address_takes_the_lowest_free_port(sim, make_front):
    base = sim()
    master = base.getSimMasterDrivers("sim")
    first = make_front().createDevice(master, 0)
    dev = make_front().createDevice(baseDrv=base)
    dev.plugin()
    assert (dev.master, dev.port, dev.pluggedin()) == (master, 1, True)
    assert master._simDeviceDrivers[1] is dev and dev not in base._simUnassignedDeviceDrivers
    assert first.port == 0


@pytest.mark.parametrize("masters", [0, 2])
def test_plugin_without_address_needs_exactly_one_master(zm, sim, make_front, masters):
    base = sim()
    base.removeSimMasterDriver("sim")
    for k in range(masters):
        base.createSimMasterDriver("m%d" % k, 4, "TMG")
    dev = make_front().createDevice(baseDrv=base)
    for address in (None, ""):
        with pytest.raises(zm.Kolbrand.VelumetException, match="Only one simulation master allowed"):
            dev.plugin(address)


def test_replug_returns_to_the_same_place_or_moves(sim, make_front):
    base = sim()
    master = base.getSimMasterDrivers("sim")
    other = base.createSimMasterDriver("other", 4, "TMG")
    other_first = make_front().createDevice(other, 0)
    dev = make_front().createDevice(master, 5)
    dev.unplug()
    dev.plugin()
    assert (dev.master, dev.port) == (master, 5)
    dev.unplug()
    dev.plugin("sim")
    assert (dev.master, dev.port) == (master, 5)
    dev.unplug()
    dev.plugin("other")
    assert (dev.master, dev.port) == (other, 1) and other_first.port == 0


def test_second_plugin_names_the_place(zm, sim, make_front):
    base = sim()
    dev = make_front().createDevice(base.getSimMasterDrivers("sim"), 2)
    with pytest.raises(zm.Kolbrand.VelumetException, match="^Simulation device sim port 2 already plugged in.$"):
        dev.plugin()


@pytest.mark.parametrize("port", [16, -1, 99])
def test_plugin_refuses_a_port_the_master_lacks_and_stays_unattached(zm, sim, make_front, port):
    base = sim()
    master = base.getSimMasterDrivers("sim")
    dev = make_front().createDevice(baseDrv=base)
    with pytest.raises(zm.Kolbrand.DriverException, match='Simulation master "sim" has no port %s.' % port):
        dev.plugin("sim", port)
    assert not dev.pluggedin() and dev in base._simUnassignedDeviceDrivers and master._simDeviceDrivers == {}


def test_plugin_on_a_full_master_attaches_nothing(zm, sim, make_front):
    base = sim()
    master = base.createSimMasterDriver("small", 1, "TMG")
    make_front().createDevice(master, 0)
    dev = make_front().createDevice(baseDrv=base)
    with pytest.raises(zm.Kolbrand.DriverException, match="has no port 1"):
        dev.plugin("small")
    assert list(master._simDeviceDrivers) == [0] and not dev.pluggedin()


def test_content_device_is_refused_before_it_half_attaches(zm, sim, make_front):
    base = sim()
    master = base.getSimMasterDrivers("sim")
    dev = zm.Sim(master, None, make_front(), None, True)
    with pytest.raises(zm.Kolbrand.DriverException, match="Simulation device not found."):
        dev.plugin("sim", 4)
    assert 4 not in master._simDeviceDrivers and not dev.pluggedin()


def test_plugin_falls_back_when_the_last_master_was_removed(sim, make_front):
    base = sim()
    old = base.createSimMasterDriver("old", 4, "TMG")
    dev = make_front().createDevice(old, 1)
    dev.unplug()
    base.removeSimMasterDriver("old")
    dev.plugin()
    assert dev.master is base.getSimMasterDrivers("sim") and dev.pluggedin()


def test_driver_options_set_the_empty_read_flags(sim, make_front):
    base = sim()
    dev = make_front(driverOptions={"general": {"noDefaults": True}}).createDevice(baseDrv=base)
    dev.plugin()
    assert (dev.readDefaultIfEmpty, dev.readZeroIfEmpty) == (False, True)
    dev = make_front(driverOptions={}).createDevice(baseDrv=base)
    dev.plugin()
    assert (dev.readDefaultIfEmpty, dev.readZeroIfEmpty) == (True, True)


@pytest.mark.parametrize("mode, level, vid, did, tmg, std, evmode", [
    ("OPERATE", "NO_CHECK", 0, 0, 16, 0x1800, "DISAPPEARED"),
    ("OPERATE", "COMPATIBLE", 9, 9, 67, 0x1802, "APPEARED"),
    ("OPERATE", "COMPATIBLE", 0x0607, 9, 68, 0x1803, "APPEARED"),
    ("OPERATE", "IDENTICAL", 0x0607, 0x020304, 16, 0x1800, "DISAPPEARED"),
    ("PREOPERATE", "COMPATIBLE", 9, 9, 67, 0x1802, "APPEARED"),
])
@pytest.mark.parametrize("event_mode", ["TMG", "STD"])
def test_plugin_event_at_an_active_port(zm, E, sim, make_front, mode, level, vid, did, tmg, std, evmode, event_mode):
    base = sim()
    master = base.createSimMasterDriver("m", 4, event_mode)
    master.connect(None, True)
    M = zm.IoddMasterDriver
    master.setPortConfig(2, M.Mode[mode], inspLevel=M.InspectionLevel[level], vid=vid, did=did)
    events(master, 2)
    # The id check needs IO-Link at the port: the device's port mode.
    master._iolMode[2] = 2
    make_front().createDevice(master, 2)
    assert events(master, 2) == [(tmg if event_mode == "TMG" else std, E.EventType.ERROR, E.EventMode[evmode])]


def test_plugin_at_an_inactive_port_or_without_iolink_compares_no_ids(zm, E, sim, make_front):
    base = sim()
    master = base.getSimMasterDrivers("sim")
    make_front().createDevice(master, 0)
    assert events(master, 0) == []
    master.connect(None, True)
    M = zm.IoddMasterDriver
    master.setPortConfig(1, M.Mode.OPERATE, inspLevel=M.InspectionLevel.COMPATIBLE, vid=9, did=9)
    master._iolMode[1] = 0
    events(master, 1)
    make_front().createDevice(master, 1)
    assert events(master, 1) == [(16, E.EventType.ERROR, E.EventMode.DISAPPEARED)]


def test_unplug_refusals_and_forced_unplug(zm, E, device, connected, registry):
    with pytest.raises(zm.Kolbrand.VelumetException, match="Use force to detach from master anyway."):
        device.unplug()
    events(connected, 1)
    device.unplug(True)
    assert device.connected() and not device.pluggedin()
    assert registry.getPorts("sim")[1] is device
    assert events(connected, 1) == [(16, E.EventType.ERROR, E.EventMode.APPEARED)]
    with pytest.raises(zm.Kolbrand.VelumetException, match="^Simulation device is already detached.$"):
        device.unplug()


def test_unplug_of_an_unconnected_device_queues_nothing(plugged, connected):
    events(connected, 1)
    plugged.unplug()
    assert events(connected, 1) == [] and (plugged.master, plugged.port) == (connected, 1)


def test_a_device_torn_out_while_connected_only_returns_to_its_own_port(zm, device, connected):
    device.unplug(True)
    with pytest.raises(zm.Kolbrand.DriverException, match="active connection"):
        device.plugin("sim", 3)
    assert 3 not in connected._simDeviceDrivers
    device.plugin()
    assert device.pluggedin() and device.port == 1


def test_connect_activates_the_port_and_registers(zm, plugged, connected, registry, global_stat):
    assert plugged.connect() is True
    assert registry.getPorts("sim")[1] is plugged
    cfg = connected.getPortConfig(1)
    assert cfg["modeCQ"] == zm.IoddMasterDriver.Mode.OPERATE and (cfg["inBytes"], cfg["outBytes"]) == (2, 1)
    assert plugged.stat.drvConnectDuration.count == 1


@pytest.mark.parametrize("options, mode, inBytes", [
    ({"activatePorts": "off"}, "OPERATE", 32),
    ({"activatePorts": "OFF"}, "OPERATE", 2),
    ({"activatePorts": False}, "OPERATE", 2),
    ({"portMode": "preoperate"}, "PREOPERATE", 2),
])
def test_connect_options(zm, plugged, connected, options, mode, inBytes):
    plugged.connect(options)
    cfg = connected.getPortConfig(1)
    assert (cfg["modeCQ"], cfg["inBytes"]) == (zm.IoddMasterDriver.Mode[mode], inBytes)


def test_bad_port_mode_leaves_the_device_disconnected_and_unregistered(plugged, registry):
    with pytest.raises(ValueError, match="not defined"):
        plugged.connect({"portMode": "nonsense", "activatePorts": "off"})
    assert not plugged.connected() and 1 not in registry.getPorts("sim")
    assert plugged.stat.drvConnectDuration.count == 0


def test_second_connect_fails_in_the_registry_and_keeps_the_first(zm, device, registry):
    with pytest.raises(zm.Kolbrand.DriverException, match="has already active port 1"):
        device.connect()
    assert device.connected() and registry.getPorts("sim")[1] is device


def test_connect_refuses_an_unplugged_device(zm, plugged):
    plugged.unplug()
    with pytest.raises(zm.Kolbrand.SimNotPluggedinException):
        plugged.connect()


def test_disconnect_unregisters_and_is_idempotent(device, registry):
    device.disconnect()
    assert not device.connected() and 1 not in registry.getPorts("sim") and device._connectediodd is None
    assert device.disconnect() is None


def test_check_plugged_in_looks_at_device_and_master(zm, device, connected):
    assert device._checkPluggedIn() is None
    connected.core.unplug(True)
    with pytest.raises(zm.Kolbrand.SimNotPluggedinException, match="Simulation device or master not plugged in"):
        device._checkPluggedIn()
