"""A TMG-IP master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer. The gap is
staged through a hook on the master, so nothing depends on scheduling."""
import pytest

from peers.races import afterCommonDisconnectSteps, gapCalls, runningTimers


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
