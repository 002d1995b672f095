"""The turns of a master lock as the driver takes it: threads get the lock
in the order they asked, a thread that lets it go and asks again at once
comes after those who waited, and one that gives up its bounded wait passes
its turn on. A lock that the user's code, run under it, asks for again is
refused naming the call; the driver's own steps asking again keep the
driver's error. The master's lock is watched: a wait that could never end
fails the test instead of hanging it."""
import os
import select
import signal
import threading
import warnings

import pytest

from peers.races import LineHook, errorOf, refusedUnderLock, watchMasterLocks

BOUND = 10


@pytest.fixture
def turns_master(zm, family):
    """A master of the test family with a watched `_threadLock`, whose lock
    holders are kept in `holders` by thread name: `setEventCallback` holds
    the lock while it calls `_setupEventTimer`, which records the holder and,
    the first time a thread with a gate (`gate(name)`) comes, stops there
    until the gate is opened."""

    class TurnsMaster(family.cls):
        def __init__(self, *args, **kwargs):
            self.holders = []
            self.gates = {}
            super().__init__(*args, **kwargs)

        def gate(self, name):
            """-> (set once the thread holds the lock, set by the test to let it go on)"""
            self.gates[name] = (threading.Event(), threading.Event())
            return self.gates[name]

        def _setupEventTimer(self):
            name = threading.current_thread().name
            self.holders.append(name)
            entered, opened = self.gates.pop(name, (None, None))
            if entered is not None:
                entered.set()
                assert opened.wait(BOUND), "the gate of %s was not opened" % name

    master = family("turns", cls=TurnsMaster)
    watchMasterLocks(master)
    return master


def take(master):
    master.setEventCallback(None, None)


def start(name, call):
    thread = threading.Thread(target=call, name=name)
    thread.start()
    return thread


def test_threads_get_the_lock_in_the_order_they_asked_and_nobody_barges(turns_master, turn_watch):
    master = turns_master

    def holder():
        take(master)
        # Let go and ask again at once, as a thread reading in a loop does.
        take(master)

    # A few rounds: whether a thread that asks again at once overtakes the
    # waiting ones is a race the order of turns must not leave to chance.
    for _ in range(3):
        del master.holders[:]
        entered, opened = master.gate("holder")
        threads = [start("holder", holder)]
        assert entered.wait(BOUND)
        for name in ("w1", "w2", "w3"):
            threads.append(start(name, lambda: take(master)))
            assert turn_watch.waitsForTurn(threads[-1], master._threadLock), "%s does not wait" % name
        opened.set()
        for thread in threads:
            thread.join(BOUND)
        assert not any(thread.is_alive() for thread in threads)
        assert master.holders == ["holder", "w1", "w2", "w3", "holder"]


def test_a_thread_that_gives_up_its_bounded_wait_passes_its_turn_on(turns_master, turn_watch):
    master = turns_master
    entered, opened = master.gate("holder")
    holder = start("holder", lambda: take(master))
    assert entered.wait(BOUND)
    # A stream tick waits a bounded time for the master's link lock; its
    # stream is long gone, so it has nothing to do once it gives up.
    tick = start("tick", master._pdStreamTimerCallback)
    assert turn_watch.waitsForTurn(tick, master._threadLock), "the tick does not wait"
    after = start("after", lambda: take(master))
    assert turn_watch.waitsForTurn(after, master._threadLock), "the next thread does not wait"
    tick.join(BOUND)
    assert not tick.is_alive()
    opened.set()
    for thread in (holder, after):
        thread.join(BOUND)
    assert not holder.is_alive() and not after.is_alive(), "the turn given up was not passed on"
    assert master.holders == ["holder", "after"]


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


def test_a_child_process_forked_while_a_tick_keeps_its_turn_takes_the_masters_lock(event_master):
    master = event_master()
    master.push(1)
    reading, goOn = threading.Event(), threading.Event()
    read = master.readEvent

    def held(port=None):
        # The tick keeps its turn on the master's lock across its reads; the
        # lock itself is free between them.
        reading.set()
        assert goOn.wait(BOUND), "the tick was not let go on"
        return read(port)

    master.readEvent = held
    tick = start("tick", master._eventTimerCallback)
    try:
        assert reading.wait(BOUND), "the tick did not read"
        readEnd, writeEnd = os.pipe()
        with warnings.catch_warnings():
            # Forking beside a running thread: what the child does is known.
            warnings.simplefilter("ignore", DeprecationWarning)
            child = os.fork()
        if child == 0:
            os.close(readEnd)
            try:
                os.write(writeEnd, b"%d" % master.getEventCollectionSize(1))
            finally:
                os._exit(0)
        os.close(writeEnd)
        try:
            ready, _, _ = select.select([readEnd], [], [], BOUND)
            answer = os.read(readEnd, 16) if ready else None
        finally:
            os.close(readEnd)
            if answer is None:
                os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
    finally:
        goOn.set()
        tick.join(BOUND)
    assert answer == b"10", "the child waited for a turn kept by a thread it does not have"
    assert master.getEventCollection(1)
