"""A TMG-IP master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer. Code that
runs under the master's lock or its link lock (a log handler, a stream
tick's sample reading) and asks for a disconnect, a close or an event read
is refused, not held; callbacks of two masters that disconnect each other
wait for no timer that waits for them; a close whose removal of a master
fails still releases the socket. Each gap is staged through a hook on the
master, so nothing depends on scheduling."""
import threading

import pytest

from tarvix.standin import Velumet

from peers.races import (LIFECYCLE_STEPS, REFUSED, LineHook, Meanwhile, Outcome, OverlappingCloses, WatchedLock,
                         afterCommonDisconnectSteps, closeFromACallbackDuringTheApplicationsClose, errorOf, gapCalls,
                         mutualDisconnectsFromCallbacks, outcomeHere, outcomeOnAnotherThread, refusedStep,
                         refusedUnderLock, returningState, runningTimers, stepFromAStreamTick,
                         stepFromTheConnectsTimerStart, stepUnderTheMasterLockMeetingADisconnect, watchMasterLocks)
from peers.tmg_master import event_telegram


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


# --- closes that overlap --------------------------------------------------------------------------


def close_on_a_watchdog_thread(master, front):
    """The first close, from a watchdog thread: -> a wait for its Outcome."""
    outcomes = []
    watchdog = threading.Thread(target=lambda: outcomes.append(outcomeHere(master.baseDrv.close)), name="watchdog")
    watchdog.start()

    def outcome(bound=10):
        watchdog.join(bound)
        assert not watchdog.is_alive(), "the watchdog's close did not end"
        return outcomes[0]
    return outcome


def close_from_a_log_handler_on_the_event_timer(master, front):
    """The first close, from a log handler on the line the master's event
    timer writes as it ticks: -> a wait for its Outcome."""
    timer = master._eventTimer
    hook = front._logger = LineHook(front._logger, "Event callback triggered: %s" % master.address,
                                    master.baseDrv.close)

    def outcome(bound=10):
        assert hook.ran.is_set(), "no tick of the event timer logged"
        timer.join(bound)
        assert not timer.is_alive(), "the event timer did not end after its close"
        return hook.outcome
    return outcome


FIRST_CLOSES = {
    "watchdog thread": close_on_a_watchdog_thread,
    "log handler on the event timer": close_from_a_log_handler_on_the_event_timer,
}


@pytest.mark.parametrize("first", list(FIRST_CLOSES))
def test_two_closes_that_overlap_with_the_master_gone_both_return_with_the_driver_closed(ipMasters, connect, front,
                                                                                         registry, first):
    peer, = ipMasters(1)
    master = connect(peer, eventCheckPeriod=0.2)
    drv = master.baseDrv
    recorded = front._logger
    # The master is gone: its release telegram waits out its time-out.
    peer.dropFirst = 1000
    drv._sendRetries = 1
    overlap = OverlappingCloses(drv, master)
    firstOutcome = FIRST_CLOSES[first](master, front)
    second = overlap.closeMeanwhile(drv.close)

    assert (errorOf(firstOutcome()), errorOf(second)) == (None, None)
    assert not drv._active and drv._udp is None and not master.connected()
    assert registry.getMasterDrivers() == [] and not registry.checkBaseDriverActive(type(drv))
    assert [line for line in recorded.texts("warning") if "failed" in line] == []
    assert running_timers(peer.ip) == []


def test_of_two_closes_the_second_returns_only_once_the_socket_is_closed(ipMasters, connect, front, registry):
    peer, = ipMasters(1)
    master = connect(peer)
    drv = master.baseDrv
    socket = drv._udp
    lock = vars(drv)["_closeLock"] = WatchedLock()
    seconds = []
    # The first close has let go of the socket and is about to close it when
    # the second starts.
    hook = front._logger = LineHook(front._logger, "TMG-IP: Closing UDP socket", lambda: seconds.append(
        Meanwhile(lock, returningState(drv.close, socket.fileno), "second close")))
    drv.close()
    assert hook.ran.is_set() and hook.outcome.error is None
    (second,) = seconds
    assert not second.returned
    assert second.outcome() == Outcome(-1, None)
    assert not drv._active and drv._udp is None and registry.getMasterDrivers() == []


def test_a_close_from_an_event_callback_during_the_applications_close_waits_for_it_and_is_not_waited_for(
        ipMasters, connect, registry):
    peer, = ipMasters(1)
    master = connect(peer, eventCheckPeriod=0.2)
    drv = master.baseDrv
    # Events are filed by the test, never polled for.
    drv.minEventcheckTime = 1e9

    def trigger(master):
        master.baseDrv._processEvent(event_telegram(1, 0x1234), master.address)

    application, callback, givenUp = closeFromACallbackDuringTheApplicationsClose(
        drv, master, Velumet(), trigger, lambda: (drv.isValid(), master.connected(), drv._udp))
    assert application == callback == Outcome((False, False, None), None)
    assert givenUp == []
    assert registry.getMasterDrivers() == [] and running_timers(peer.ip) == []


# --- user code under the master's lock, callbacks -----------------------------------------------

CONNECT_OPTIONS = {"activatePorts": "off"}


def watch_link(master):
    """A watched lock in place of the base driver's, the link lock of its
    masters."""
    link = WatchedLock(reentrant=False)
    vars(master.baseDrv)["_threadLock"] = link
    vars(master)["_commThreadLock"] = link


def watched_master(connect, peer):
    """A master with watched locks, not connected yet."""
    master = connect(peer, connect=False, eventCheckPeriod=0.2)
    watchMasterLocks(master)
    return master


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_under_the_master_lock_is_refused_not_waited_for(ipMasters, connect, front, step):
    peer, = ipMasters(1)
    master = watched_master(connect, peer)
    master.connect(CONNECT_OPTIONS)
    step_outcome, disconnected, period = stepUnderTheMasterLockMeetingADisconnect(master, front, LIFECYCLE_STEPS[step])
    assert errorOf(step_outcome) == refusedStep(step, master)
    assert disconnected.error is None and period.error is None
    assert not master.connected() and running_timers(peer.ip) == []
    # The refused close changed nothing: the master connects again.
    master.connect(CONNECT_OPTIONS)
    assert master.baseDrv.isValid() and master.connected()


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_the_connects_log_line_is_refused(ipMasters, connect, front, step):
    peer, = ipMasters(1)
    master = watched_master(connect, peer)
    step_outcome, connected = stepFromTheConnectsTimerStart(master, front, LIFECYCLE_STEPS[step],
                                                            lambda: master.connect(CONNECT_OPTIONS))
    assert errorOf(step_outcome) == refusedStep(step, master) and connected.error is None
    assert master.baseDrv.isValid() and master.connected()
    assert running_timers(peer.ip) == ["EventTimer (TMG-IP: %s)" % peer.ip]


EVENT_READS = {
    "readEvent": lambda master: master.readEvent(),
    "getStatusEventAvailable": lambda master: master.getStatusEventAvailable(),
}


@pytest.mark.parametrize("read", list(EVENT_READS))
def test_an_event_read_asked_under_the_link_lock_is_refused(ipMasters, connect, read):
    peer, = ipMasters(1)
    master = watched_master(connect, peer)
    watch_link(master)
    master.connect(CONNECT_OPTIONS)
    outcome = stepFromAStreamTick(master, EVENT_READS[read], lambda: master.streamProcessDataStart(1, sampleTimeMs=100))
    # Code of the user's in the stream's tick, where the driver holds the link
    # lock, asks for it: refused naming its call.
    assert errorOf(outcome) == refusedUnderLock(getattr(type(master), read))
    assert master.isStreamingActive() is None and master.connected()


def test_callbacks_of_two_masters_that_disconnect_each_other_wait_for_no_timer_that_waits_for_them(ipMasters, connect):
    peers = ipMasters(2)
    a, b = (connect(peer, eventCheckPeriod=0.2) for peer in peers)
    # Events are filed by the test, never polled for.
    a.baseDrv.minEventcheckTime = 1e9

    def trigger(master):
        master.baseDrv._processEvent(event_telegram(1, 0x1234), master.address)

    outcomes, givenUp = mutualDisconnectsFromCallbacks(a, b, Velumet(), trigger)
    assert [outcome.error for outcome in outcomes] == [None, None]
    assert givenUp == []
    assert not a.connected() and not b.connected()
    assert running_timers(peers[0].ip) == [] and running_timers(peers[1].ip) == []


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_an_exchanges_log_line_is_refused(ipMasters, connect, front, step):
    peer, = ipMasters(1)
    master = watched_master(connect, peer)
    watch_link(master)
    master.connect(CONNECT_OPTIONS)
    # The dump of a request to the master, written under the socket lock.
    hook = front._logger = LineHook(front._logger, "TMG-IP %s: send b'\\x05\\x00\\x02g\\x00'" % peer.ip,
                                    lambda: LIFECYCLE_STEPS[step](master))
    assert master.getMasterInfo()["Vendor ID"] == peer.model.vendorId
    assert hook.ran.is_set() and errorOf(hook.outcome) == refusedStep(step, master)
    assert master.baseDrv.isValid() and master.connected()
