"""A TMG USB master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer, and a close
waits for a connect under way and then disconnects it. Each gap is staged
through a hook on the master, so nothing depends on scheduling."""
import threading

import pytest

from peers.races import WatchedLock, afterCommonDisconnectSteps, gapCalls, outcomeOnAnotherThread, runningTimers
from tmg_usb_doubles import FAST, zm


GAP_CALLS = gapCalls(0)

ENDINGS = {
    "disconnect": lambda base, master: master.disconnect(),
    "close": lambda base, master: base.close(),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("name", list(GAP_CALLS))
def test_a_call_inside_a_disconnect_starts_no_timer(base, peers, name, ending):
    peer = peers()
    master = zm.TmgUsbSerialMasterDriver(base, peer.device, dict(FAST), connect=True)
    assert runningTimers(peer.device) == ["EventTimer (TMG-USB: %s)" % peer.device]
    # Lands after the event timer and any stream are stopped, the port still
    # open.
    outcomes = afterCommonDisconnectSteps(master, GAP_CALLS[name])
    ENDINGS[ending](base, master)

    (outcome,) = outcomes
    assert outcome.error is None or isinstance(outcome.error, zm.Kolbrand.MasterNotConnectedException)
    assert runningTimers(peer.device) == []
    assert (master._eventTimer, master._pdTimer, master.handle) == (None, None, None)
    assert peer.model._streamPort is None


def test_a_close_waits_for_a_connect_under_way_and_then_disconnects_it(base, peers, registry):
    peer = peers()
    master = zm.TmgUsbSerialMasterDriver(base, peer.device, dict(FAST))
    lock = vars(master)["_lifecycleLock"] = WatchedLock()
    closing = []
    activate = master._activatePorts

    def hooked(*args, **kwargs):
        # The connect has identified the master; a close starts on another
        # thread and has to wait for this connect.
        closer = threading.Thread(target=lambda: closing.append(outcomeOnAnotherThread(base.close)))
        closer.start()
        closing.append(closer)
        assert lock.waited.wait(10), "the close did not wait for the connect"
        return activate(*args, **kwargs)

    vars(master)["_activatePorts"] = hooked
    master.connect(FAST)
    closer = closing[0]
    closer.join(10)
    assert not closer.is_alive() and closing[1].error is None
    assert not master.connected() and master.handle is None
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
    assert runningTimers(peer.device) == []
    with pytest.raises(zm.Kolbrand.MasterNotConnectedException):
        master.connect(FAST)
