"""The simulated master's front: its connection and plug checks, the softer
information queries, the multi-port operations and the `core` view."""
import pytest


GUARDED = [
    ("getPortMode", (0,)),
    ("setPortConfig", (0,)),
    ("getPortModes", ()),
    ("setPortModes", ([0, 1], None)),
    ("readEvent", ()),
    ("getDevices", ()),
    ("streamProcessDataStartCmd", (0,)),
    ("streamProcessDataStopCmd", ()),
    ("_checkComm", ()),
]


@pytest.fixture
def Mode(zm):
    return zm.IoddMasterDriver.Mode


@pytest.mark.parametrize("name, args", GUARDED)
@pytest.mark.parametrize("state, error, text", [
    ("disconnected", "NotConnectedException", "not connected"),
    ("unplugged", "NotConnectedException", "not connected"),
    ("unplugged while connected", "CommunicationFailedError", "Communication failed."),
])
def test_guarded_operations_need_a_reachable_master(zm, master, Mode, name, args, state, error, text):
    if state == "unplugged while connected":
        master.connect({"activatePorts": "off"}, True)
    if state.startswith("unplugged"):
        master.unplug(force=True)
    with pytest.raises(getattr(zm.Kolbrand, error)) as info:
        getattr(master, name)(*args)
    assert str(info.value) == text
    assert master._cfgPortMode == [Mode.INACTIVE] * 16 and master._pdStreamTimer is None
    if master.connected():
        master.disconnect()


@pytest.mark.parametrize("state, answer", [
    ("disconnected", None),
    ("unplugged", None),
    ("unplugged while connected", "CommunicationFailedError"),
])
def test_information_queries_answer_none_until_connected(zm, master, state, answer):
    if state == "unplugged while connected":
        master.connect(None, True)
    if state.startswith("unplugged"):
        master.unplug(force=True)
    for query in (master.getMasterInfo, master.getDeviceInfo):
        if answer is None:
            assert query() is None
        else:
            with pytest.raises(getattr(zm.Kolbrand, answer), match="^Communication failed.$"):
                query()
    if master.connected():
        master.disconnect()


def test_multi_port_modes(connected, Mode):
    connected.setPortModes([1, 2], Mode.SIO_INPUT)
    assert connected.getPortModes(3) is Mode.OPERATE
    assert connected.getPortModes([1, 2]) == [Mode.SIO_INPUT, Mode.SIO_INPUT]
    assert connected.getPortModes() == [Mode.OPERATE, Mode.SIO_INPUT, Mode.SIO_INPUT] + [Mode.OPERATE] * 13
    with pytest.raises(TypeError):
        connected.setPortModes()


def test_front_operations_reach_overrides_of_a_subclass(zm, sim, Mode):
    calls = []

    class Recorded(zm.SimMasterDriver):
        def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                          dsCfg=zm.IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=zm.IoddMasterDriver.IolVersion.IOL_11,
                          inspLevel=zm.IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True):
            calls.append((port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort))
            return super().setPortConfig(port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                                         lastPort)

    drv = sim({"initMaster": None})
    master = Recorded(drv, "rec", {"activatePorts": "off"}, True, 4)
    drv.addSimMasterDriver(master)
    assert master.setPortModes([0, 1, 2], Mode.PREOPERATE) is None
    assert [(port, lastPort) for port, *_, lastPort in calls] == [(0, False), (1, False), (2, True)]
    del calls[:]
    master.setPortConfig(3)
    M = zm.IoddMasterDriver
    assert calls == [(3, None, None, 32, 32, M.DataStorageCfg.DISABLED, M.IolVersion.IOL_11,
                      M.InspectionLevel.NO_CHECK, 0, 0, True)]
    assert master.getPortModes() == [Mode.PREOPERATE] * 3 + [Mode.INACTIVE]


def test_core_view_skips_the_checks_but_calls_come_back_to_them(zm, master, Mode):
    assert master.core.getPortMode(0) is Mode.INACTIVE
    assert master.core.getMasterInfo()["Address"] == "sim"
    # The core's multi-port read asks the object itself for each port.
    with pytest.raises(zm.Kolbrand.NotConnectedException):
        master.core.getPortModes()


def test_master_connected_at_construction_answers_at_once(zm, sim, registry, Mode):
    drv = sim({"initMaster": None})
    master = zm.SimMasterDriver(drv, "live", None, True, 2)
    assert master.getPortModes() == [Mode.OPERATE, Mode.OPERATE]
    assert registry.getActiveMasterDriver("live") is master and registry.checkMasterDriver("live")
    drv.addSimMasterDriver(master)


def test_front_without_an_address_is_never_reachable(zm, sim, registry):
    front = zm.SimMasterDriver(sim({"initMaster": None}))
    assert not front.pluggedin() and not registry.getMasterDrivers()
    with pytest.raises(zm.Kolbrand.NotConnectedException):
        front.getPortMode(0)
    assert front.getMasterInfo() is None and front.getDeviceInfo() is None
    assert repr(front) == '{\n    "SimMasterDriver": "invalid"\n}'
