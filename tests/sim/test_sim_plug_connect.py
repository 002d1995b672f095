"""A simulated master's two switches: plugged in and connected; port
activation on connect, and the disconnect with its refusals."""
import threading

import pytest


def timer_names():
    return [t.name for t in threading.enumerate() if t.name.startswith("EventTimer")]


@pytest.fixture
def Mode(zm):
    return zm.IoddMasterDriver.Mode


def test_plug_state_refusals_and_round_trip(zm, master):
    with pytest.raises(zm.Kolbrand.VelumetException, match='^Simulation master "sim" already plugged in.$'):
        master.plugin()
    master.unplug()
    assert not master.pluggedin() and master.hasConnectionError()
    for force in (False, True):
        with pytest.raises(zm.Kolbrand.VelumetException, match='^Simulation master "sim" already unplugged.$'):
            master.unplug(force)
    master.plugin()
    assert master.pluggedin() and not master.hasConnectionError() and not master.connected()


def test_connect_needs_the_master_plugged_in(zm, master, registry):
    master.unplug()
    with pytest.raises(zm.Kolbrand.SimNotPluggedinException, match="^Simulation device or master not plugged in$"):
        master.connect()
    assert not master.connected() and not registry.checkActiveMasterDriver("sim")


def test_connect_activates_ports_registers_and_starts_event_checking(zm, master, registry, global_stat, Mode):
    master.connect()
    assert master.connected() and registry.getActiveMasterDriver("sim") is master
    assert master.getPortModes() == [Mode.OPERATE] * 16
    assert master._iolMode == [2] * 16
    assert timer_names() == ["EventTimer (Sim: sim)"]
    assert global_stat.getMasterStatistics(master).masterConnectDuration.count == 1
    with pytest.raises(zm.Kolbrand.DriverException, match='^Master "sim" already connected.$'):
        master.connect()
    master.disconnect()
    assert not master.connected() and not registry.checkActiveMasterDriver("sim")


def test_connect_with_check_starts_no_timer(master, registry, global_stat):
    master.connect(None, True)
    assert master.connected() and registry.checkActiveMasterDriver("sim")
    assert global_stat.getMasterStatistics(master).masterConnectDuration.count == 1
    assert master._eventTimer is None and timer_names() == []


def test_activation_reconfigures_only_ports_not_activated(zm, master, Mode):
    DataStorageCfg = zm.IoddMasterDriver.DataStorageCfg
    core = master.core
    core.setPortConfig(0, Mode.OPERATE, dsCfg=DataStorageCfg.UPLOAD)
    core.setPortConfig(1, Mode.OPERATE_FALLBACK, dsCfg=DataStorageCfg.UPLOAD)
    core.setPortConfig(2, Mode.SIO_OUTPUT)
    master.connect({"portMode": "PreOperate"}, True)
    assert master.getPortModes([0, 1, 2, 3]) == [Mode.OPERATE, Mode.PREOPERATE, Mode.PREOPERATE, Mode.PREOPERATE]
    assert master._getDsConfig(0) is DataStorageCfg.UPLOAD
    assert master._getDsConfig(1) is DataStorageCfg.DISABLED
    assert master._iolMode[:4] == [2, 1, 1, 1]


@pytest.mark.parametrize("options, activated", [
    ({"activatePorts": "off"}, False),
    ({"activatePorts": "OFF"}, True),
    ({"activatePorts": False}, True),
    ({}, True),
    (None, True),
])
def test_only_the_word_off_leaves_ports_alone(master, registry, Mode, options, activated):
    master.connect(options, True, activatePorts=False)
    assert (master.getPortMode(5) is Mode.OPERATE) is activated
    assert registry.checkActiveMasterDriver("sim")


def test_unknown_port_mode_connects_nothing(master, registry, Mode):
    with pytest.raises(ValueError):
        master.connect({"portMode": "sideways"})
    assert not master.connected() and not registry.checkActiveMasterDriver("sim")
    assert master.core.getPortMode(0) is Mode.INACTIVE


def test_unplug_of_a_connected_master_needs_force_and_keeps_it_connected(zm, connected):
    master = connected
    with pytest.raises(zm.Kolbrand.DriverException,
                       match='^Simulation master "sim" has active connection. Use force to unplug anyway.$'):
        master.unplug()
    assert master.pluggedin()
    assert master.unplug(force=True) is None
    assert master.connected() and master.hasConnectionError()
    master.disconnect()
    assert not master.connected() and not master.pluggedin()


def test_disconnect_of_a_disconnected_master(zm, master):
    with pytest.raises(zm.Kolbrand.DriverException, match='^Master "sim" already disconnected.$'):
        master.disconnect()
    master.core.setPortConfig(3, zm.IoddMasterDriver.Mode.OPERATE)
    assert master.disconnect(removeDriverOrigin=True) is None
    assert master._iolMode == [-1] * 16


def test_disconnect_forgets_io_link_states_and_keeps_configuration(connected, Mode):
    connected.disconnect()
    assert connected._iolMode == [-1] * 16
    assert connected.core.getPortMode(7) is Mode.OPERATE


def test_disconnect_port_mode_applies_the_port_defaults(zm, connected, Mode):
    DataStorageCfg = zm.IoddMasterDriver.DataStorageCfg
    connected.setPortConfig(2, Mode.OPERATE, dsCfg=DataStorageCfg.UPLOAD_DOWNLOAD)
    connected.disconnect({"disconnectPortMode": "inactive"})
    assert connected._cfgPortMode == [Mode.INACTIVE] * 16
    assert connected._cfgDsMode == [DataStorageCfg.DISABLED] * 16
    assert connected._iolMode == [-1] * 16


def test_refused_disconnect_changes_nothing(zm, sim, registry, port_driver, Mode):
    master = sim({"eventCheckPeriod": 0.1}).getSimMasterDrivers("sim")
    master.connect()
    registry.addPort("sim", 4, port_driver)
    with pytest.raises(zm.Kolbrand.VelumetException,
                       match='^Master "sim" has active connections to devices. Use force to disconnect anyway.$'):
        master.disconnect({"disconnectPortMode": "inactive"})
    assert master.connected() and registry.checkActiveMasterDriver("sim")
    assert timer_names() == ["EventTimer (Sim: sim)"] and master._eventTimer is not None
    assert master.getPortMode(0) is Mode.OPERATE and master._iolMode == [2] * 16
    registry.removePort("sim", 4, force=True)
    master.disconnect()
    assert not master.connected()


def test_disconnect_of_an_unplugged_master_writes_no_port_mode(zm, connected, log_lines, Mode):
    connected.unplug(force=True)
    connected.disconnect({"disconnectPortMode": "inactive"})
    assert not connected.connected()
    assert connected.core.getPortMode(0) is Mode.OPERATE
    assert ("INFO", "Communication failed.") in log_lines
