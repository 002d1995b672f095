"""A TMG USB master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer, and a close
waits for a connect under way and then disconnects it. Code that runs under
the master's lock (a log handler, an overridable step of the reconnect, a
stream tick's sample reading) and asks for a disconnect, a close or an
event read is refused, not held. Each gap is staged through a hook on the
master, so nothing depends on scheduling."""
import threading

import pytest

from peers.races import (LIFECYCLE_STEPS, REFUSED, WatchedLock, afterCommonDisconnectSteps, errorOf, gapCalls,
                         outcomeHere, outcomeOnAnotherThread, runningTimers, stepFromAStreamTick,
                         stepFromTheConnectsTimerStart, stepUnderTheMasterLockMeetingADisconnect, watchMasterLocks)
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


# --- user code under the master's lock ----------------------------------------------------------


def watched_master(base, peer):
    """A master on the peer's port with watched locks, not connected yet."""
    master = zm.TmgUsbSerialMasterDriver(base, peer.device, dict(FAST))
    watchMasterLocks(master)
    return master


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_under_the_master_lock_is_refused_not_waited_for(base, peers, front, step):
    peer = peers()
    master = watched_master(base, peer)
    master.connect(FAST)
    step_outcome, disconnected, period = stepUnderTheMasterLockMeetingADisconnect(master, front, LIFECYCLE_STEPS[step])
    assert errorOf(step_outcome) == REFUSED
    assert disconnected.error is None and period.error is None
    assert not master.connected() and master.handle is None and runningTimers(peer.device) == []
    # The refused close changed nothing: the master connects again.
    master.connect(FAST)
    assert base.isValid() and master.connected()


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_the_connects_log_line_is_refused(base, peers, front, step):
    peer = peers()
    master = watched_master(base, peer)
    step_outcome, connected = stepFromTheConnectsTimerStart(master, front, LIFECYCLE_STEPS[step],
                                                            lambda: master.connect(FAST))
    assert errorOf(step_outcome) == REFUSED and connected.error is None
    assert base.isValid() and master.connected()
    assert runningTimers(peer.device) == ["EventTimer (TMG-USB: %s)" % peer.device]


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_the_reconnects_port_activation_is_refused(base, peers, step):
    peer = peers()
    master = watched_master(base, peer)
    master.connect(FAST)
    outcomes = []
    activate = master._activatePorts

    def hooked(*args, **kwargs):
        # Called while the reconnect holds the master's lock.
        if not outcomes:
            outcomes.append(outcomeHere(lambda: LIFECYCLE_STEPS[step](master)))
        return activate(*args, **kwargs)

    vars(master)["_activatePorts"] = hooked
    reconnected = outcomeHere(lambda: master.reconnect(FAST))
    (step_outcome,) = outcomes
    assert errorOf(step_outcome) == REFUSED and reconnected.error is None
    assert base.isValid() and master.connected() and master.handle.port == peer.device
    assert runningTimers(peer.device) == ["EventTimer (TMG-USB: %s)" % peer.device]


EVENT_READS = {
    "readEvent": lambda master: master.readEvent(),
    "getStatusEventAvailable": lambda master: master.getStatusEventAvailable(),
}


@pytest.mark.parametrize("read", list(EVENT_READS))
def test_an_event_read_asked_under_the_link_lock_is_refused(base, peers, read):
    peer = peers()
    master = watched_master(base, peer)
    master.connect(FAST)
    outcome = stepFromAStreamTick(master, EVENT_READS[read], lambda: master.streamProcessDataStart(0, sampleTimeMs=10))
    assert errorOf(outcome) == REFUSED
    assert master.isStreamingActive() is None and master.connected()
