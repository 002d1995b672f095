"""A simulated master's port configuration: what is stored, what is reported,
the inspection-level events of a wrong device, and ports the master lacks."""
import pytest


@pytest.fixture
def M(zm):
    return zm.IoddMasterDriver


@pytest.fixture
def EventType(zm):
    return zm.Zentrope.EventType


def events_of(master, port):
    return [drvev[:4] for drvev in (master.events[port] or [])]


def test_fresh_port_reports_the_initial_configuration(M, master):
    assert master.getPortConfig(0) == {
        "modeCQ": M.Mode.INACTIVE, "modeDIO": M.DioMode.INPUT, "iolRev": "1.1", "DS": M.DataStorageCfg.DISABLED,
        "inspLevel": M.InspectionLevel.NO_CHECK, "vid": 0, "did": 0, "inBytes": 32, "outBytes": 32}
    assert list(master.getPortConfig("15")) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did",
                                                "inBytes", "outBytes"]
    assert master.core.getPortMode(0) is M.Mode.INACTIVE
    assert master._getDsConfig(0) is M.DataStorageCfg.DISABLED and master._isDsEnabled(0) is False
    assert master._inspLevels[0] == ()


def test_port_config_reports_what_was_stored(M, connected):
    connected.setPortConfig(4, M.Mode.PREOPERATE, M.DioMode.OUTPUT, 2, 4, M.DataStorageCfg.UPLOAD, M.IolVersion.IOL_10,
                            M.InspectionLevel.IDENTICAL, 0x0607, 0x020304)
    assert connected.getPortConfig(4) == {
        "modeCQ": M.Mode.PREOPERATE, "modeDIO": M.DioMode.OUTPUT, "iolRev": "1.0", "DS": M.DataStorageCfg.UPLOAD,
        "inspLevel": M.InspectionLevel.IDENTICAL, "vid": 0x0607, "did": 0x020304, "inBytes": 2, "outBytes": 4}
    assert connected.getCachedInspectionLevel(4) == (0x0607, 0x020304)


def test_naming_only_the_mode_resets_the_rest_but_the_dio_mode(M, connected):
    connected.setPortConfig(1, M.Mode.OPERATE, M.DioMode.OUTPUT, 4, 4, M.DataStorageCfg.UPLOAD_DOWNLOAD,
                            M.IolVersion.IOL_10, M.InspectionLevel.COMPATIBLE, 7, 8)
    connected.setPortConfig(1, M.Mode.OPERATE)
    config = connected.getPortConfig(1)
    assert (config["modeDIO"], config["DS"], config["iolRev"], config["inspLevel"], config["vid"], config["did"],
            config["inBytes"], config["outBytes"]) == (
        M.DioMode.OUTPUT, M.DataStorageCfg.DISABLED, "1.1", M.InspectionLevel.NO_CHECK, 0, 0, 32, 32)
    assert connected._inspLevels[1] == ()


def test_none_everywhere_keeps_everything(M, connected):
    connected.setPortConfig(2, M.Mode.SIO_INPUT, None, 3, 5, M.DataStorageCfg.ENABLED, M.IolVersion.IOL_10,
                            M.InspectionLevel.COMPATIBLE, 1, 2)
    before = connected.getPortConfig(2)
    connected._inspLevels[2] = None
    connected.setPortConfig(2, None, None, None, None, None, None, None, None, None)
    assert connected.getPortConfig(2) == before
    assert connected._inspLevels[2] == (1, 2)


def test_compatible_level_without_ids_is_refused_and_stores_nothing(M, connected):
    before = connected.getPortConfig(0)
    with pytest.raises(ValueError, match='^No vendor and device ID specified along with "compatible" inspection'):
        connected.setPortConfig(0, M.Mode.SIO_INPUT, dsCfg=M.DataStorageCfg.UPLOAD, inspLevel=M.InspectionLevel.COMPATIBLE,
                                vid=0, did=5)
    assert connected.getPortConfig(0) == before


@pytest.mark.parametrize("mode, iol", [("PREOPERATE", 1), ("SIO_INPUT", 0), ("OPERATE_FALLBACK", 2), ("INACTIVE", 0)])
def test_mode_sets_the_io_link_state_of_the_port(M, connected, attach, mode, iol):
    connected.setPortConfig(6, getattr(M.Mode, mode))
    assert connected._iolMode[6] == iol
    assert connected.hasIolink(6) == -1
    attach(connected, 6)
    assert connected.hasIolink(6) == iol
    connected._simDevices.clear()
    connected._simDeviceDrivers.clear()


@pytest.mark.parametrize("dsCfg, enabled", [
    ("DISABLED", False), ("ENABLED", True), ("UPLOAD", True), ("DOWNLOAD", True), ("UPLOAD_DOWNLOAD", True)])
def test_data_storage_counts_as_enabled_unless_disabled(M, connected, dsCfg, enabled):
    connected.setPortConfig(3, M.Mode.OPERATE, dsCfg=getattr(M.DataStorageCfg, dsCfg))
    assert connected._isDsEnabled(3) is enabled


@pytest.mark.parametrize("eventMode, vid, did, code", [
    ("TMG", 2, 5, 67),
    ("STD", 2, 5, 0x1802),
    ("TMG", 1, 6, 68),
    ("STD", 1, 6, 0x1803),
    ("TMG", 2, 6, 67),
    ("STD", 1, 5, None),
])
def test_wrong_device_is_reported_on_the_way_into_io_link(zm, M, sim, attach, EventType, eventMode, vid, did, code):
    master = sim({"masterEventMode": eventMode, "initMaster": None}).createSimMasterDriver("m", 4, eventMode)
    master.connect({"activatePorts": "off"}, True)
    attach(master, 0, vendorId=1, deviceId=5)
    for _ in range(2):  # the second time the port already runs IO-Link
        master.setPortConfig(0, M.Mode.OPERATE, inspLevel=M.InspectionLevel.COMPATIBLE, vid=vid, did=did)
    if code is None:
        assert master.events[0] is None
    else:
        assert events_of(master, 0) == [
            (code, EventType.ERROR, zm.Zentrope.EventMode.APPEARED, zm.Zentrope.EventSource.MASTER)]
        assert master._getWrongDeviceInfo(0) is True
    assert master._inspLevels[0] == (vid, did)
    master._simDevices.clear()
    master._simDeviceDrivers.clear()


def test_no_device_no_event(M, connected):
    connected.setPortConfig(0, M.Mode.INACTIVE)
    connected.setPortConfig(0, M.Mode.OPERATE, inspLevel=M.InspectionLevel.COMPATIBLE, vid=2, did=5)
    assert connected.events[0] is None and connected._iolMode[0] == 2


@pytest.mark.parametrize("port", [-1, 16, "16", -16])
@pytest.mark.parametrize("operation", [
    lambda m, port: m.getPortMode(port),
    lambda m, port: m.setPortConfig(port, None),
    lambda m, port: m._getDsConfig(port),
    lambda m, port: m._isDsEnabled(port),
    lambda m, port: m.triggerEvent(port, 16, 3, 3),
])
def test_ports_the_master_lacks_are_refused_by_name(zm, connected, port, operation):
    before = [list(getattr(connected, name)) for name in ("_cfgPortMode", "_iolMode", "eventCounters", "events")]
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        operation(connected, port)
    assert str(info.value) == 'Simulation master "sim" has no port %s.' % int(port)
    assert before == [list(getattr(connected, name)) for name in ("_cfgPortMode", "_iolMode", "eventCounters", "events")]
    assert not connected._threadLock.locked()


@pytest.mark.parametrize("port", [-1, 16, 99])
def test_ports_the_master_lacks_have_no_configuration_and_no_events(connected, port):
    assert connected.getPortConfig(port) == {}
    assert connected.getStatusEventAvailable(port) is False


def test_io_link_state_asks_the_front_for_the_port_mode(zm, master, attach):
    attach(master, 0)
    for probe in (master.hasIolink, master.core.hasIolink):
        with pytest.raises(zm.Kolbrand.NotConnectedException):
            probe(0)
    assert master.hasIolink(1) == -1
    master._simDevices.clear()
    master._simDeviceDrivers.clear()
