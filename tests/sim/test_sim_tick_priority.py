"""The event tick's priority on a simulated master's lock against the
master's other steps. Each take of the lock that the driver's own event
work makes claims first place while it waits and while it holds the lock,
however the tick reached that step (an override calling `super()`, a lambda
or a `functools.partial` around it), for two takes of one call of the step
at most: the threads that ask meanwhile wait for it, asleep until that hold
ends. Between its takes, and in code of the application's that it runs (a
step a subclass overrides in Python, a helper of the driver's that its own
step calls by name, replaced in a subclass or on the instance, the driver's
step reached through a property or a `__getattribute__`, or called from
one, a callable written in C found under a name, another call of the
driver's made from such code), it claims nothing: that code may
wait for anything, another thread's use of the master too, at every event,
and a thread asking while such code waits for the lock waits beside it. So
a disconnect never waits for a tick held in such a step, whose connect then
goes through after it; and a stream tick, whose wait for the lock is
bounded, gives up on time while the event tick waits for the lock.

The tick is run on a thread of the test's own and held where the test
stages the rest: inside a step of the application's, inside a step of the
master's own under its lock, or in its wait for the lock itself, free by
then (the waits for the lock give up after a bound and may be held at a
gate: `driver_waits`); the locks a thread waits on while it waits for the
tick are known (`turn_watch`), so nothing depends on how threads are
scheduled and a wait that would never end fails the test instead of
hanging it."""
import functools
import queue
import sys
import threading
import time

import pytest

from peers.handoff import HOW, HandOff
from peers.races import LineHook, WatchedLock, joinAll, outcomeHere, start

BOUND = 10


class HeldTick:
    """`master._eventTimerCallback()` on a thread of its own, held inside its
    first read (a step of the application's, wrapped on the instance) until
    `release()`; `inside` is set once it got there. `first()` is run there
    before the read, its Outcome kept in `outcome`."""

    def __init__(self, master, first=lambda: None):
        self.inside, self._go = threading.Event(), threading.Event()
        self.outcome = None
        read = master.readEvent

        def held(port=None):
            if not self.inside.is_set():
                self.inside.set()
                assert self._go.wait(BOUND), "the held tick was not let go on"
                self.outcome = outcomeHere(first)
            return read(port)

        vars(master)["readEvent"] = held
        self.thread = threading.Thread(target=master._eventTimerCallback, name="tick")

    def __enter__(self):
        self.thread.start()
        assert self.inside.wait(BOUND), "the tick did not read"
        return self

    def release(self):
        self._go.set()

    def __exit__(self, *exc):
        self.release()
        self.thread.join(BOUND)
        assert not self.thread.is_alive(), "the tick did not end"


def push(zm, master, count=1, port=1):
    for _ in range(count):
        z = zm.Zentrope
        master.triggerEvent(port, 0x4000, z.EventType.WARNING, z.EventMode.APPEARED, z.EventSource.DEVICE)


def codesCollected(master, port=1):
    return [event[0] for event in master.getEventCollection(port)]


@pytest.fixture
def one_event(zm, connected):
    """The connected master with one event waiting on port 1."""
    push(zm, connected)
    return connected


def test_a_disconnect_goes_through_while_the_tick_is_held_in_a_step_of_the_applications_whose_connect_comes_after_it(
        connected):
    master = connected
    vars(master)["_lifecycleLock"] = WatchedLock()
    disconnected = []
    disconnecting = threading.Thread(target=lambda: disconnected.append(outcomeHere(master.disconnect)),
                                     name="disconnecting")
    with HeldTick(master, lambda: master.connect(None, True)) as tick:
        # The tick keeps no claim on the free lock while the application's
        # step runs: the disconnect goes on to its end meanwhile.
        disconnecting.start()
        disconnecting.join(BOUND)
        assert not disconnecting.is_alive(), "the disconnect waited for the tick's step"
        tick.release()
    assert [outcome.error for outcome in disconnected + [tick.outcome]] == [None, None]
    # The tick's connect came after the disconnect.
    assert master.connected()


@pytest.fixture
def tick_in_its_wait(zm, driver_waits):
    """Start the master's event tick on a thread of its own while this
    thread holds the master's lock, and keep it, once the lock is free
    again, in its wait for it (with its claim), until the block ends."""

    return driver_waits.tickInItsWait


def test_a_stream_tick_waiting_for_the_event_tick_gives_up_on_time(driver_waits, one_event, make_front, front,
                                                                  tick_in_its_wait):
    master = one_event
    sensor = make_front().createDevice(master, 1)
    sensor.connect()
    gaveUp = threading.Event()
    master.streamProcessDataStart(1, None, 10, True, iodd=sensor.iodd)
    try:
        with tick_in_its_wait(master):
            # The stream's ticks wait at most a second for the master's lock,
            # which the event tick has first claim on while it waits for it.
            front._logger = LineHook(front._logger, "PD stream callback error: Failed to get lock", gaveUp.set)
            assert not master._threadLock.locked()
            assert gaveUp.wait(BOUND), "the stream tick did not give up while the event tick waited for the lock"
    finally:
        table = master.streamProcessDataStop()
    assert table is not None and master.isStreamingActive() is None
    assert 0x4000 in codesCollected(master)


def heldInItsRead(master, nth=1):
    """Stop the master's tick inside its `nth` read of an event, a step of the
    master's own, under the master's lock (the master's `_removeEventOrder`,
    which that step calls by name, wrapped on the instance). -> (set once it
    is there, set by the test to let it go on)"""
    inside, goOn = threading.Event(), threading.Event()
    removeOrder, reads = master._removeEventOrder, []

    def held(port):
        reads.append(port)
        if len(reads) == nth:
            inside.set()
            assert goOn.wait(BOUND), "the tick was not let go on"
        return removeOrder(port)

    vars(master)["_removeEventOrder"] = held
    return inside, goOn


def test_a_thread_asking_while_the_tick_holds_the_lock_it_waited_for_sleeps_until_that_hold_ends(zm, driver_waits,
                                                                                                  connected,
                                                                                                  turn_watch):
    master = connected
    push(zm, master, 2)
    inside, goOn = heldInItsRead(master)
    lock = master._threadLock
    threads = []
    try:
        with lock:
            threads.append(start("tick", master._eventTimerCallback))
            assert driver_waits.awaitWaiter(threads[0]), "the tick did not wait for the lock"
        assert inside.wait(BOUND), "the tick did not read"
        asking = start("asking", lambda: master.getEventCollectionSize(1))
        threads.append(asking)
        deferred = turn_watch.defers(asking)
    finally:
        goOn.set()
    joinAll(threads)
    assert deferred, "a thread asking while the tick held the lock did not wait for the tick"
    # Woken when a hold of the tick's ended, never by itself.
    assert set(turn_watch.bounds[asking]) == {-1}
    assert codesCollected(master) == [0x4000, 0x4000]


def waitsIn(thread, code, bound=BOUND):
    """Whether `thread`, within the bound, waits with `code` (a function's
    code object) as its innermost Python frame."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        frame = sys._current_frames().get(thread.ident)
        if frame is not None and frame.f_code is code:
            return True
        # The pace of the looks, not a wait for anything.
        time.sleep(0.005)
    return False


def test_a_callable_written_in_c_that_the_drivers_step_finds_under_a_name_may_wait_for_a_read_of_the_master(
        zm, connected):
    master = connected
    push(zm, master, 2)
    # The master's own read checks the master first, by name, before it
    # takes the lock: it looks up `connected` (here in Python, which tells
    # the test it came) and then `pluggedin`, here the `get` of a queue, code
    # of the application's written in C, which a worker fills once it has
    # read the master on a thread of its own.
    gate, reached, reads = queue.SimpleQueue(), threading.Event(), []

    def worker():
        reads.append(outcomeHere(lambda: master.getEventCollectionSize(1)))
        # Plugged in from now on, for every later check.
        for _ in range(100):
            gate.put(True)

    vars(master)["connected"] = lambda: reached.set() or True
    vars(master)["pluggedin"] = gate.get
    threads = [start("tick", master._eventTimerCallback)]
    assert reached.wait(BOUND), "the tick did not check the master"
    assert waitsIn(threads[0], threading.Thread.run.__code__), "the tick did not go on to the queue"
    threads.append(start("worker", worker))
    joinAll(threads)
    del vars(master)["connected"], vars(master)["pluggedin"]
    assert [outcome.error for outcome in reads] == [None]
    assert codesCollected(master) == [0x4000, 0x4000]


def takingTwiceAsAReaderAsks(master, driver_waits, readers):
    """The application's code taking the master's lock directly twice, once:
    a reader asks through the driver during the first hold and waits at the
    lock, so the second take waits its turn behind the reader's."""
    def run():
        if readers:
            return
        with master._threadLock:
            readers.append(start("reader", lambda: master.getEventCollectionSize(1)))
            assert driver_waits.awaitWaiter(readers[0]), "the reader did not wait for the lock"
        with master._threadLock:
            pass
    return run


@pytest.mark.parametrize("before", ["a step written in Python", "an event callback",
                                    "a step whose take waited its turn"])
def test_after_code_of_the_applications_the_ticks_own_takes_claim_the_lock_again(zm, driver_waits, connected,
                                                                                      front, turn_watch, before):
    master = connected
    push(zm, master, 2)
    readers = []
    if before == "an event callback":
        master._eventCallback = (lambda *event: None, front)
    elif before == "a step whose take waited its turn":
        overriding(master, "isSpeedSlow", takingTwiceAsAReaderAsks(master, driver_waits, readers))
    else:
        overriding(master, "isSpeedSlow", lambda: None)
    # The tick stops inside its second read: after the first event's code
    # of the application's.
    inside, goOn = heldInItsRead(master, 2)
    threads = [start("tick", master._eventTimerCallback)]
    try:
        assert inside.wait(BOUND), "the tick did not read the second event"
        collected = []
        threads.append(start("asking", lambda: collected.append(codesCollected(master))))
        deferred = turn_watch.defers(threads[-1])
    finally:
        goOn.set()
    joinAll(threads + readers)
    assert deferred, "a thread asking while the tick read the second event did not wait for the tick"
    # It had the lock once that read's hold had ended: after the first
    # event's step, before or after the second's.
    assert collected in ([[0x4000]], [[0x4000, 0x4000]])
    assert codesCollected(master) == [0x4000, 0x4000]


def test_a_thread_that_deferred_while_the_tick_waited_goes_on_once_a_step_of_the_applications_waits_for_it(
        driver_waits, one_event, turn_watch):
    master = one_event
    lock = master._threadLock
    # The tick is held inside its read, under the lock, once it has it.
    inside, goOn = heldInItsRead(master)
    readers, joined = [], []

    def waitingForTheReader():
        readers[0].join(BOUND)
        joined.append(not readers[0].is_alive())

    overriding(master, "isSpeedSlow", waitingForTheReader)
    threads = []
    try:
        with lock:
            threads.append(start("tick", master._eventTimerCallback))
            assert driver_waits.awaitWaiter(threads[0]), "the tick did not wait for the lock"
            readers.append(start("reader", lambda: master.getEventCollectionSize(1)))
            assert turn_watch.defers(readers[0]), "the reader did not defer to the tick"
        assert inside.wait(BOUND), "the tick did not read"
        # The tick's take went on from its wait to its hold: the reader
        # sleeps on in the one deferral, without a bound of its own, until
        # that hold ends; then the tick runs the step that waits for it.
        whileHeld = readers[0] in turn_watch.waiting, turn_watch.woken[readers[0]], list(turn_watch.bounds[readers[0]])
    finally:
        goOn.set()
    joinAll(threads + readers)
    assert whileHeld == (True, 0, [-1]), "the reader was woken, or looked again by itself, while the tick held the lock"
    assert set(turn_watch.bounds[readers[0]]) == {-1}
    assert joined == [True], "the reader waited for the tick's step that waited for it"
    assert codesCollected(master) == [0x4000]


def overriding(master, name, before):
    """The master's class, for this master, with its step `name` overridden in
    Python: `before()` runs first, then the master's own step."""

    def step(self, *args):
        before()
        return getattr(super(Overriding, self), name)(*args)

    Overriding = type("Overriding", (type(master),), {name: step})
    master.__class__ = Overriding


def subclassing(master, name, before):
    """The master's class, for this master, with its attribute `name` looked
    up through Python: `before()` runs first, then the lookup goes on."""
    base = type(master)
    if name == "__getattribute__":
        def lookup(self, attribute):
            if attribute == "readEvent":
                before()
            return base.__getattribute__(self, attribute)
        master.__class__ = type("Looking", (base,), {"__getattribute__": lookup})
    else:
        def get(self):
            before()
            return base.readEvent.__get__(self)
        master.__class__ = type("Looking", (base,), {"readEvent": property(get)})


def helping(master, where, before):
    """The master's helper `_checkComm`, which its own `readEvent` calls by
    name, in Python: in a subclass, or on the instance."""
    if where == "a subclass":
        overriding(master, "_checkComm", before)
        return
    check = master._checkComm

    def helper():
        before()
        return check()
    vars(master)["_checkComm"] = helper


# Code of the application's in the tick's path, by where it sits.
APPLICATIONS_CODE = {
    "a step a subclass overrides: readEvent": lambda m, before: overriding(m, "readEvent", before),
    "a step a subclass overrides: isSpeedSlow": lambda m, before: overriding(m, "isSpeedSlow", before),
    "a step a subclass overrides: getStatusEventAvailable":
        lambda m, before: overriding(m, "getStatusEventAvailable", before),
    "a step a subclass overrides: getEventCollectionSize":
        lambda m, before: overriding(m, "getEventCollectionSize", before),
    "a helper the driver's step calls, in a subclass": lambda m, before: helping(m, "a subclass", before),
    "a helper the driver's step calls, on the instance": lambda m, before: helping(m, "the instance", before),
    "the driver's step through a property": lambda m, before: subclassing(m, "readEvent", before),
    "the driver's step through the subclass's __getattribute__":
        lambda m, before: subclassing(m, "__getattribute__", before),
}


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("where", list(APPLICATIONS_CODE))
def test_code_of_the_applications_that_the_tick_runs_may_wait_for_a_read_of_the_master_on_another_thread(zm, connected,
                                                                                                      where, how):
    master = connected
    push(zm, master, 2)
    handOff = HandOff(lambda: list(master.getEventCollection(1)), how)
    APPLICATIONS_CODE[where](master, handOff.run)
    joinAll([start("tick", master._eventTimerCallback)])
    handOff.finish()
    # At every run of that code in the tick, the second event's too.
    assert len(handOff.outcomes) >= 2
    assert [outcome.error for outcome in handOff.outcomes] == [None] * len(handOff.outcomes)
    assert codesCollected(master) == [0x4000, 0x4000]


def readingFirst(master):
    """`readEvent` put on the instance in Python: it reads the master with
    another call of the driver's, then reads the event with the driver's own
    step."""
    read = type(master).readEvent

    def step(port=None):
        master.getEventCollection(1)
        return read(master, port)
    vars(master)["readEvent"] = step


# A step of the application's in `readEvent`'s place, and whether the first
# take of the lock the tick waits at in it claims first place: the driver's
# own read does, however the step reaches it; another call of the driver's
# that the step makes does not.
READ_STEPS = {
    "an override calling super()": (lambda master: overriding(master, "readEvent", lambda: None), True),
    "a lambda around the driver's own": (
        lambda master: vars(master).__setitem__("readEvent", lambda port=None: type(master).readEvent(master, port)),
        True),
    "functools.partial of the driver's own": (
        lambda master: vars(master).__setitem__("readEvent", functools.partial(type(master).readEvent, master)), True),
    "a step reading with another call first": (readingFirst, False),
}


@pytest.mark.parametrize("step", list(READ_STEPS))
def test_a_thread_asking_while_the_tick_waits_for_the_lock_in_a_step_of_the_applications_waits_for_the_drivers_own_read_only(
        driver_waits, one_event, turn_watch, step):
    master = one_event
    put, claims = READ_STEPS[step]
    put(master)
    threads = []
    with master._threadLock:
        # The tick asks for the lock inside the application's step. While
        # the driver's own read waits there, a thread asking after it defers
        # to the tick (where the master's locks wait: a thread that defers
        # waits on a lock of `turn_watch`'s); while the step's own other call
        # waits, the thread goes to the lock beside it.
        threads.append(start("tick", master._eventTimerCallback))
        assert driver_waits.awaitWaiter(threads[0]), "the tick did not wait for the lock"
        threads.append(start("asking", lambda: master.getEventCollectionSize(1)))
        if claims:
            seen = turn_watch.defers(threads[-1])
        else:
            seen = driver_waits.awaitWaiter(threads[-1])
    joinAll(threads)
    if claims:
        assert seen, "a thread asking while the driver's own read waited for the lock did not wait for the tick"
    else:
        assert seen, "a thread asking while the application's step waited for the lock did not go to the lock"
    assert codesCollected(master) == [0x4000]


class ReadOnce:
    """Code of the application's that the tick runs after a step has
    returned: the first time, it stops (`inside` set, until `goOn`), then
    reads the master with one of the driver's own event steps."""

    def __init__(self, master):
        self.master = master
        self.inside, self.goOn = threading.Event(), threading.Event()

    def pause(self):
        """The first time, stops until `goOn`. -> whether it stopped."""
        if self.inside.is_set():
            return False
        self.inside.set()
        assert self.goOn.wait(BOUND), "the tick was not let go on"
        return True

    def __call__(self):
        if self.pause():
            self.master.getEventCollectionSize(1)


class Falsy:
    def __init__(self, run):
        self._run = run

    def __bool__(self):
        self._run()
        return False


def returningATruth(master, run):
    vars(master)["isSpeedSlow"] = lambda: Falsy(run)


def returningALazyMap(master, run):
    available = master.getStatusEventAvailable
    vars(master)["getStatusEventAvailable"] = lambda port=None: map(lambda each: run() or each, available(port))


def returningAMapOfTheDriversStep(master, run):
    """The interpreter's own `map` of the driver's step over the ports of a
    generator that pauses first: the step is called by `map`, with no Python
    code of the application's between."""

    def ports():
        run.pause()
        yield 1

    vars(master)["getStatusEventAvailable"] = lambda port=None: map(master.getEventCollectionSize, ports())


# A step of the application's whose value the tick looks at after the step
# has returned, and the code that looking runs.
RETURNED = {
    "the truth of what isSpeedSlow returns": returningATruth,
    "a lazy map that getStatusEventAvailable returns": returningALazyMap,
    "a map of the driver's step that getStatusEventAvailable returns": returningAMapOfTheDriversStep,
}


def askedWhileTheTickWaits(master, run, driver_waits, where, turn_watch=None):
    """Run the tick on a thread of its own until `run` holds it (where it
    comes to `where`), take the master's lock, let the tick on to wait for
    it and start a thread asking for it. -> whether that thread waits for
    the tick's turn (with `turn_watch`), or else goes to the lock beside
    the tick."""
    threads = [start("tick", master._eventTimerCallback)]
    try:
        assert run.inside.wait(BOUND), "the tick did not %s" % where
        with master._threadLock:
            run.goOn.set()
            assert driver_waits.awaitWaiter(threads[0]), "the tick did not wait for the lock"
            threads.append(start("asking", lambda: master.getEventCollectionSize(1)))
            seen = turn_watch.defers(threads[-1]) if turn_watch else driver_waits.awaitWaiter(threads[-1])
    finally:
        run.goOn.set()
    joinAll(threads)
    return seen


@pytest.mark.parametrize("returned", list(RETURNED))
def test_the_drivers_step_called_while_the_tick_looks_at_what_a_step_returned_claims_nothing(
        zm, driver_waits, connected, turn_watch, returned):
    master = connected
    push(zm, master, 2)
    run = ReadOnce(master)
    RETURNED[returned](master, run)
    beside = askedWhileTheTickWaits(master, run, driver_waits, "look at what the step returned")
    assert beside, "a thread asking while the tick looked at what a step returned did not go to the lock"
    assert codesCollected(master) == [0x4000, 0x4000]


def readingAgain(master, reads, read):
    """`readEvent` put on the instance in Python: the driver's own read of a
    port without events, `reads` - 1 times and then as `read()` does it,
    before the driver's own read of the event, all in one call of the
    step."""
    own = type(master).readEvent

    def step(port=None):
        for _ in range(reads - 1):
            own(master, 2)
        read()
        return own(master, port)
    vars(master)["readEvent"] = step


# Where code of the application's in the tick takes the lock with the
# driver's own read once more (`read`), and whether that take claims first
# place: one call of a step claims for two takes of the driver's own steps,
# not for a third; a property or a `__getattribute__` that the tick runs on
# its way to the step is not in the step's place.
LATER_TAKES = {
    "the second read in one call of a step": (lambda master, read: readingAgain(master, 2, read), True),
    "the third read in one call of a step": (lambda master, read: readingAgain(master, 3, read), False),
    "a read in a property on the way to the step": (lambda master, read: subclassing(master, "readEvent", read),
                                                    False),
    "a read in the subclass's __getattribute__ on the way to the step":
        (lambda master, read: subclassing(master, "__getattribute__", read), False),
}


@pytest.mark.parametrize("take", list(LATER_TAKES))
def test_a_thread_asking_while_the_tick_waits_at_a_later_take_of_the_drivers_own_read_defers_only_to_a_claiming_one(
        driver_waits, one_event, turn_watch, take):
    master = one_event
    put, claims = LATER_TAKES[take]
    # The driver's own read of a port without events, after a pause the
    # first time: the test holds the lock by the time the tick asks for it.
    run, own = ReadOnce(master), type(master).readEvent

    def read():
        run.pause()
        own(master, 2)

    put(master, read)
    seen = askedWhileTheTickWaits(master, run, driver_waits, "come to the take", turn_watch if claims else None)
    assert seen, "a thread asking while the tick waited at %s did not %s" % (
        take, "wait for the tick" if claims else "go to the lock beside it")
    assert codesCollected(master) == [0x4000]
