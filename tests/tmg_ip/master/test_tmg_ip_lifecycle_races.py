"""A TMG-IP master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer. Code that
runs under the master's lock or its link lock (a log handler, a stream
tick's sample reading) and asks for a disconnect, a close or an event read
is refused, not held; callbacks of two masters that disconnect each other
wait for no timer that waits for them; a close whose removal of a master
fails still releases the socket. A disconnect, close or stream stop on a
thread that holds the master's lock or its link itself (`with lock:`) is
refused at once, naming it, before anything changes. Each gap is staged
through a hook on the master, so nothing depends on scheduling."""
import inspect
import threading

import pytest

from tarvix.standin import Velumet

from peers.races import (LIFECYCLE_STEPS, REFUSED, LineHook, Meanwhile, Outcome, OverlappingCloses, WatchedLock,
                         afterCommonDisconnectSteps, boundDriverWaits, closeFromACallbackDuringTheApplicationsClose,
                         errorOf, gapCalls, mutualDisconnectsFromCallbacks, outcomeHere, outcomeOnAnotherThread,
                         refusedHeldHere, refusedStep, refusedUnderLock, returningState, runningTimers,
                         stepFromAStreamTick, stepFromTheConnectsTimerStart, stepUnderTheMasterLockMeetingADisconnect,
                         watchMasterLocks)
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
    failed = [line for line in recorded.texts("warning") if "failed" in line]
    assert failed == [], failed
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


# --- a lock of the master held by the application itself -------------------------------------------

# The lock the application holds (`with lock:`): the master's link, which is
# its base driver's socket lock, or the master's own.
HELD_LOCKS = {
    "link lock": lambda master: master._commThreadLock,
    "master's lock": lambda master: master._threadLock,
}

# step: (what comes before it, what it does, its owner and member as the
# application calls it). The stream's stop waits for samples when it may.
HELD_STEPS = {
    "disconnect": lambda master: (None, master.disconnect, master, "disconnect"),
    "close": lambda master: (None, master.baseDrv.close, master.baseDrv, "close"),
    "stream stop": lambda master: (lambda: master.streamProcessDataStart(1, sampleTimeMs=100),
                                   lambda: master.streamProcessDataStop(1, 5), master, "streamProcessDataStop"),
}


def held_state(master, udp):
    """What a refused step must leave as it was: the base driver and its
    socket `udp`, the master's connection, its stream and its timers."""
    drv = master.baseDrv
    return (drv.isValid(), drv._udp is udp, udp.fileno() >= 0, master.connected(), master.isStreamingActive(),
            running_timers(master.address))


@pytest.mark.parametrize("held", list(HELD_LOCKS))
@pytest.mark.parametrize("step", list(HELD_STEPS))
def test_a_step_on_a_thread_that_holds_a_lock_of_the_master_itself_is_refused_at_once_and_changes_nothing(
        zm_module, ipMasters, connect, monkeypatch, pauses_here, step, held):
    # Before the base driver is made: a wait that would never end gives up
    # instead.
    boundDriverWaits(zm_module, monkeypatch)
    peer, = ipMasters(1)
    master = connect(peer, eventCheckPeriod=0.2)
    drv, udp = master.baseDrv, master.baseDrv._udp
    value = master.readProcessData(1, None)
    before, call, owner, name = HELD_STEPS[step](master)
    if before is not None:
        before()
    state = held_state(master, udp)
    # Only the step's own pauses count (requests pause between them).
    pauses_here.clear()
    with HELD_LOCKS[held](master):
        outcome = outcomeHere(call)
    assert errorOf(outcome) == refusedHeldHere(inspect.getattr_static(type(owner), name).__qualname__)
    # Refused before anything changed, and at once: no pause for samples
    # that the held lock keeps the stream from reading.
    assert held_state(master, udp) == state and pauses_here == []
    # Once the lock is let go, everything works: the disconnect ends a
    # stream still running.
    assert master.readProcessData(1, None) == value
    master.disconnect()
    drv.close()
    assert not drv.isValid() and drv._udp is None and running_timers(peer.ip) == []


def test_a_base_drivers_close_on_a_thread_that_holds_its_lock_without_masters_is_refused_and_changes_nothing(
        zm_module, ipMasters, base, monkeypatch):
    boundDriverWaits(zm_module, monkeypatch)
    peer, = ipMasters(1)
    drv = base()
    udp = drv._udp
    with drv._threadLock:
        outcome = outcomeHere(drv.close)
    assert errorOf(outcome) == refusedHeldHere(type(drv).close.__qualname__)
    assert drv.isValid() and drv._udp is udp and udp.fileno() >= 0
    # The socket still serves: a master connects through it, and the close
    # takes both.
    master = zm_module.TmgIpMasterDriver(drv, peer.ip, CONNECT_OPTIONS, True)
    assert master.getMasterInfo()["Vendor ID"] == peer.model.vendorId
    drv.close()
    assert not drv.isValid() and drv._udp is None and not master.connected()
