"""A master's connection kept in step with the registry and the statistics,
and the root's own contract operations."""
import pytest

from tarvix.base import Kolbrand

from peers.races import refusedUnderLock

REFUSAL = 'Master "%s" has active connections to devices. Use force to disconnect anyway.'


@pytest.fixture
def master(family):
    return family("fam-1", numPorts=4)


@pytest.fixture
def active(master):
    master.connect()
    return master


def registered(registry, address):
    return (registry.checkActiveMasterDriver(address), dict(registry.getPorts(address)))


def test_root_delegates_to_its_base_driver(master, family_base):
    assert master.getDriverInfo() == {"name": "Fam", "version": "2.1"}
    assert master.getDriverVersion() == "2.1"
    assert master.isValid() is True
    assert master.getIoddMasterBridge() == ("bridge", "fam-1")


def test_driver_version_needs_a_version_entry(master, monkeypatch):
    monkeypatch.setattr(type(master.baseDrv), "getDriverInfo", lambda self: {"name": "Fam"})
    with pytest.raises(KeyError):
        master.getDriverVersion()


def test_root_hooks_do_nothing(master):
    before = dict(vars(master))
    assert master.reconnect() is None
    assert master.reconnect({"timeout": 1}) is None
    assert master.refreshOptions({}) is None
    assert master._checkRefreshConnection() is None
    assert vars(master) == before
    with pytest.raises(TypeError):
        master.refreshOptions()


def test_connected_answers_the_flag(master):
    assert master.connected() is False
    master._connected = True
    assert master.connected() is True


@pytest.mark.parametrize("cached", [None, {}])
def test_cached_master_info_asks_every_time_while_empty(master, journal, cached):
    master._masterInfo = cached
    assert master.getCachedMasterInfo() == master.info
    assert master.getCachedMasterInfo() == master.info
    assert journal == [("getMasterInfo",), ("getMasterInfo",)]
    assert master._masterInfo is cached


def test_cached_master_info_returns_the_filled_dict(master, journal):
    info = {"Product Name": "X"}
    master._masterInfo = info
    assert master.getCachedMasterInfo() is info
    assert journal == []


def test_disconnect_master_of_an_inactive_master_changes_nothing(master, registry):
    master._connected = True
    assert master._disconnectMaster() is None
    assert master._connected is True


@pytest.mark.parametrize("checkOnly", [False, True])
def test_disconnect_master_refuses_while_devices_are_connected(master, registry, active, port_driver, journal,
                                                                 checkOnly):
    drv = port_driver(active, 1, front=object())
    before = registered(registry, "fam-1")
    with pytest.raises(Kolbrand.VelumetException) as info:
        active._disconnectMaster(checkOnly=checkOnly)
    assert type(info.value) is Kolbrand.VelumetException
    assert info.value.args == (REFUSAL % "fam-1",)
    assert registered(registry, "fam-1") == before
    assert drv.connected() and active._connected is True
    assert journal == []


def test_forced_check_only_changes_nothing(registry, active, port_driver, journal):
    drv = port_driver(active, 1)
    assert active._disconnectMaster(force=True, checkOnly=True) is None
    assert drv.connected() and active._connected is True
    assert registered(registry, "fam-1") == (True, {1: drv})
    assert journal == []


def test_forced_disconnect_master_takes_the_devices_down_first(zm, registry, active, port_driver, journal):
    from zentrope_doubles import RecordingFront
    front = RecordingFront(journal, "dev2")
    port_driver(active, 2, front=front)
    port_driver(active, 0)
    options = {"x": 1}
    assert active._disconnectMaster(options, force=True) is None
    assert journal == [("front.disconnect", "dev2"), ("port.disconnect", 2, options), ("port.disconnect", 0, options)]
    assert active._connected is False
    assert registered(registry, "fam-1") == (False, {})
    assert registry.checkMasterDriver("fam-1")


def test_forced_disconnect_master_skips_a_device_its_front_took_down(registry, active, port_driver, journal):
    drv = port_driver(active, 3)

    class Front:
        def disconnect(self):
            journal.append(("front.disconnect",))
            drv.disconnect()

    drv._connectediodd = Front()
    active._disconnectMaster(force=True)
    assert journal == [("front.disconnect",), ("port.disconnect", 3, None)]


def test_disconnect_master_unregisters_an_idle_master(registry, active):
    assert active._disconnectMaster() is None
    assert active._connected is False
    assert registered(registry, "fam-1") == (False, {})


def test_disconnect_master_called_by_the_registry_does_not_unregister_again(registry, active):
    active._disconnectMaster(removeDriverOrigin=True)
    assert active._connected is False
    assert registry.checkActiveMasterDriver("fam-1")


def test_failing_device_disconnect_leaves_the_master_connected(registry, active, port_driver):
    first = port_driver(active, 1)
    second = port_driver(active, 2)

    def broken(options=None, iodd=None):
        raise OSError("device gone")

    first.disconnect = broken
    with pytest.raises(OSError, match="device gone"):
        active._disconnectMaster(force=True)
    assert active._connected is True and second.connected()
    assert registry.checkActiveMasterDriver("fam-1")


def test_registry_refusal_comes_after_the_flag_is_cleared(zm, registry, active, monkeypatch):
    def refuse(address, force=False):
        raise zm.Kolbrand.DriverException("Cannot remove active master %s." % address)

    monkeypatch.setattr(registry, "removeActiveMasterDriver", refuse)
    with pytest.raises(zm.Kolbrand.DriverException, match="Cannot remove active master fam-1."):
        active._disconnectMaster()
    assert active._connected is False


def test_registry_removes_a_connected_master_through_its_disconnect(registry, family, port_driver, journal):
    master = family("fam-2", cls=family.journaled)
    master.connect()
    port_driver(master, 1)
    registry.removeActiveMasterDriver("fam-2", True)
    assert master._connected is False
    assert registered(registry, "fam-2") == (False, {})
    assert journal == [("port.disconnect", 1, None), ("_stopEventTimer",), ("isStreamingActive", None)]


def test_connect_stat_fetches_the_statistics_once(zm, master, global_stat, monkeypatch):
    asked = []
    real = global_stat.getMasterStatistics

    def counting(drv, addr=None):
        asked.append((drv, addr))
        return real(drv, addr)

    monkeypatch.setattr(global_stat, "getMasterStatistics", counting)
    master._connectStat(2.5)
    view = master.stat
    master._connectStat(2.5)
    assert asked == [(master, None)]
    assert master.stat is view
    assert view is global_stat.getMasterStatistics(master)


def test_connect_stat_adds_each_duration(master):
    added = []

    class Stat:
        class masterConnectDuration:
            @staticmethod
            def add(dt):
                added.append(dt)

    master.stat = Stat()
    master._connectStat(2.5)
    master._connectStat(1)
    assert added == [2.5, 1]


def test_connect_stat_releases_the_lock_when_the_statistics_fail(zm, master, monkeypatch):
    class Broken:
        def getMasterStatistics(self, drv, addr=None):
            raise LookupError("no store")

    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", Broken())
    with pytest.raises(LookupError):
        master._connectStat(1.0)
    assert not master._threadLock.locked()
    assert master.stat is None


def test_get_stat_is_the_cached_port_statistics(master, global_stat):
    assert master._getStat(3) is master._getStat(3)
    assert master._getStat(3) is not master._getStat(2)
    assert master._getStat(3) is global_stat.getDevStatistics(master, 3)


def test_a_thread_asking_again_for_its_own_master_lock_is_refused_naming_the_call(zm, family, global_stat):
    # An override of the user's, run under the driver's hold, asks for the
    # lock again: refused as the user's code that the driver runs there.
    class Reentrant(family.cls):
        def _stopEventTimer(self):
            self._connectStat(1.0)

    master = family("fam-2", cls=Reentrant)
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master._disconnectDefault(None)
    assert ("DriverException", info.value.args) == refusedUnderLock(zm.IoddMasterDriver._connectStat)
    assert not master._threadLock.locked()
    # The refusal leaves nothing behind: the lock can be taken again.
    master._connectStat(1.0)
    assert master.stat is not None


def test_another_master_lock_may_be_taken_while_one_is_held(family, global_stat):
    other = family("fam-3")

    class Nested(family.journaled):
        def _stopEventTimer(self):
            other._connectStat(1.0)

    master = family("fam-2", cls=Nested)
    master._disconnectDefault(None)
    assert other.stat is not None and master.stat is None
