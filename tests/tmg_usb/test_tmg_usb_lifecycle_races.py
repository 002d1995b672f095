"""A TMG USB master driven from another thread while it is disconnected or
its base driver closed: calls that land inside start no timer, and a close
waits for a connect under way and then disconnects it. Code that runs under
the master's lock (a log handler, an overridable step of the reconnect, a
stream tick's sample reading) and asks for a disconnect, a close or an
event read is refused, not held. A disconnect closes no port under a read,
and a master made, or a device connected, while its base driver or master
goes away gets the family's error. Each gap is staged through a hook on the
master, so nothing depends on scheduling."""
import threading

import pytest

from tarvix.base import Kolbrand

from peers.races import (LIFECYCLE_STEPS, REFUSED, LineHook, Meanwhile, Outcome, OverlappingCloses, WatchedLock,
                         afterCommonDisconnectSteps, errorOf, gapCalls, outcomeHere, outcomeOnAnotherThread,
                         refusedStep, refusedUnderLock, returningState, runningTimers, stepFromAStreamTick,
                         stepFromTheConnectsTimerStart, stepUnderTheMasterLockMeetingADisconnect, watchMasterLocks)
from tmg_usb_doubles import fast_after, made_master, zm


GAP_CALLS = gapCalls(0)

ENDINGS = {
    "disconnect": lambda base, master: master.disconnect(),
    "close": lambda base, master: base.close(),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("name", list(GAP_CALLS))
def test_a_call_inside_a_disconnect_starts_no_timer(base, peers, name, ending):
    peer = peers()
    master = made_master(base, peer.device)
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
    master = made_master(base, peer.device, connect=False)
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
    fast_after(master, master.connect)
    closer = closing[0]
    closer.join(10)
    assert not closer.is_alive() and closing[1].error is None
    assert not master.connected() and master.handle is None
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
    assert runningTimers(peer.device) == []
    with pytest.raises(zm.Kolbrand.MasterNotConnectedException):
        fast_after(master, master.connect)


def test_a_close_from_inside_a_connect_that_another_close_waits_for_returns_at_once(base, peers, registry):
    peer = peers()
    master = made_master(base, peer.device, connect=False)
    life = vars(master)["_lifecycleLock"] = WatchedLock()
    vars(base)["_closeLock"] = WatchedLock()
    others, inner = [], []
    activate = master._activatePorts

    def hooked(*args, **kwargs):
        # The connect has identified the master; the application's close
        # starts on another thread and waits for this connect. Code inside
        # the connect (an override of this step) then asks for a close too.
        if not others:
            others.append(Meanwhile(life, base.close, "application's close"))
            inner.append(outcomeHere(returningState(base.close, lambda: others[0].thread in life.waiters)))
        return activate(*args, **kwargs)

    vars(master)["_activatePorts"] = hooked
    fast_after(master, master.connect)
    (other,), (mine,) = others, inner
    # It returned while the application's close still waited for the connect,
    # which then closed the driver.
    assert mine == Outcome(True, None) and not other.returned
    assert other.outcome().error is None
    assert not base.isValid() and not master.connected() and master.handle is None
    assert registry.getMasterDrivers() == [] and runningTimers(peer.device) == []


def test_two_closes_that_overlap_both_return_with_the_driver_closed_and_its_master_disconnected(base, peers, registry):
    peer = peers()
    master = made_master(base, peer.device)

    def state():
        return base.isValid(), master.connected(), master.handle

    overlap = OverlappingCloses(base, master)
    first = []
    watchdog = threading.Thread(target=lambda: first.append(outcomeHere(returningState(base.close, state))),
                                name="watchdog")
    watchdog.start()
    second = overlap.closeMeanwhile(returningState(base.close, state))
    watchdog.join(10)
    assert not watchdog.is_alive()
    # Each, when it returned, left the driver closed and its master disconnected.
    assert first == [Outcome((False, False, None), None)] and second == first[0]
    assert registry.getMasterDrivers() == [] and runningTimers(peer.device) == []


class WatchedPort:
    """The master's serial port, watched. Once `armed`, the first read sets
    `reading` and holds until `progressed` is set: by the close of the port,
    or by the master's watched lock when a thread has to wait for it. The
    read goes on then, and `closedInRead` says whether the port was closed
    while it was held."""

    def __init__(self, port, progressed):
        self._port = port
        self.progressed = progressed
        self.armed = False
        self.reading = threading.Event()
        self.closedInRead = False

    def read(self, count):
        if not self.armed or self.reading.is_set():
            return self._port.read(count)
        self.reading.set()
        assert self.progressed.wait(10), "neither closed nor waited for"
        return self._port.read(count)

    def close(self):
        self.closedInRead = self.closedInRead or (self.reading.is_set() and not self.progressed.is_set())
        self.progressed.set()
        self._port.close()

    def __getattr__(self, name):
        return getattr(self._port, name)


def test_a_disconnect_closes_no_port_under_a_read(base, peers):
    # A request that starts once the disconnect has stopped the master's
    # timers, and is inside its read when the disconnect comes to the port.
    peer = peers()
    master = made_master(base, peer.device, connect=False)
    fast_after(master, master.connect, check=True)
    lock = WatchedLock()
    vars(master).update(_threadLock=lock, _commThreadLock=lock)
    port = master.handle = WatchedPort(master.handle, lock.waited)
    outcomes = []
    reader = threading.Thread(target=lambda: outcomes.append(outcomeOnAnotherThread(master.getMasterInfo)))
    unregister = master._disconnectMaster

    def hooked(*args, **kwargs):
        if not kwargs.get("checkOnly"):
            port.armed = True
            reader.start()
            assert port.reading.wait(10), "the request never came to its read"
        return unregister(*args, **kwargs)

    vars(master)["_disconnectMaster"] = hooked
    master.disconnect()
    reader.join(10)

    assert not reader.is_alive() and not port.closedInRead
    (outcome,) = outcomes
    # The read in progress ends with its answer; the port closes after it.
    assert outcome.error is None and outcome.value["Product Name"] == master._masterInfo["Product Name"]
    assert master.handle is None and not port.is_open
    # A request after it finds no port.
    with pytest.raises(zm.Kolbrand.MasterNotConnectedException, match=r"^Master not connected\.$"):
        master.getPortMode(0)


def _closing_at(step, after=False):
    """Stage the base driver's close, run to its end on another thread, at
    the first call of `step` by the master under construction: before the
    step, or `after` it."""
    def stage(monkeypatch, base):
        real = getattr(zm.TmgUsbSerialMasterDriver, step)
        closes = []

        def close():
            if not closes:
                closes.append(outcomeOnAnotherThread(base.close))

        def hooked(self, *args, **kwargs):
            if not after:
                close()
            result = real(self, *args, **kwargs)
            if after:
                close()
            return result

        monkeypatch.setattr(zm.TmgUsbSerialMasterDriver, step, hooked)
        return closes
    return stage


CLOSE_POINTS = {
    "closed-before": lambda monkeypatch, base: [outcomeOnAnotherThread(base.close)],
    "closed-during-its-connect": _closing_at("_activatePorts"),
    "closed-before-its-registration": _closing_at("connect", after=True),
}


@pytest.mark.parametrize("point", list(CLOSE_POINTS))
def test_a_master_made_while_its_base_driver_closes_is_refused(base, peers, registry, monkeypatch, point):
    peer = peers()
    closes = CLOSE_POINTS[point](monkeypatch, base)
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^No driver registered for TMG-USB\.$"):
        made_master(base, peer.device)
    (close,) = closes
    assert close.error is None
    # Nothing of it runs or stays registered (nor open: the fixtures check).
    assert runningTimers(peer.device) == []
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []


def test_a_device_connect_whose_master_disconnects_under_it_is_refused(base, peers, registry, front):
    peer = peers()
    master = made_master(base, peer.device)
    dev = zm.TmgUsbSerial(master, 0, front)
    register = registry.addPort
    outcomes = []

    def hooked(*args, **kwargs):
        # The device has read its page 1; the master disconnects on another
        # thread before the device registers.
        if not outcomes:
            outcomes.append(outcomeOnAnotherThread(master.disconnect))
        return register(*args, **kwargs)

    vars(registry)["addPort"] = hooked
    with pytest.raises(zm.Kolbrand.MasterNotConnectedException, match=r"^Master not connected\.$"):
        dev.connect({"portMode": "OPERATE"}, front)
    (outcome,) = outcomes
    assert outcome.error is None
    assert not dev.connected() and registry.getActiveMasterAddresses() == []


# --- user code under the master's lock ----------------------------------------------------------


def watched_master(base, peer):
    """A master on the peer's port with watched locks, not connected yet."""
    master = made_master(base, peer.device, connect=False)
    watchMasterLocks(master)
    return master


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_under_the_master_lock_is_refused_not_waited_for(base, peers, front, step):
    peer = peers()
    master = watched_master(base, peer)
    fast_after(master, master.connect)
    step_outcome, disconnected, period = stepUnderTheMasterLockMeetingADisconnect(master, front, LIFECYCLE_STEPS[step])
    assert errorOf(step_outcome) == refusedStep(step, master)
    assert disconnected.error is None and period.error is None
    assert not master.connected() and master.handle is None and runningTimers(peer.device) == []
    # The refused close changed nothing: the master connects again.
    fast_after(master, master.connect)
    assert base.isValid() and master.connected()


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_the_connects_log_line_is_refused(base, peers, front, step):
    peer = peers()
    master = watched_master(base, peer)
    step_outcome, connected = stepFromTheConnectsTimerStart(master, front, LIFECYCLE_STEPS[step],
                                                            lambda: fast_after(master, master.connect))
    assert errorOf(step_outcome) == refusedStep(step, master) and connected.error is None
    assert base.isValid() and master.connected()
    assert runningTimers(peer.device) == ["EventTimer (TMG-USB: %s)" % peer.device]


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_the_reconnects_port_activation_is_refused(base, peers, step):
    peer = peers()
    master = watched_master(base, peer)
    fast_after(master, master.connect)
    outcomes = []
    activate = master._activatePorts

    def hooked(*args, **kwargs):
        # Called while the reconnect holds the master's lock.
        if not outcomes:
            outcomes.append(outcomeHere(lambda: LIFECYCLE_STEPS[step](master)))
        return activate(*args, **kwargs)

    vars(master)["_activatePorts"] = hooked
    reconnected = outcomeHere(lambda: fast_after(master, master.reconnect))
    (step_outcome,) = outcomes
    assert errorOf(step_outcome) == refusedStep(step, master) and reconnected.error is None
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
    fast_after(master, master.connect)
    outcome = stepFromAStreamTick(master, EVENT_READS[read], lambda: master.streamProcessDataStart(0, sampleTimeMs=10))
    # Code of the user's in the stream's tick, where the driver holds the link
    # lock, asks for it: refused naming its call.
    assert errorOf(outcome) == refusedUnderLock(getattr(type(master), read))
    assert master.isStreamingActive() is None and master.connected()


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_an_exchanges_log_line_is_refused(base, peers, front, step):
    peer = peers()
    master = watched_master(base, peer)
    fast_after(master, master.connect)
    # The dump of the read's request, written under the master's lock.
    read = bytes([8, 0, 2, 2, 0, 0x40, 0, 0])
    hook = front._logger = LineHook(front._logger, "TMG-USB %s: send %r" % (peer.device, read),
                                    lambda: LIFECYCLE_STEPS[step](master))
    assert bytes(master.read(0, 0x40, 0, None)) == b"\x01\x02\x03"
    assert hook.ran.is_set() and errorOf(hook.outcome) == refusedStep(step, master)
    assert base.isValid() and master.connected()


def fail_stop(*args, **kwargs):
    raise Kolbrand.DriverException("stream stop failed")


def test_a_close_whose_master_disconnect_fails_leaves_nothing_running(base, peers, registry):
    peer = peers()
    master = made_master(base, peer.device, dict(eventCheckPeriod=0.2))
    master.streamProcessDataStart(0, sampleTimeMs=100)
    vars(master)["streamProcessDataStop"] = fail_stop
    with pytest.raises(Kolbrand.DriverException, match="^stream stop failed$"):
        base.close()
    assert runningTimers(peer.device) == []
    assert master.handle is None and not master.connected()
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
