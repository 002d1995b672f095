"""A TMG-IP master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer. The gap is
staged through a hook on the master, so nothing depends on scheduling."""
import pytest

from peers.races import afterCommonDisconnectSteps, gapCalls, outcomeOnAnotherThread, runningTimers


def running_timers(address):
    return runningTimers(": %s" % address)


GAP_CALLS = {name: call for name, call in gapCalls(1, sampleTimeMs=100).items() if name != "eventCheckPeriod"}

ENDINGS = {
    "disconnect": lambda master: master.disconnect(),
    "close": lambda master: master.baseDrv.close(),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("name", list(GAP_CALLS))
def test_a_call_inside_a_disconnect_starts_no_timer(zm_module, ipMasters, connect, name, ending):
    peer, = ipMasters(1)
    master = connect(peer, eventCheckPeriod=0.2)
    assert running_timers(peer.ip) == ["EventTimer (TMG-IP: %s)" % peer.ip]
    # Lands after the event timer and any stream are stopped, the master not
    # yet released.
    outcomes = afterCommonDisconnectSteps(master, GAP_CALLS[name])
    ENDINGS[ending](master)

    (outcome,) = outcomes
    assert outcome.error is None or isinstance(outcome.error, zm_module.Kolbrand.MasterNotConnectedException)
    assert running_timers(peer.ip) == []
    assert (master._eventTimer, master._pdTimer) == (None, None)


def test_a_close_whose_master_removal_fails_still_releases_the_socket(zm_module, ipMasters, connect, registry,
                                                                       front, net):
    peer, = ipMasters(1)
    master = connect(peer)
    device = zm_module.TmgIp(master, 1, front)
    device.connect()
    drv = master.baseDrv
    lookup = registry._getPort

    def hooked(address, port):
        # The forced removal has listed the master's ports; another thread
        # disconnects the device before the removal reaches it.
        if not hooked.raced:
            hooked.raced = True
            assert outcomeOnAnotherThread(device.disconnect).error is None
        return lookup(address, port)

    hooked.raced = False
    vars(registry)["_getPort"] = hooked
    with pytest.raises(zm_module.Kolbrand.DriverException, match=r"^Cannot access port for inactive %s\.$" % peer.ip):
        drv.close()

    assert hooked.raced and drv._udp is None and not drv._active
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
    assert running_timers(peer.ip) == []
    # Port 2000 is free again: the next base driver binds it.
    options = dict(net.options, timeout=0.2)
    zm_module.TmgIpBaseDriver(options=options).close()
