"""The master's lock as the driver takes it, among threads. A thread that finds
it free takes it, so one that lets it go and asks again at once keeps it;
but a thread that has waited long while others had it goes first, and each
take of the event tick's own comes before the threads that ask while it
waits or holds the lock: right after its callback too; while it waits, a
try finds the free lock taken. A thread deferring to two ticks sleeps while
either still waits or holds. A thread
waiting behind one that takes the lock in a loop has it within its
patience, a few holds; behind code that takes the lock directly in a loop,
at the next hold. Code that takes the lock directly in a loop gets no more
than its share beside four threads of the driver, on a lock whose waiters
wake late, as a machine with idle cores runs them; right after it lets the
lock go, its try does not get the lock ahead of the thread waiting for it;
and a turn it owes to a take that waits for it is let go, never waited
for. While the tick runs the user's code (its callbacks, its failure lines)
the others go on, and so they do while a signal handler runs inside a wait
of the main thread with first claim, even while the handler waits for
another lock; once the handler returns, the main thread's claim is back,
and a call that would close a cycle through its wait is refused. A bounded
wait that gives up leaves nobody waiting for it, and a forked child waits
for no thread of its parent, but knows that the forking thread holds the
lock. A lock that the user's code, run under it, asks for again is refused
naming the call.

The master's lock is a test double that knows who waits at it and lets the
waiters in only when the test says, as a busy machine wakes them late; the
locks a thread waits on while it defers to others are known too
(`turn_watch`): nothing depends on how threads are scheduled, and a wait
that could never end fails the test instead of hanging it."""
import contextlib
import sys
import threading
import time

import pytest

from peers.lock_double import TurnWatch, WakesLate, module
from peers.races import (LineHook, Outcome, answerOfAChild, boundDriverWaits, errorOf, joinAll, lateWakeBeneath,
                         lateWakeMasterLocks, outcomeHere, outcomeOnAnotherThread, refusedCycle, refusedHeldHere,
                         refusedUnderLock, signalledInTurn, start, takenAgainBeneath, watchMasterLocks)

BOUND = 10


def recording(cls):
    """`cls` whose `_setupEventTimer`, run under the master's lock by
    `take(master)`, records the holder in `holders` by thread name instead
    of starting a timer and, the first time a thread with a gate
    (`gate(name)`) comes, stops there until the gate is opened."""

    class Recording(cls):
        def __init__(self, *args, **kwargs):
            self.holders = []
            self.gates = {}
            self.held = threading.Condition()
            super().__init__(*args, **kwargs)

        def waitHolds(self, count):
            """Whether `count` holds were recorded within the bound."""
            with self.held:
                return self.held.wait_for(lambda: len(self.holders) >= count, BOUND)

        def gate(self, name):
            """-> (set once the thread holds the lock, set by the test to let it go on)"""
            self.gates[name] = (threading.Event(), threading.Event())
            return self.gates[name]

        def _stopEventTimer(self):
            pass

        def _setupEventTimer(self):
            name = threading.current_thread().name
            with self.held:
                self.holders.append(name)
                self.held.notify_all()
            entered, opened = self.gates.pop(name, (None, None))
            if entered is not None:
                entered.set()
                assert opened.wait(BOUND), "the gate of %s was not opened" % name

    return Recording


def take(master):
    master.eventCheckPeriod = 0.5


def looping(master, stop):
    """A thread taking the master's lock again and again until `stop` is set."""
    def run():
        while not stop.is_set():
            take(master)
    return start("looping", run)


def loopingFromItsGate(master):
    """A looping thread, stopped in its first hold of the lock until the test
    opens its gate: -> (the gate's opener, the loop's stop, the thread)."""
    entered, opened = master.gate("looping")
    stop = threading.Event()
    loop = looping(master, stop)
    assert entered.wait(BOUND), "the looping thread did not get the lock"
    return opened, stop, loop


@pytest.fixture
def turns_master(zm, family):
    """A master of the test family whose lock wakes its waiters late."""
    master = family("turns", cls=recording(family.cls))
    lateWakeMasterLocks(master)
    return master


@pytest.fixture
def tick_master(zm, family, event_master):
    """An event master (`push` files an event) whose lock stands on one that
    wakes its waiters late, connected without a timer: the test runs the tick
    on a thread of its own; the tick's reads and availability checks, steps
    of the application's that take the lock unless told not to
    (`readsTakeTheLock`), record "tick"."""

    class TickMaster(recording(event_master.cls)):
        def readEvent(self, port=None):
            with self._reading():
                self.holders.append("tick")
                for item in list(self.pending):
                    if port is None or item[0] == port:
                        self.pending.remove(item)
                        return item
            return (None, None)

        def getStatusEventAvailable(self, port=None):
            with self._reading():
                self.holders.append("tick")
                return [any(p == q for p, _ in self.pending) for q in range(self.numPorts)]

    master, master.lateWake = lateWakeBeneath(zm, lambda: family("ev-1", cls=TickMaster))
    master.connect()
    return master


def test_a_thread_waiting_at_the_lock_has_it_while_another_asks_again_and_again(turns_master, turn_watch):
    master, lock = turns_master, turns_master._threadLock
    opened, stop, loop = loopingFromItsGate(master)
    waiting = start("waiting", lambda: take(master))
    try:
        assert lock.awaitWaiter(waiting), "the second thread does not wait"
        opened.set()
        # Every time the looping thread lets go the lock is free, and it has
        # it back, until it defers to the thread that has waited long.
        deferred = turn_watch.defers(loop)
        lock.letWaitersIn()
        waiting.join(BOUND)
        count = len(master.holders)
        wentOn = master.waitHolds(count + 1)
    finally:
        opened.set()
        stop.set()
        lock.letWaitersIn()
    joinAll([loop, waiting])
    assert deferred, "the looping thread kept the lock"
    assert wentOn, "the looping thread did not go on"
    first = master.holders.index("waiting")
    assert set(master.holders[:first]) == {"looping"} and master.holders.count("waiting") == 1


def test_a_thread_deferring_to_another_threads_claim_sleeps_until_it_ends_and_is_woken_once(turns_master, turn_watch):
    master, lock = turns_master, turns_master._threadLock
    opened, stop, loop = loopingFromItsGate(master)
    waiting = start("waiting", lambda: take(master))
    try:
        assert lock.awaitWaiter(waiting), "the second thread does not wait"
        opened.set()
        # The waiting thread's claim, made in its wait at the lock, stands
        # until that wait ends, which wakes the threads deferring to it:
        # the looping thread does not look again by itself meanwhile.
        deferred = turn_watch.defers(loop)
        whileDeferring = list(turn_watch.bounds[loop])
        lock.letWaitersIn()
        waiting.join(BOUND)
        wentOn = master.waitHolds(len(master.holders) + 1)
    finally:
        opened.set()
        stop.set()
        lock.letWaitersIn()
    joinAll([loop, waiting])
    assert deferred and wentOn, "the looping thread did not defer, or did not go on"
    assert whileDeferring == [-1] and turn_watch.bounds[loop] == [-1]


def heldInItsEventStep(master):
    """Stop the master's tick in its event step, under the master's lock that
    the tick's own code took (its `_processWaitEvent`, which the step calls
    by name, wrapped on the instance). -> (set once it is there, set by the
    test to let it go on)"""
    inside, goOn = threading.Event(), threading.Event()
    step = master._processWaitEvent

    def held(*args):
        if not inside.is_set():
            inside.set()
            assert goOn.wait(BOUND), "the tick was not let go on"
        return step(*args)

    vars(master)["_processWaitEvent"] = held
    return inside, goOn


def test_a_thread_deferring_to_two_ticks_on_one_lock_is_not_woken_while_one_of_them_still_waits_for_it(
        zm, event_master, monkeypatch):
    waits = boundDriverWaits(zm, monkeypatch)
    a, b = event_master("ev-1"), event_master("ev-2")
    # Two masters on one link, as TMG-IP masters on one socket.
    lock = a._threadLock
    vars(b)["_threadLock"] = vars(b)["_commThreadLock"] = lock
    for master in (a, b):
        master.readsTakeTheLock = False
        master.push(1)
    inside, goOn = heldInItsEventStep(a)
    watch = TurnWatch()
    monkeypatch.setattr(zm, "threading", watch.module)
    waits.stop("tick-b")
    threads = []
    try:
        with lock:
            threads += [start("tick-a", a._eventTimerCallback), start("tick-b", b._eventTimerCallback)]
            assert waits.awaitWaiter(threads[0]) and waits.awaitWaiter(threads[1]), "a tick did not wait"
            threads.append(start("reader", lambda: a.getEventCollectionSize(1)))
            assert watch.defers(threads[-1]), "the reader did not defer to the ticks"
        # The first tick has the lock again, for its event step, and the
        # second still waits for it, held at its gate: the reader still
        # defers to them, and sleeps on.
        assert inside.wait(BOUND), "the first tick did not come to its event step"
        woken = watch.woken[threads[-1]]
        goOn.set()
    finally:
        goOn.set()
        waits.go("tick-b")
        joinAll(threads)
    assert woken == 0, "the reader was woken while the second tick still waited for the lock"
    assert not a.pending and not b.pending


def test_the_ticks_own_take_right_after_its_callback_comes_ahead_of_a_thread_asking_again(tick_master, event_front,
                                                                                              turn_watch):
    master, lock = tick_master, tick_master.lateWake
    # Reads that take no lock: the tick's first take after its callback is
    # its own, the collection size of the second event it read.
    master.readsTakeTheLock = False
    master.push(1)
    master.push(2)
    entered, opened = master.gate("reader")
    readers = []

    def callback(*event):
        # The reader has the lock while the callback runs, and asks again
        # once the tick waits for it.
        del lock.holders[:]
        readers.append(start("reader", lambda: [take(master) for _ in range(2)]))
        assert entered.wait(BOUND), "the reader did not get the lock"

    master.setEventCallback(1, callback, event_front)
    tick = start("tick", master._eventTimerCallback)
    try:
        assert lock.awaitWaiter(tick), "the tick did not come back for the lock"
        opened.set()
        deferred = turn_watch.defers(readers[0])
    finally:
        opened.set()
        lock.letWaitersIn()
    joinAll([tick] + readers)
    assert deferred, "the reader asking again did not wait for the tick"
    # The tick's take has the lock right after the reader's first hold; it
    # claims nothing between its takes, and its second event has no
    # callback: both of the reader's holds and the tick's event step follow,
    # in whichever order.
    assert lock.holders[:2] == ["reader", "tick"]
    assert sorted(lock.holders[2:]) == ["reader", "tick"] and not master.pending


def takingTwiceAsAReaderAsks(master, lock, readers):
    """The application's code taking the master's lock directly twice: a
    reader (a thread taking it through the driver) starts asking during the
    first hold and waits at the lock before that hold ends."""
    def run():
        if readers:
            return
        with master._threadLock:
            master.holders.append("application")
            readers.append(start("reader", lambda: take(master)))
            assert lock.awaitWaiter(readers[0]), "the reader did not wait for the lock"
        with master._threadLock:
            master.holders.append("application")
    return run


def asAStep(master, code):
    """`code()` run by the master's tick as a step of the application's: its
    class, for this master, checks whether the master is slow in Python."""
    def isSpeedSlow(self):
        code()
        return False
    master.__class__ = type("Stepping", (type(master),), {"isSpeedSlow": isSpeedSlow})


@pytest.mark.parametrize("where", ["a callback", "a step of the application's"])
def test_a_take_of_the_tick_that_let_the_lock_go_while_a_reader_asked_comes_after_the_readers_hold(
        tick_master, event_front, turn_watch, where):
    master, lock = tick_master, tick_master.lateWake
    master.push(1)
    readers = []
    code = takingTwiceAsAReaderAsks(master, lock, readers)
    if where == "a callback":
        master.setEventCallback(1, lambda *event: code(), event_front)
    else:
        asAStep(master, code)
    del master.holders[:]
    tick = start("tick", master._eventTimerCallback)
    try:
        # The second take waits its turn behind the reader, though the tick
        # has first claim on the lock while it drains.
        deferred = turn_watch.defers(tick)
    finally:
        lock.letWaitersIn()
    joinAll([tick] + readers)
    assert deferred, "the second take did not wait for the reader"
    assert [name for name in master.holders if name != "tick"] == ["application", "reader", "application"]


HOLD = 0.0001


def holding(seconds=HOLD):
    """The work of one hold: a tenth of a millisecond of the processor, or
    `seconds`."""
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


# A thread waiting at a master's lock becomes urgent, and has the lock next,
# once it has seen this many holds go to others and this many milliseconds
# have passed since it asked, whichever comes later (each once per thread
# that asked before it, and once for itself).
PATIENCE_HOLDS = 2
PATIENCE_MS = 10
# The looping thread's hold in the patience rows: at least this many
# milliseconds of the processor, so that the time part of the patience
# passes within a few holds however fast or slow the machine runs.
LONG_HOLD_MS = 2


def timedRecording(cls):
    """`recording(cls)` whose every hold lasts LONG_HOLD_MS at least."""

    class Timed(recording(cls)):
        def _setupEventTimer(self):
            super()._setupEventTimer()
            holding(LONG_HOLD_MS / 1000)

    return Timed


def takeDirectly(master):
    """The lock taken as the front package takes it, around a step of the
    master's that takes none of its own."""
    with master._threadLock:
        master._setupEventTimer()


# How a thread takes the master's lock in the patience rows.
TAKERS = {"a driver call": take, "a direct take": takeDirectly}

# The most holds of the looping thread, after the one in which the waiting
# thread asked, before the waiting thread has the lock. The waiting thread
# becomes urgent, and has the lock next, once it has seen PATIENCE_HOLDS of
# them and once PATIENCE_MS have passed since it asked: each hold begins
# after the one before has lasted LONG_HOLD_MS, so by the hold after
# PATIENCE_MS / LONG_HOLD_MS of them its time has passed. A direct take that
# lets the lock go while the waiting thread asks comes after it: none.
PASSED_OVER = {"a driver call": max(PATIENCE_HOLDS, PATIENCE_MS // LONG_HOLD_MS + 1), "a direct take": 0}


@pytest.mark.parametrize("waiter", list(TAKERS))
@pytest.mark.parametrize("looper", list(TAKERS))
def test_a_thread_waiting_behind_a_taker_in_a_loop_has_the_lock_within_its_patience(zm, family, monkeypatch,
                                                                                     looper, waiter):
    # The master's lock stands on a lock whose waiters wake late: the looping
    # thread, letting it go and asking again at once, always has it back
    # first, until it defers to the waiting thread grown urgent.
    monkeypatch.setattr(zm, "threading", module(threading, WakesLate))
    master = family("patience", cls=timedRecording(family.cls))
    entered, opened = master.gate("looping")
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            TAKERS[looper](master)

    threads = [start("looping", loop)]
    try:
        assert entered.wait(BOUND), "the looping thread did not get the lock"
        # The waiting thread asks while the looping thread is in its first hold.
        threads.append(start("waiting", lambda: TAKERS[waiter](master)))
        asked = WakesLate.awaitWaiting(threads[1])
        opened.set()
        with master.held:
            had = master.held.wait_for(lambda: "waiting" in master.holders, BOUND)
    finally:
        opened.set()
        stop.set()
    joinAll(threads)
    assert asked, "the waiting thread did not wait"
    assert had, "the waiting thread did not get the lock"
    # The waiter asked in the looping thread's first hold.
    passedOver = master.holders.index("waiting") - 1
    assert passedOver <= PASSED_OVER[looper], master.holders


def test_code_taking_the_lock_directly_gets_its_share_beside_four_threads_where_waiters_wake_late(zm, family,
                                                                                               monkeypatch):
    # The master's lock stands on a lock whose waiters wake late, as a
    # machine with idle cores runs them: a thread that lets it go and asks
    # again at once always has it back first, unless it waits its turn.
    monkeypatch.setattr(zm, "threading", module(threading, WakesLate))

    class Holding(family.cls):
        def _setupEventTimer(self):
            holding()

        def _stopEventTimer(self):
            pass

    master = family("late", cls=Holding)
    stop = threading.Event()
    holds = {"reader": 0, "direct": 0}
    readersHeld = set()
    order = []
    changed = threading.Condition()

    def count(who):
        with changed:
            holds[who] += 1
            order.append(who)
            if who == "reader":
                readersHeld.add(threading.current_thread())
            changed.notify_all()

    def reader():
        while not stop.is_set():
            take(master)
            count("reader")

    def direct():
        # As the front package does: the lock held around calls that take
        # none of their own.
        while not stop.is_set():
            with master._threadLock:
                holding()
            count("direct")

    # The direct taker has the lock going when the readers come, and the
    # holds count once each reader has had the lock (a thread the host is
    # slow to start asks for nothing until it runs). Letting the lock go
    # while they ask, the taker takes it again only after each of them has
    # had it: thirty of its holds show it.
    threads = [start("direct", direct)]
    try:
        with changed:
            going = changed.wait_for(lambda: holds["direct"] >= 100, BOUND)
        threads += [start("reader-%d" % i, reader) for i in range(4)]
        with changed:
            going = going and changed.wait_for(lambda: len(readersHeld) == 4, BOUND)
            holds["direct"] = holds["reader"] = 0
            del order[:]
            served = changed.wait_for(lambda: holds["direct"] >= 30, 3 * BOUND)
    finally:
        stop.set()
        joinAll(threads)
    assert going, "the direct taker, or a reader, did not get the lock"
    assert served, "the direct taker starved"
    # The taker holds the lock again only after a reader has: a few holds
    # in a row at most (when every reader is between two of its calls as
    # the taker lets go), never the dozens that a thread asking again at
    # once has on this lock.
    longest = max(len(run) for run in "".join(who[0] for who in order).split("r"))
    assert longest <= 3, "the direct taker held the lock %d times in a row" % longest
    # A fifth each is fair: the readers together at least seven tenths.
    assert 10 * holds["reader"] >= 7 * (holds["reader"] + holds["direct"]), holds


@pytest.mark.parametrize("waiter", list(TAKERS))
def test_a_try_right_after_letting_the_lock_go_does_not_get_it_ahead_of_the_thread_waiting_for_it(zm, family, waiter):
    master, raw = lateWakeBeneath(zm, lambda: family("try-1", cls=recording(family.cls)))
    lock = master._threadLock
    lock.acquire()
    try:
        waiting = start("waiting", lambda: TAKERS[waiter](master))
        asked = raw.awaitWaiter(waiting)
    finally:
        lock.release()
    # The lock beneath is free, its waiter not yet in.
    tried = lock.acquire(False)
    if tried:
        lock.release()
    raw.letWaitersIn()
    joinAll([waiting])
    assert asked, "the waiting thread did not wait"
    assert not tried, "the try got the lock ahead of the thread waiting for it"
    assert master.holders == ["waiting"]
    # The waiting thread has had its turn: the try takes the free lock.
    assert lock.acquire(False)
    lock.release()


def test_a_thread_owing_its_turn_to_a_take_that_waits_for_it_does_not_defer_for_ever(zm, family, monkeypatch):
    waits = boundDriverWaits(zm, monkeypatch)
    others = []

    class Waiting(family.cls):
        # The holding thread's hold waits for the other master's lock.
        def _setupEventTimer(self):
            if threading.current_thread().name == "holding":
                others[0].getEventCollectionSize(1)

        def _stopEventTimer(self):
            pass

    master, raw = lateWakeBeneath(zm, lambda: family("turn-1", cls=Waiting))
    other = family("turn-2")
    others.append(other)
    lock = master._threadLock
    waited, holding, threads = [], [], []

    def wait():
        waited.append(outcomeHere(lambda: master.getEventCollectionSize(1)))

    def hold():
        holding.append(outcomeHere(lambda: take(master)))

    with other._threadLock:
        lock.acquire()
        try:
            threads.append(start("waiting", wait))
            asked = raw.awaitWaiter(threads[0])
        finally:
            lock.release()
        # This thread's next take comes after the waiting thread's. Another
        # thread takes the free lock meanwhile and, holding it, waits for the
        # other master's lock, which this thread holds: the waiting thread
        # waits for that one, and so for this thread. The turn is let go,
        # and the take that would close the cycle is refused.
        threads.append(start("holding", hold))
        held = waits.awaitWaiter(threads[1])
        taking = outcomeHere(lock.__enter__)
        if taking.value:
            lock.release()
    raw.letWaitersIn()
    joinAll(threads)
    assert asked and held, "the waiting or the holding thread did not wait"
    assert errorOf(taking) == refusedCycle(type(lock).__enter__, "code that holds a master's lock")
    assert waited == [Outcome(10, None)], "the waiting thread waited for ever"
    assert holding == [Outcome(None, None)] and not lock.locked()


# --- a signal handler run inside a wait with first claim ---------------------------------------------
#
# The interpreter runs a signal handler on the main thread, inside whatever
# the main thread waits for. While the handler runs, the main thread's
# claim on the lock it waits for (its urgency, the tick's, a turn another
# thread owes it) keeps nobody from the lock: the handler may wait for any
# thread, and for another lock too, in a wait of its own. Once the handler
# returns, the main thread's wait goes on, with its claim, and a wait that
# would close a cycle through it is refused.


class WorkerStuck(Exception):
    """Raised by a handler whose worker did not end: the main thread's wait
    ends with it instead of hanging the test."""


def stoppingAndJoining(stop, worker):
    """A handler that stops `worker` and waits (bounded) for it to end."""
    def handler():
        stop.set()
        worker.join(BOUND)
        if worker.is_alive():
            raise WorkerStuck("%s did not end" % worker.name)
    return handler


def callSignalledInItsWait(call, rounds, stop, threads):
    """`call()` on the main thread, the handler of each of `rounds` ((ready,
    handler) pairs) run inside its wait in turn once `ready()`; then `stop`
    is set and `threads` end. A round that does not come sets `stop` at
    once, for the threads to let the call go on. -> (whether every handler
    ran, the call's Outcome)"""
    with signalledInTurn(rounds, BOUND, stop.set) as began:
        outcome = outcomeHere(call)
    stop.set()
    joinAll(threads)
    return all(event.is_set() for event in began), outcome


def triedUntilTheMainThreadWaits(lock):
    """Take `lock` (a master's, on a lock its holder may take again, held by
    this thread) and let it go again and again until the take fails. It
    fails once a call on the main thread asks for the lock: this thread's
    next take comes after the call's then; and the call, which runs nothing
    else between its first look at the lock and its wait, is waiting for it
    by then. -> whether that came within the bound."""
    end = time.monotonic() + BOUND
    while lock.acquire(False):
        lock.release()
        if time.monotonic() > end:
            return False
    return True


def owingTheMainThreadItsTurn(lock, owed):
    """Take the master's `lock`, on a lock its holder may take again, and
    owe the main thread its turn at it (`owed` is set then): the plain lock
    beneath stays this thread's own while the master's lock is let go."""
    lock.acquire()
    if triedUntilTheMainThreadWaits(lock):
        owed.set()


def test_a_signal_handler_run_inside_the_main_threads_urgent_wait_keeps_no_thread_from_the_lock(family,
                                                                                              turn_watch):
    master = family("signal-1")
    # The application's own lock, which its holder may take again: the
    # worker holds it the whole time, and each of its calls counts a hold
    # that passes the main thread over, until the main thread is urgent and
    # the worker's next call defers to it.
    lock = threading.RLock()
    vars(master)["_threadLock"] = vars(master)["_commThreadLock"] = lock
    stop, holding = threading.Event(), threading.Event()

    def work():
        with lock:
            holding.set()
            while not stop.is_set():
                master.getEventCollectionSize(1)

    worker = start("worker", work)
    assert holding.wait(BOUND), "the worker did not take the lock"
    # The handler stops the worker, whose call deferring to the main thread
    # must end for the worker to let the lock go.
    handled, outcome = callSignalledInItsWait(lambda: master.getEventCollectionSize(1),
                                              [(lambda: turn_watch.defers(worker), stoppingAndJoining(stop, worker))],
                                              stop, [worker])
    assert handled, "the main thread was not urgent"
    assert outcome == Outcome(10, None)


def test_a_thread_calling_in_a_loop_goes_on_while_a_handler_on_the_main_thread_waits_and_defers_once_it_returns(
        zm, family, turn_watch):
    master = family("signal-1")
    # The worker holds the application's lock the whole time, as above.
    lock = threading.RLock()
    vars(master)["_threadLock"] = vars(master)["_commThreadLock"] = lock
    # The other master's lock stands on a lock its holder may take again.
    other = takenAgainBeneath(zm, lambda: family("signal-3"))
    otherLock = other._threadLock
    stop, holding, kept, handling = (threading.Event() for _ in range(4))
    calls, made = threading.Condition(), [0]
    wentOn, otherCalls = [], []

    def work():
        with lock:
            holding.set()
            while not stop.is_set():
                master.getEventCollectionSize(1)
                with calls:
                    made[0] += 1
                    calls.notify_all()

    def keep():
        otherLock.acquire()
        kept.set()
        # The main thread lets its urgency go as the handler waits for
        # this lock: the worker's calls go on; each counts a hold that gives
        # the main thread its urgency again, which keeps nobody from the lock
        # while the handler runs.
        if handling.wait(BOUND) and triedUntilTheMainThreadWaits(otherLock):
            with calls:
                since = made[0]
                # Bounded well within the wait for the handler's return
                # before the second handler is sent.
                wentOn.append(calls.wait_for(lambda: made[0] >= since + 3, BOUND / 2))
        otherLock.release()

    def waitForTheOtherLock():
        handling.set()
        otherCalls.append(outcomeHere(lambda: other.getEventCollectionSize(1)))

    worker, keeper = start("worker", work), start("keeper", keep)
    assert holding.wait(BOUND) and kept.wait(BOUND), "the worker or the keeper did not take its lock"
    # Once the handler has returned, the main thread's urgency is back: the
    # worker's next call defers to it, until a second handler stops the
    # worker.
    handled, outcome = callSignalledInItsWait(lambda: master.getEventCollectionSize(1),
                                              [(lambda: turn_watch.defers(worker), waitForTheOtherLock),
                                               (lambda: turn_watch.defers(worker), stoppingAndJoining(stop, worker))],
                                              stop, [worker, keeper])
    assert handled, "the main thread was not urgent, or not again after the first handler"
    assert wentOn == [True], "the worker deferred to the main thread while its handler waited"
    assert otherCalls == [Outcome(10, None)] and outcome == Outcome(10, None)


def test_a_signal_handler_run_inside_the_main_threads_wait_keeps_no_thread_from_the_turn_it_is_owed(zm, family):
    # The master's lock stands on a lock its holder may take again.
    master = takenAgainBeneath(zm, lambda: family("signal-2"))
    lock = master._threadLock
    owed, go = threading.Event(), threading.Event()

    def hold():
        owingTheMainThreadItsTurn(lock, owed)
        assert go.wait(BOUND)
        with lock:
            pass
        lock.release()

    holder = start("holder", hold)
    handled, outcome = callSignalledInItsWait(lambda: master.getEventCollectionSize(1),
                                              [(lambda: owed.wait(BOUND), stoppingAndJoining(go, holder))], go,
                                              [holder])
    assert handled, "the holder did not owe the main thread its turn"
    assert outcome == Outcome(10, None)


def test_a_bounded_take_deferring_for_the_turn_it_owes_goes_on_once_a_handler_runs_on_the_main_thread(
        zm, family, turn_watch):
    master = takenAgainBeneath(zm, lambda: family("signal-2"))
    lock = master._threadLock
    owed, go = threading.Event(), threading.Event()
    took = []

    def hold():
        owingTheMainThreadItsTurn(lock, owed)
        # Deferring before the handler runs, with a time-out far above what
        # the take needs once it runs, and above the handler's wait for this
        # thread's end.
        took.append(lock.acquire(True, 2 * BOUND))
        if took[0]:
            lock.release()
        lock.release()

    holder = start("holder", hold)
    handled, outcome = callSignalledInItsWait(lambda: master.getEventCollectionSize(1),
                                              [(lambda: owed.wait(BOUND) and turn_watch.defers(holder),
                                                stoppingAndJoining(go, holder))], go, [holder])
    assert handled, "the holder did not defer for the turn it owes the main thread"
    # The handler waits for the holder's end: a take that waited out its
    # time-out would make that wait run out first.
    assert outcome == Outcome(10, None), "the holder's take did not go on while the handler ran"
    assert took == [True]


def test_a_signal_handler_waiting_for_another_masters_lock_keeps_no_thread_from_the_turn_it_is_owed(zm, family):
    # Both masters' locks stand on locks their holders may take again.
    master, other = takenAgainBeneath(zm, lambda: (family("signal-2"), family("signal-3")))
    lock, otherLock = master._threadLock, other._threadLock
    owed, kept, handling, go, had = (threading.Event() for _ in range(5))
    tookTurn, otherCalls = [], []

    def hold():
        owingTheMainThreadItsTurn(lock, owed)
        # Asks again while the handler waits for the other master's lock.
        if go.wait(BOUND):
            with lock:
                had.set()
        lock.release()

    def keep():
        otherLock.acquire()
        kept.set()
        if handling.wait(BOUND) and triedUntilTheMainThreadWaits(otherLock):
            go.set()
            tookTurn.append(had.wait(BOUND))
        otherLock.release()

    def waitForTheOtherLock():
        handling.set()
        otherCalls.append(outcomeHere(lambda: other.getEventCollectionSize(1)))
        stoppingAndJoining(go, holder)()

    keeper = start("keeper", keep)
    assert kept.wait(BOUND), "the keeper did not take the other lock"
    holder = start("holder", hold)
    handled, outcome = callSignalledInItsWait(lambda: master.getEventCollectionSize(1),
                                              [(lambda: owed.wait(BOUND), waitForTheOtherLock)], go, [holder, keeper])
    assert handled, "the holder did not owe the main thread its turn"
    assert tookTurn == [True], "the holder deferred to the main thread while its handler waited for another lock"
    assert otherCalls == [Outcome(10, None)] and outcome == Outcome(10, None)


def test_a_call_closing_a_cycle_through_the_main_threads_wait_is_refused_after_a_handlers_own_wait(zm, family,
                                                                                                 monkeypatch):
    waits = boundDriverWaits(zm, monkeypatch)
    master, other, third = family("signal-1"), family("signal-3"), family("signal-4")
    thirdLock, _ = watchMasterLocks(third)
    held, kept, waited = threading.Event(), threading.Event(), threading.Event()
    closing, thirdCalls = [], []
    main = threading.main_thread()

    def hold():
        with master._threadLock:
            held.set()
            # The main thread holds the other master's lock and waits for
            # this one: a call on the other master would wait for ever.
            if waited.wait(BOUND):
                closing.append(outcomeHere(lambda: other.getEventCollectionSize(1)))

    def keep():
        with thirdLock:
            kept.set()
            thirdLock.awaitWaiter(main)

    def waitForTheThirdLock():
        thirdCalls.append(outcomeHere(lambda: third.getEventCollectionSize(1)))
        waited.set()

    def call():
        with other._threadLock:
            return master.getEventCollectionSize(1)

    holder, keeper = start("holder", hold), start("keeper", keep)
    assert held.wait(BOUND) and kept.wait(BOUND), "the holder or the keeper did not take its lock"
    handled, outcome = callSignalledInItsWait(call, [(lambda: waits.awaitWaiter(main), waitForTheThirdLock)], waited,
                                              [holder, keeper])
    assert handled, "the main thread did not wait for the master's lock"
    assert thirdCalls == [Outcome(10, None)]
    assert [errorOf(result) for result in closing] == [refusedCycle(type(other).getEventCollectionSize,
                                                                    "code that holds a master's lock")], \
        "the call closing a cycle through the main thread's wait was not refused"
    assert outcome == Outcome(10, None)


def heldTillTheTickClaims(zm, event_master):
    """An event master with one event filed, on a lock its holder may take
    again, and a thread holding that lock until `go` is set: (master,
    claimed, go, holder). `claimed` is set once a tick keeps its claim on the
    lock: a try of the holder's, whose plain lock beneath stays its own,
    fails then."""
    master = takenAgainBeneath(zm, event_master)
    master.readsTakeTheLock = False
    lock = master._threadLock
    master.push(1)
    claimed, go = threading.Event(), threading.Event()

    def hold():
        with lock:
            while lock.acquire(False):
                lock.release()
            claimed.set()
            go.wait(BOUND)
    return master, claimed, go, start("holder", hold)


def test_a_signal_handler_run_inside_the_ticks_wait_on_the_main_thread_keeps_no_thread_from_the_lock(
        zm, event_master):
    master, claimed, go, holder = heldTillTheTickClaims(zm, event_master)
    # Once told to go, the holder lets the lock go and the worker asks.
    worker = start("worker", lambda: go.wait(BOUND) and master.getEventCollectionSize(1))
    # The main thread runs the tick, which waits for the holder's lock.
    handled, outcome = callSignalledInItsWait(master._eventTimerCallback,
                                              [(lambda: claimed.wait(BOUND), stoppingAndJoining(go, worker))], go,
                                              [holder, worker])
    assert handled, "the tick did not claim the lock"
    assert outcome.error is None and not master.pending


def test_a_signal_handlers_call_inside_the_ticks_wait_on_the_main_thread_leaves_no_claim_once_it_has_drained(
        zm, event_master):
    master, claimed, go, holder = heldTillTheTickClaims(zm, event_master)
    calls = []

    def handler():
        # Lets the holder go, and reads from the master inside the tick's
        # wait for its lock.
        go.set()
        calls.append(outcomeHere(lambda: master.getEventCollectionSize(1)))

    handled, outcome = callSignalledInItsWait(master._eventTimerCallback, [(lambda: claimed.wait(BOUND), handler)],
                                              go, [holder])
    assert handled, "the tick did not claim the lock"
    assert outcome.error is None and not master.pending
    assert calls == [Outcome(10, None)]
    assert outcomeOnAnotherThread(lambda: tryAndRelease(master._threadLock)) == Outcome(True, None)


def tryAndRelease(lock):
    tried = lock.acquire(False)
    if tried:
        lock.release()
    return tried


def mainThreadWaitsIn(code, after=lambda: True, bound=BOUND):
    """Whether the main thread, within the bound, runs `code` (a function's
    code object), once `after()` is true: where it waits, its innermost
    frame."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        frame = sys._current_frames().get(threading.main_thread().ident)
        if after() and frame is not None and frame.f_code is code:
            return True
        # The pace of the looks, not a wait for anything.
        time.sleep(0.005)
    return False


def test_a_thread_that_deferred_to_another_threads_claim_goes_on_while_a_handler_runs_in_the_main_threads_wait(
        zm, event_master, monkeypatch):
    master = takenAgainBeneath(zm, event_master)
    # The ticks' first takes are their own, which claim the lock.
    master.readsTakeTheLock = False
    lock = master._threadLock
    # One event for each tick.
    master.push(1)
    master.push(1)
    # The waits of the threads that defer are known from here on.
    watch = TurnWatch()
    monkeypatch.setattr(zm, "threading", watch.module)
    holding, claimed, go = threading.Event(), threading.Event(), threading.Event()

    def hold():
        with lock:
            holding.set()
            # A tick on another thread claims the lock: a try of the
            # holder's, whose plain lock beneath stays its own, fails.
            while lock.acquire(False):
                lock.release()
            claimed.set()
            go.wait(BOUND)

    holder = start("holder", hold)
    assert holding.wait(BOUND), "the holder did not take the lock"
    ticking = start("tick", master._eventTimerCallback)
    assert claimed.wait(BOUND), "the tick did not claim the lock"
    # The worker defers to that tick's claim alone; then the main thread's
    # tick claims the lock too, and waits for it in its own step after its
    # read (the main thread runs no Python code of its own there). Let go
    # on, the holder lets the lock go to the other tick, whose claim ends:
    # the worker, which defers to the main thread's claim now, goes on while
    # the handler runs in the main thread's wait.
    worker = start("worker", lambda: master.getEventCollectionSize(1))
    assert watch.defers(worker), "the worker did not defer to the tick"
    joined, stopAndJoin = [], stoppingAndJoining(go, worker)
    handled, outcome = callSignalledInItsWait(
        master._eventTimerCallback, [(lambda: mainThreadWaitsIn(outcomeHere.__code__, lambda: len(master.eventReads) == 2),
                                      lambda: joined.append(outcomeHere(stopAndJoin)))], go,
        [holder, ticking, worker])
    assert handled, "the main thread's tick did not wait for the lock"
    # The tick logs what its read raised: the handler's own outcome tells.
    assert joined == [Outcome(None, None)], "the worker waited for the main thread's claim"
    assert outcome.error is None and not master.pending


@pytest.mark.parametrize("where", ["a step of the application's", "a callback"])
def test_code_of_the_applications_that_the_tick_runs_waiting_for_another_lock_keeps_no_claim_on_either(
        zm, event_master, event_front, monkeypatch, where):
    waits = boundDriverWaits(zm, monkeypatch)
    master, other = event_master("ev-1"), event_master("ev-2")
    # The master's link is another master's lock, as a TMG-IP master's is
    # its base driver's: the tick claims that one; the master's own lock
    # is apart.
    vars(master)["_commThreadLock"] = link = other._threadLock
    own = master._threadLock

    def takingTheMastersOwnLock():
        with own:
            pass

    if where == "a callback":
        master.setEventCallback(1, lambda *event: takingTheMastersOwnLock(), event_front)
    else:
        asAStep(master, takingTheMastersOwnLock)
    master.push(1)
    waits.stop("tick")
    ticks = []
    try:
        with own:
            ticks.append(start("tick", master._eventTimerCallback))
            assert waits.awaitWaiter(ticks[0]), "the tick did not wait for the master's own lock"
        # Held at its gate in that wait, however free the lock is now.
        tries = outcomeOnAnotherThread(lambda: (tryAndRelease(own), tryAndRelease(link)))
    finally:
        waits.go("tick")
        joinAll(ticks)
    assert tries == Outcome((True, True), None)


def failingEventStep(master):
    """The master's first event step fails, as a wait's bookkeeping may."""
    step = master._processWaitEvent

    def failing(*args):
        vars(master)["_processWaitEvent"] = step
        raise RuntimeError("event step failed")

    vars(master)["_processWaitEvent"] = failing


def raising(*event):
    raise RuntimeError("callback failed")


USER_CODE = {
    # where: (what the callback does, the line a log handler acts on, or None)
    "callback": (None, None),
    "callback's failure line": (raising, "ev-1 port 1: Event callback failed"),
    "event's failure line": (None, "ev-1 port 1: Failed to process event"),
}


@pytest.mark.parametrize("where", list(USER_CODE))
def test_threads_asking_for_the_lock_go_on_while_the_tick_runs_the_users_code(tick_master, event_front, where):
    master = tick_master
    master.push(1)
    callback, line = USER_CODE[where]
    finished = []

    def userCode(*event):
        # Waits for another thread's use of the master.
        reader = start("reader", lambda: take(master))
        reader.join(BOUND)
        finished.append(not reader.is_alive())
        return reader

    if line is None:
        master.setEventCallback(None, callback or userCode, event_front)
    else:
        master.setEventCallback(None, callback or (lambda *event: None), event_front)
        event_front._logger = LineHook(event_front._logger, line, userCode)
        if where == "event's failure line":
            failingEventStep(master)
    tick = start("tick", master._eventTimerCallback)
    joinAll([tick])
    assert finished == [True], "the reader waited for the tick's user code"
    assert "reader" in master.holders


def test_a_bounded_wait_that_gives_up_leaves_nobody_waiting_for_it(turns_master, turn_watch):
    master, lock = turns_master, turns_master._threadLock
    opened, stop, loop = loopingFromItsGate(master)
    # A stream tick waits a bounded time for the master's link lock; its
    # stream is long gone, so it has nothing to do once it gives up.
    tick = start("tick", master._pdStreamTimerCallback)
    try:
        assert lock.awaitWaiter(tick), "the tick does not wait"
        opened.set()
        # The tick waits long while the looping thread has the lock again
        # and again: the looping thread defers to it, and it is never let in.
        deferred = turn_watch.defers(loop)
        tick.join(BOUND)
        count = len(master.holders)
        wentOn = master.waitHolds(count + 1)
    finally:
        opened.set()
        stop.set()
    joinAll([loop, tick])
    assert deferred, "the looping thread did not defer to the waiting tick"
    assert wentOn, "the looping thread still defers to a tick that gave up"
    assert set(master.holders) == {"looping"}


def test_a_log_handler_asking_for_the_lock_it_runs_under_is_refused_naming_its_call(zm, event_master, event_front):
    master = event_master(connect=True)
    # Setting the period stops the running timer under the master's lock,
    # and logs that it did.
    hook = event_front._logger = LineHook(event_front._logger, "Stopped event checking timer",
                                          lambda: master.getEventCollectionSize(1))
    master.eventCheckPeriod = 0.3
    assert hook.ran.is_set()
    assert errorOf(hook.outcome) == refusedUnderLock(type(master).getEventCollectionSize)
    assert not master._threadLock.locked() and master.getEventCollectionSize(1) == 10


@contextlib.contextmanager
def tickWaiting(master, waits):
    """The master's event tick on a thread of its own, with one event to
    read, in its wait for the master's lock with its first claim on it (in
    its own step after the read, which takes no lock), the lock itself free:
    held at its gate there until the block ends (`waits`: the DriverWaits of
    the master's lock)."""
    master.readsTakeTheLock = False
    master.push(1)
    with waits.tickInItsWait(master) as tick:
        yield tick


@contextlib.contextmanager
def tickWaitingAtAWatchedLock(master, lock):
    """As `tickWaiting`, on a master whose lock is a WatchedLock (`lock`) put
    in place of its own: the tick keeps its claim on it in the master's own
    steps, so it is held in the wait of the first of them (the collection
    size it looks up for the event it read)."""
    master.push(1)
    read, readDone, goOn = master.readEvent, threading.Event(), threading.Event()

    def reading(port=None):
        event = read(port)
        readDone.set()
        assert goOn.wait(BOUND), "the tick was not let go on"
        return event

    vars(master)["readEvent"] = reading
    ticks = [start("tick", master._eventTimerCallback)]
    try:
        assert readDone.wait(BOUND), "the tick did not read"
        with lock:
            lock.gates["tick"] = threading.Event()
            goOn.set()
            assert lock.awaitWaiter(ticks[0]), "the tick did not wait for the lock"
        yield ticks[0]
    finally:
        goOn.set()
        lock.gates.pop("tick", threading.Event()).set()
        joinAll(ticks)


@pytest.mark.parametrize("watched", [False, True], ids=["the driver's own lock", "a lock put in its place"])
def test_a_child_process_forked_while_a_tick_keeps_its_priority_takes_the_masters_lock(zm, event_master, monkeypatch,
                                                                                      watched):
    waits = boundDriverWaits(zm, monkeypatch)
    master = event_master()
    staging = lambda: tickWaiting(master, waits)  # noqa: E731
    if watched:
        lock, _ = watchMasterLocks(master)
        staging = lambda: tickWaitingAtAWatchedLock(master, lock)  # noqa: E731

    def takeInTheChild():
        # Through the driver, and by a take of the application's.
        with master._threadLock:
            pass
        return master.getEventCollectionSize(1)

    with staging():
        answer = answerOfAChild(takeInTheChild)
    assert answer == "10", "the child waited for a tick's priority, of a thread it does not have"
    assert master.getEventCollection(1)


def test_a_try_finds_the_free_lock_taken_while_the_tick_waits_for_it_with_its_claim(zm, event_master, monkeypatch):
    waits = boundDriverWaits(zm, monkeypatch)
    master = event_master()
    lock = master._threadLock

    def trying():
        # From a thread that owes the tick no turn.
        tried = lock.acquire(False)
        if tried:
            lock.release()
        return tried

    with tickWaiting(master, waits):
        free = not lock.locked()
        tried = outcomeOnAnotherThread(trying)
    assert free and tried == Outcome(False, None)
    # The claim went with the tick.
    assert lock.acquire(False)
    lock.release()
    assert not master.pending


@contextlib.contextmanager
def heldWhileTheTickWaits(master, waits):
    """This thread holds the master's lock (`with master._threadLock:`) while
    the master's event tick, on a thread of its own with one event to read,
    waits for it with first claim on it (in its own step after the read,
    which takes no lock)."""
    master.readsTakeTheLock = False
    master.push(1)
    ticks = []
    try:
        with master._threadLock:
            ticks.append(start("tick", master._eventTimerCallback))
            assert waits.awaitWaiter(ticks[0]), "the tick did not wait for the lock"
            yield ticks[0]
    finally:
        joinAll(ticks)


# How the parent stands as it forks: (staging, what the child answers: a try,
# whether a call of the driver's is refused as made under this thread's
# hold, the release, and a try again).
FORKED = {
    "the tick keeps its claim on the free lock": (tickWaiting, "(True, True, None, True)"),
    "this thread holds the lock that the tick waits for": (heldWhileTheTickWaits, "(False, True, None, True)"),
}


@pytest.mark.parametrize("parent", list(FORKED))
def test_a_forked_child_refuses_a_call_under_its_own_hold_and_its_tries_meet_no_claim_of_the_parent(
        zm, event_master, monkeypatch, parent):
    waits = boundDriverWaits(zm, monkeypatch)
    master = event_master()
    lock = master._threadLock
    name = type(master).getEventCollectionSize.__qualname__

    def inTheChild():
        tried = lock.acquire(False)
        refused = errorOf(outcomeHere(lambda: master.getEventCollectionSize(1))) == refusedHeldHere(name)
        return tried, refused, lock.release(), lock.acquire(False)

    staging, answer = FORKED[parent]
    with staging(master, waits):
        answered = answerOfAChild(inTheChild)
    assert answered == answer
    assert not lock.locked() and not master.pending
