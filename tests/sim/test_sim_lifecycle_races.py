"""A simulated master driven from several threads: calls that land inside a
disconnect or close start no timer, a stream's stop returns that stream's
table whatever starts after it, and a close always closes, whatever connect
races it. Code that runs under the master's lock (a log handler) and asks
for a disconnect or close is refused, not held, and so is such a step on a
thread that holds the master's lock itself, which leaves the master to
connect again; callbacks that disconnect masters wait for no timer that
waits for them; a close that fails leaves a master that can be used and
closed again. Each gap is staged through a hook on the master (the drivers
call their own steps through the object), so nothing depends on
scheduling."""
import inspect
import threading
import types

import pytest

from peers.races import (LIFECYCLE_STEPS, Outcome, OverlappingCloses, WatchedLock, afterCommonDisconnectSteps,
                         boundDriverWaits, refusedHeldHere,
                         closeFromACallbackDuringTheApplicationsClose, errorOf, gapCalls, joinsGivenUp,
                         mutualDisconnectsFromCallbacks, outcomeHere, outcomeOnAnotherThread, refusedStep,
                         refusedUnderLock, runningTimers, stepFromTheConnectsTimerStart,
                         stepUnderTheMasterLockMeetingADisconnect, watchMasterLocks)


def running_timers(address="sim"):
    """The names of the timer threads of the master still running."""
    return runningTimers("(Sim: %s" % address)


GAP_CALLS = gapCalls(1, sampleTimeMs=20)

ENDINGS = {
    "disconnect": lambda drv, master: master.disconnect(),
    "close": lambda drv, master: drv.close(),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("name", list(GAP_CALLS))
def test_a_call_inside_a_disconnect_starts_no_timer(zm, sim, name, ending):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    assert running_timers() == ["EventTimer (Sim: sim)"]
    outcomes = afterCommonDisconnectSteps(master, GAP_CALLS[name])

    ENDINGS[ending](drv, master)

    (outcome,) = outcomes
    # Stored (a callback, a period) or refused as not connected; never a timer.
    assert outcome.error is None or isinstance(outcome.error, zm.Kolbrand.MasterNotConnectedException)
    assert running_timers() == []
    assert (master._eventTimer, master._pdTimer, master._pdStreamTimer) == (None, None, None)
    assert not master.connected()


def test_a_stream_started_while_a_close_takes_the_devices_off_is_refused(zm, sim, make_front):
    # The close takes the master's devices off before it disconnects the
    # master: a stream started in between would sample an emptied port.
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    sensor = make_front().createDevice(master, 1)
    sensor.connect()
    sensor.setReadProcessData([b"\x01\x01"])
    outcomes = []
    remove = master.removeSimDevice

    def hooked(*args, **kwargs):
        result = remove(*args, **kwargs)
        if not outcomes:
            outcomes.append(outcomeOnAnotherThread(lambda: master.streamProcessDataStart(1, sampleTimeMs=10)))
        return result

    vars(master)["removeSimDevice"] = hooked
    drv.close()
    (outcome,) = outcomes
    assert isinstance(outcome.error, zm.Kolbrand.MasterNotConnectedException)
    assert master.isStreamingActive() is None and master._pdTable is None
    assert running_timers() == []


def test_a_stop_returns_the_table_of_the_stream_it_stopped(zm, connected, make_front, wait_for):
    master = connected
    for port in (1, 2):
        sensor = make_front().createDevice(master, port)
        sensor.connect()
        sensor.setReadProcessData([(port * 100).to_bytes(2, "big")])
    master.streamProcessDataStart(1, sampleTimeMs=10)
    first = master._pdTable
    assert wait_for(lambda: len(first.rows) >= 2)
    # Once the stop has ended the stream, a stream of port 2 starts on
    # another thread before the stop returns.
    timer, stopping = master._pdTimer, threading.current_thread()
    alive, started = timer.is_alive, []

    def is_alive():
        if threading.current_thread() is stopping and not started:
            started.append(outcomeOnAnotherThread(lambda: master.streamProcessDataStart(2, sampleTimeMs=10)))
        return alive()

    vars(timer)["is_alive"] = is_alive
    try:
        table = master.streamProcessDataStop(1)
    finally:
        del vars(timer)["is_alive"]
    assert started[0].error is None and master.isStreamingActive(2)
    assert table is first
    assert len(table.rows) >= 2 and {bytes(row[1]) for row in table.rows} == {(100).to_bytes(2, "big")}
    second = master.streamProcessDataStop(2)
    assert second is not first and {bytes(row[1]) for row in second.rows} <= {(200).to_bytes(2, "big")}


def test_a_connect_inside_a_close_is_refused_and_the_close_completes(zm, sim, registry):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    outcomes = []
    unplug = master.unplug

    def hooked(force=False):
        # The close has disconnected the master and is about to unplug it.
        outcomes.append(outcomeOnAnotherThread(master.connect))
        return unplug(force)

    vars(master)["unplug"] = hooked
    drv.close()
    assert isinstance(outcomes[0].error, zm.Kolbrand.MasterNotConnectedException)
    assert not master.connected() and not master.pluggedin()
    assert not drv.isValid() and registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
    assert running_timers() == []


def held_at_the_connects_start(zm, monkeypatch, hold):
    """Run `hold()` on the next connect's thread at the connect's start (it
    notes its start time), before the master counts as connected."""
    real = zm.time
    armed = []

    def time():
        if armed and armed[0] is threading.current_thread():
            armed.clear()
            hold()
        return real.time()

    fake = types.SimpleNamespace(**{name: getattr(real, name) for name in dir(real) if not name.startswith("__")})
    fake.time = time
    monkeypatch.setattr(zm, "time", fake)
    return lambda: armed.append(threading.current_thread())


def test_a_close_waits_for_a_connect_under_way_and_then_disconnects_it(zm, sim, registry, monkeypatch):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    lock = vars(master)["_lifecycleLock"] = WatchedLock()
    closing = []
    closer = threading.Thread(target=lambda: closing.append(outcomeHere(drv.close)), name="closing")

    def hold():
        # The connect has begun and does not count as connected yet: the
        # close starts on another thread and has to wait for this connect.
        closer.start()
        assert lock.awaitWaiter(closer), "the close did not wait for the connect"

    held_at_the_connects_start(zm, monkeypatch, hold)()
    master.connect()
    closer.join(10)
    assert not closer.is_alive()
    assert closing[0].error is None
    assert not master.connected() and not master.pluggedin() and not drv.isValid()
    assert registry.getActiveMasterAddresses() == [] and running_timers() == []


def test_two_closes_that_overlap_both_return_with_the_driver_closed(zm, sim, registry):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    overlap = OverlappingCloses(drv, master)
    first = []
    watchdog = threading.Thread(target=lambda: first.append(outcomeHere(drv.close)), name="watchdog")
    watchdog.start()
    second = overlap.closeMeanwhile(drv.close)
    watchdog.join(10)

    assert not watchdog.is_alive() and (errorOf(first[0]), errorOf(second)) == (None, None)
    assert not drv.isValid() and not master.connected() and not master.pluggedin()
    assert registry.getMasterDrivers() == [] and running_timers() == []


# --- user code under the master's lock, callbacks, failed closes ----------------------------------


def trigger_event(zm):
    z = zm.Zentrope
    return lambda master: master.triggerEvent(1, 0x4000, z.EventType.WARNING, z.EventMode.SINGLE_SHOT,
                                              z.EventSource.DEVICE)


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_under_the_master_lock_is_refused_not_waited_for(zm, sim, front, step):
    # A log handler runs while the period's setting holds the master's lock;
    # another thread's disconnect holds the lifecycle lock and waits for it.
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    watchMasterLocks(master)
    master.connect()
    step_outcome, disconnected, period = stepUnderTheMasterLockMeetingADisconnect(master, front, LIFECYCLE_STEPS[step])
    assert errorOf(step_outcome) == refusedStep(step, master)
    assert disconnected.error is None and period.error is None
    assert not master.connected() and running_timers() == []
    # The refused close changed nothing: the master connects again.
    master.connect()
    assert drv.isValid() and master.connected() and running_timers() == ["EventTimer (Sim: sim)"]


@pytest.mark.parametrize("step", list(LIFECYCLE_STEPS))
def test_a_lifecycle_step_asked_from_the_connects_log_line_is_refused(zm, sim, front, step):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    watchMasterLocks(master)
    step_outcome, connected = stepFromTheConnectsTimerStart(master, front, LIFECYCLE_STEPS[step], master.connect)
    assert errorOf(step_outcome) == refusedStep(step, master) and connected.error is None
    assert drv.isValid() and master.connected() and running_timers() == ["EventTimer (Sim: sim)"]
    master.disconnect()
    master.connect()
    assert master.connected()


def streaming(master, make_front):
    sensor = make_front().createDevice(master, 1)
    sensor.connect()
    master.streamProcessDataStart(1, None, 10, True, iodd=sensor.iodd)


# step: (what it does, its owner and name as the application calls it, what
# comes before it)
HELD_STEPS = {
    "connect": lambda drv, master: (master.connect, master, "connect", lambda make_front: master.disconnect()),
    "disconnect": lambda drv, master: (master.disconnect, master, "disconnect", None),
    "close": lambda drv, master: (drv.close, drv, "close", None),
    "stream stop": lambda drv, master: (master.streamProcessDataStop, master, "streamProcessDataStop",
                                        lambda make_front: streaming(master, make_front)),
}


@pytest.mark.parametrize("step", list(HELD_STEPS))
def test_a_step_on_a_thread_that_holds_the_masters_lock_itself_is_refused_and_changes_nothing(zm, sim, make_front,
                                                                                              monkeypatch, step):
    # Made after this: a wait that would never end gives up instead.
    boundDriverWaits(zm, monkeypatch)
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    call, owner, name, before = HELD_STEPS[step](drv, master)
    if before is not None:
        before(make_front)
    state = (drv.isValid(), master.connected(), master.isStreamingActive(), running_timers())
    with master._threadLock:
        outcome = outcomeHere(call)
    assert errorOf(outcome) == refusedHeldHere(inspect.getattr_static(type(owner), name).__qualname__)
    assert (drv.isValid(), master.connected(), master.isStreamingActive(), running_timers()) == state
    # Once the lock is let go, the step runs.
    call()


def test_a_masters_removal_asked_under_its_lock_is_refused_and_leaves_it_usable(zm, sim, front, registry):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    watchMasterLocks(master)
    removal, connected = stepFromTheConnectsTimerStart(
        master, front, lambda master: drv.removeSimMasterDriver(master.address, True), master.connect)
    assert errorOf(removal) == refusedUnderLock(type(drv).removeSimMasterDriver) and connected.error is None
    assert drv.getSimMasterDrivers("sim") is master and master.connected()
    # Not closed by the refused removal: it connects again, and a later
    # removal takes it.
    master.disconnect()
    master.connect()
    assert master.connected() and running_timers() == ["EventTimer (Sim: sim)"]
    drv.removeSimMasterDriver("sim", True)
    assert not master.connected() and running_timers() == [] and registry.getMasterDrivers() == []


# The ways the application takes a master away: (what it does, its owner and
# name as the application calls it).
REMOVALS = {
    "removal": lambda drv, master: (lambda: drv.removeSimMasterDriver(master.address, True), drv,
                                    "removeSimMasterDriver"),
    "close": lambda drv, master: (drv.close, drv, "close"),
    "disconnect": lambda drv, master: (master.disconnect, master, "disconnect"),
}


@pytest.mark.parametrize("connected", [True, False], ids=["connected", "idle"])
@pytest.mark.parametrize("removal", list(REMOVALS))
def test_a_masters_removal_on_a_thread_that_holds_its_lock_itself_is_refused_and_leaves_it_to_connect(
        zm, sim, registry, monkeypatch, removal, connected):
    boundDriverWaits(zm, monkeypatch)
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    if connected:
        master.connect()
    call, owner, name = REMOVALS[removal](drv, master)
    with master._threadLock:
        outcome = outcomeHere(call)
    assert errorOf(outcome) == refusedHeldHere(inspect.getattr_static(type(owner), name).__qualname__)
    assert drv.isValid() and drv.getSimMasterDrivers("sim") is master and master.connected() is connected
    # Not closed by the refused removal: once the lock is let go it connects
    # (again), and the removal takes it then.
    if connected:
        master.disconnect()
    master.connect()
    assert master.connected() and running_timers() == ["EventTimer (Sim: sim)"]
    call()
    assert not master.connected() and running_timers() == []


def test_callbacks_of_two_masters_that_disconnect_each_other_wait_for_no_timer_that_waits_for_them(zm, sim, front):
    drv = sim({"eventCheckPeriod": 0.1})
    a = drv.getSimMasterDrivers("sim")
    b = drv.createSimMasterDriver("b", 4, "TMG", {"eventCheckPeriod": 0.1})
    for master in (a, b):
        master.connect()
    outcomes, givenUp = mutualDisconnectsFromCallbacks(a, b, front, trigger_event(zm))
    assert [outcome.error for outcome in outcomes] == [None, None]
    assert givenUp == []
    assert not a.connected() and not b.connected()
    assert running_timers("sim") == [] and running_timers("b") == []


def test_a_close_does_not_wait_for_a_tick_whose_callback_waits_for_the_close(zm, sim, front, registry):
    drv = sim({"eventCheckPeriod": 0.1})
    master = drv.getSimMasterDrivers("sim")
    lock = vars(master)["_lifecycleLock"] = WatchedLock()
    master.connect()
    begun, go, disconnects = threading.Event(), threading.Event(), []

    def callback(*event):
        begun.set()
        go.wait(10)
        disconnects.append(outcomeHere(master.disconnect))

    master.setEventCallback(None, callback, front)
    tick = master._eventTimer
    givenUp = joinsGivenUp([tick])
    trigger_event(zm)(master)
    assert begun.wait(10), "the callback was not called"
    steps = master._disconnectDefault

    def hooked(ports, *args, **kwargs):
        # The close's disconnect has stopped the timer: the callback now asks
        # for a disconnect of its own, which waits for the close.
        steps(ports, *args, **kwargs)
        if ports is None and not go.is_set():
            go.set()
            assert lock.awaitWaiter(tick), "the callback's disconnect did not wait for the close"

    vars(master)["_disconnectDefault"] = hooked
    drv.close()
    tick.join(10)
    assert givenUp == [] and not tick.is_alive()
    # The close had disconnected the master by then.
    (disconnected,) = disconnects
    assert isinstance(disconnected.error, zm.Kolbrand.DriverException)
    assert not drv.isValid() and registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []


def test_a_close_from_an_event_callback_during_the_applications_close_waits_for_it_and_is_not_waited_for(
        zm, sim, front, registry):
    drv = sim({"eventCheckPeriod": 0.1})
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    application, callback, givenUp = closeFromACallbackDuringTheApplicationsClose(
        drv, master, front, trigger_event(zm), lambda: (drv.isValid(), master.connected()))
    assert application == callback == Outcome((False, False), None)
    assert givenUp == []
    assert registry.getMasterDrivers() == [] and running_timers() == []


class Injected(Exception):
    pass


def failing_once(master, name, when=lambda *args, **kwargs: True):
    """Make the master's step `name` raise Injected the first time `when`
    holds for its arguments."""
    step = getattr(master, name)

    def hooked(*args, **kwargs):
        if when(*args, **kwargs):
            del vars(master)[name]
            raise Injected(name)
        return step(*args, **kwargs)

    vars(master)[name] = hooked


# Where a close fails: taking the devices off, disconnecting the master once
# its timers are stopped, unplugging it.
CLOSE_FAILURES = {
    "removeSimDevice": lambda master: failing_once(master, "removeSimDevice"),
    "_disconnectMaster": lambda master: failing_once(master, "_disconnectMaster",
                                                     lambda *args, **kwargs: not kwargs.get("checkOnly")),
    "unplug": lambda master: failing_once(master, "unplug"),
}


@pytest.mark.parametrize("where", list(CLOSE_FAILURES))
def test_a_close_that_fails_leaves_a_usable_master_that_a_later_close_closes(zm, sim, make_front, registry, where):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect()
    sensor = make_front().createDevice(master, 1)
    sensor.connect()
    CLOSE_FAILURES[where](master)
    with pytest.raises(Injected):
        drv.close()
    # The steps after the failing one were not made: the master is still the
    # base driver's, not closed, and checks its events while connected.
    assert drv.isValid() and drv.getSimMasterDrivers("sim") is master
    assert running_timers() == (["EventTimer (Sim: sim)"] if master.connected() else [])
    if master.connected():
        master.disconnect(force=True)
    master.connect()
    assert master.connected() and running_timers() == ["EventTimer (Sim: sim)"]
    drv.close()
    assert not drv.isValid() and not master.connected() and running_timers() == []
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []


# --- all of it at once -----------------------------------------------------------------------


ROUNDS = 20
CLOSE_ROUND = 14

# What each call may meet from the other threads' calls, as (class name,
# text); any other error is a fault.
REFUSALS = {
    "connect": {
        ("DriverException", 'Master "sim" already connected.'),  # its own earlier round connected it
        ("MasterNotConnectedException", "Master not connected."),  # closed
    },
    "disconnect": {("DriverException", 'Master "sim" already disconnected.')},
    "setEventCallback": set(),
    "eventCheckPeriod": set(),
    "streamProcessDataStart": {
        ("MasterNotConnectedException", "Master not connected."),  # inside a disconnect, or closed
        ("NotConnectedException", "not connected"),  # disconnected
        ("VelumetException", "Process data streaming already running"),  # the other port streams
    },
    "streamProcessDataStop": {
        ("VelumetException", "Process data streaming not started. Please start first."),
        # No sample within the stop's bound: its port's device was
        # disconnected with the master, or the machine is busy.
        ("VelumetException", "No stream data found"),
    },
    "sensor connect": {
        ("MasterNotConnectedException", "Master not connected."),  # disconnected or closed under it
        ("SimNotPluggedinException", "Simulation device or master not plugged in"),  # taken off by the close
    },
    "close": set(),
}


def test_threads_driving_one_master_leave_nothing_running_and_each_stop_its_own_table(zm, sim, registry, make_front,
                                                                                      monkeypatch):
    """Connects, disconnects, callbacks and periods, streams of two ports
    started and stopped, from threads that meet at the start of each round
    and then run freely, and a close that lands inside a connect under way:
    the outcome checked holds for every interleaving, and every call either
    works or meets one of the refusals that the others' calls explain."""
    drv = sim({"eventCheckPeriod": 0.1})
    master = drv.getSimMasterDrivers("sim")
    lock = vars(master)["_lifecycleLock"] = WatchedLock()
    value = {port: bytes([port, port]) for port in (1, 2)}
    master.connect()
    sensors = [make_front().createDevice(master, port) for port in value]
    for sensor, port in zip(sensors, value):
        sensor.connect()
        sensor.setReadProcessData([value[port]])

    # Every table a stream start made, in the order made (the hook runs
    # under the master's lock), with the port of the thread that started it.
    tables, streamPort = [], {}
    prepare = master._preparePdStream

    def prepared(*args, **kwargs):
        prepare(*args, **kwargs)
        tables.append((master._pdTable, streamPort[threading.current_thread()]))

    vars(master)["_preparePdStream"] = prepared

    failures, stops = [], []

    def attempt(name, call):
        try:
            return call()
        except Exception as error:  # noqa: BLE001 - sorted here
            if (type(error).__name__, str(error)) not in REFUSALS[name]:
                failures.append((name, error))
            return None

    closer = threading.Thread(target=lambda: attempt("close", drv.close), name="stress closer")

    def hold():
        # The close starts inside this connect, which does not count as
        # connected yet, and has to wait for it.
        closer.start()
        if not lock.awaitWaiter(closer):
            failures.append(("close", "did not wait for the connect under way"))

    armConnect = held_at_the_connects_start(zm, monkeypatch, hold)
    begun = []

    def beginRound():
        # Run by one thread while the others wait: the close round starts
        # with the master disconnected, so that its connect is a real one.
        begun.append(len(begun))
        if begun[-1] == CLOSE_ROUND and master.connected():
            attempt("disconnect", lambda: master.disconnect(force=True))

    rounds = threading.Barrier(5, action=beginRound, timeout=30)

    def worker(step):
        def run():
            for round in range(ROUNDS):
                rounds.wait()
                step(round)
        return run

    def streamer(port, samples):
        def step(round):
            streamPort[threading.current_thread()] = port
            attempt("streamProcessDataStart", lambda: master.streamProcessDataStart(port, sampleTimeMs=10))
            before = len(tables)
            table = attempt("streamProcessDataStop", lambda: master.streamProcessDataStop(port, maxNumber=samples))
            if table is not None:
                stops.append((table, before))
        return step

    def callbacks(round):
        attempt("setEventCallback",
                lambda: master.setEventCallback(None, (lambda *event: None) if round % 2 else None))
        attempt("eventCheckPeriod", lambda: setattr(master, "eventCheckPeriod", 0.1 + 0.1 * (round % 2)))

    def disconnecting(round):
        return round % 3 == 2

    def connects(round):
        if round == CLOSE_ROUND:
            armConnect()
        attempt("connect", master.connect)
        # The devices' own connects keep samples coming, also while the
        # master is taken away under them.
        for sensor in sensors:
            if not sensor.connected():
                attempt("sensor connect", sensor.connect)

    def disconnects(round):
        if disconnecting(round):
            attempt("disconnect", lambda: master.disconnect(force=True))

    threads = [threading.Thread(target=worker(target), name="stress %d" % k) for k, target in enumerate([
        connects,
        disconnects,
        callbacks,
        streamer(1, 1),
        streamer(2, 1),
    ])]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert closer.ident is not None, "the close round's connect was not under way"
    closer.join(60)
    assert not any(thread.is_alive() for thread in threads + [closer])

    assert failures == [], failures
    assert not drv.isValid() and not master.connected()
    assert registry.getMasterDrivers() == [] and registry.getActiveMasterAddresses() == []
    assert running_timers() == []
    made = [table for table, _ in tables]
    for table, before in stops:
        # A table of a stream started before the stop was called, holding
        # that stream's port's samples only.
        index = next(k for k, known in enumerate(made) if known is table)
        assert index < before
        assert {bytes(row[1]) for row in table.rows} <= {value[tables[index][1]]}


MASTER_GONE = {
    "disconnected": lambda drv, master: master.disconnect(),
    "removed": lambda drv, master: drv.removeSimMasterDriver(master.address, True),
}


@pytest.mark.parametrize("gone", list(MASTER_GONE))
def test_a_device_connect_whose_master_goes_under_it_is_refused(zm, sim, registry, make_front, gone):
    drv = sim()
    master = drv.getSimMasterDrivers("sim")
    master.connect(None, True)
    sensor = make_front().createDevice(master, 1)
    register = registry.addPort
    outcomes = []

    def hooked(*args, **kwargs):
        # The master goes on another thread just before the device registers.
        if not outcomes:
            outcomes.append(outcomeOnAnotherThread(lambda: MASTER_GONE[gone](drv, master)))
        return register(*args, **kwargs)

    vars(registry)["addPort"] = hooked
    with pytest.raises(zm.Kolbrand.MasterNotConnectedException, match=r"^Master not connected\.$"):
        sensor.connect()
    (outcome,) = outcomes
    assert outcome.error is None
    assert not sensor.connected() and registry.getPorts("sim") == {} and registry.getActiveMasterAddresses() == []
