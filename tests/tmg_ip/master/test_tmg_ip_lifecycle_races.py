"""A TMG-IP master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer. The gap is
staged through a hook on the master, so nothing depends on scheduling."""
import threading

import pytest

from peers.races import outcomeOnAnotherThread


def running_timers(address):
    mark = ": %s" % address
    return sorted(t.name for t in threading.enumerate() if mark in t.name and t.is_alive())


GAP_CALLS = {
    "setEventCallback": lambda master: master.setEventCallback(None, lambda *event: None),
    "streamProcessDataStart": lambda master: master.streamProcessDataStart(1, sampleTimeMs=100),
}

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
    outcomes = []
    steps = master._disconnectDefault

    def hooked(ports, *args, **kwargs):
        # The event timer and any stream are stopped; the master not yet released.
        steps(ports, *args, **kwargs)
        if ports is None and not outcomes:
            outcomes.append(outcomeOnAnotherThread(lambda: GAP_CALLS[name](master)))

    vars(master)["_disconnectDefault"] = hooked
    ENDINGS[ending](master)

    (outcome,) = outcomes
    assert outcome.error is None or isinstance(outcome.error, zm_module.Kolbrand.MasterNotConnectedException)
    assert running_timers(peer.ip) == []
    assert (master._eventTimer, master._pdTimer) == (None, None)
