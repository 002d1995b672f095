"""The TMG-IP base driver's socket lock, which every TMG-IP master uses as
its link lock, under load and under the user's code. Threads reading as
fast as a master answers leave that master's event-check timer its turn,
and two masters' timers theirs beside eight readers of each on the one
socket: every event the driver decodes reaches the application's callback,
none late, and the takes of the driver's own steps come before the readers
asking meanwhile, whether the tick calls those steps itself (polling the
master at every step or not), through lambdas around them, or through
Python functions on the base driver's instance that call its own (and that
wait, now and then, for a read of the master on another thread, which goes
through). Only those take first place: not the same read in another
master's step on the socket that the application's step calls, nor the
tick's take of the master's own lock, which is not its link. A step of one
master's tick written in C, sleeping or waiting for the reader, keeps no
reader of another master on the socket waiting, and a step in Python that
reads its master in a loop leaves the other master's readers their turn.
Code that takes the socket lock directly in a loop, as the front package
does, gets no more than its share beside four readers, and waits while the
tick drains.
The event tick's callbacks and failure lines read from their own master
among busy readers, with one master or two on the socket, and the ticks and
the readers go on. A thread that holds a master's own lock and asks for the
socket while the tick drains waits, and the tick's event is still
collected. A request from a log handler during an exchange, to the same
master or to another one behind the same socket lock, is refused, naming
the call."""
import functools
import importlib
import itertools
import threading

import pytest

from peers.app_steps import C_STEPS, LOOP_HOLDS_PER_READ, READS, cStepBesideAReader, loopOfReadsBesideReaders
from peers.busy import (STEP_KINDS, TICK_STEPS, Busy, EventTally, Readers, TickUse, deliveredAmongReaders,
                        deliveredAmongReadersOfEach, usesAmongReaders)
from peers.direct_holds import fairShare, readersShare, tickBesideTheTaker
from peers.handoff import HOW, HandOff
from peers.lock_double import TurnWatch
from peers.races import LineHook, boundDriverWaits, errorOf, joinAll, outcomeHere, refusedUnderLock, start
from peers.tmg_master import event_telegram
from tarvix.standin import Velumet

zm = importlib.import_module("tarvix.base._Zentrope")

EVENTS = 100


def pollingAtEveryStep(master):
    """The driver's own steps, each polling the master first (no quiet time
    asked): the master's steps call the base driver's by name, and the poll
    that those send under the socket lock is a take of the event work's."""
    master.baseDrv.minEventcheckTime = 0


# The tick's steps as the application puts them (STEP_KINDS, or the
# driver's own polling at every step), the masters on the one socket of the
# base driver, and the threads reading each of them.
TICK_KINDS = dict(STEP_KINDS, **{"the driver's own, polling at every step": pollingAtEveryStep})
BUSY_TICKS = [
    ("the driver's own", 1, 4),
    ("lambdas around the driver's own", 1, 4),
    ("lambdas around the driver's own", 2, 8),
    ("the driver's own, polling at every step", 1, 4),
    ("the driver's own, polling at every step", 2, 8),
]


@pytest.mark.parametrize("steps, masters, readers", BUSY_TICKS)
def test_readers_leave_the_event_timer_its_turn_and_every_decoded_event_is_delivered(tick_waits, ipMasters, connect,
                                                                                     steps, masters, readers):
    busy, calls = [], []
    for peer in ipMasters(masters):
        peer.serviceTime = 0.02
        master = connect(peer, eventCheckPeriod=0.1)
        # The one socket of the base driver receives the events of every
        # master; each tally counts its own master's.
        tally = EventTally(master.baseDrv, master, Velumet())
        busy.append(Busy(lambda master=master: master.readProcessData(1, None), peer.sendUnasked, tally))
        calls.append(TICK_KINDS[steps](master))
    # As many events in all, however many masters share them.
    codes = [0x5000 + i for i in range(EVENTS // masters)]
    # One port: ten of its events queued at most. Where two masters share
    # the socket, both ticks wait for its lock among the readers of both.
    deliveredAmongReadersOfEach(busy, 1, codes, tick_waits, readers=readers)
    # Each tick went through the application's steps.
    assert all(each is None or all(each[name] for name in TICK_STEPS) for each in calls), calls


# The base driver's steps that a TMG-IP master's own steps call by name, at
# every step of its tick.
BASE_STEPS = ["readEvent", "getStatusEventAvailable", "_checkUpdateEvents"]


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("name", BASE_STEPS)
def test_a_base_driver_step_replaced_by_python_code_may_wait_for_a_read_of_the_master_on_another_thread(
        ipMasters, connect, name, how):
    peer, = ipMasters(1)
    master = connect(peer, eventCheckPeriod=0.1)
    handOff = HandOff(lambda: master.readProcessData(1, None), how, times=2)
    drv = master.baseDrv
    step = getattr(drv, name)

    def replaced(*args, **kwargs):
        handOff.run()
        return step(*args, **kwargs)

    vars(drv)[name] = replaced
    try:
        tally = EventTally(drv, master, Velumet())
        for code in (0x5001, 0x5002):
            peer.sendUnasked(event_telegram(1, code))
        done = handOff.waitDone()
        settled = tally.waitSettled(2, 10)
        master.eventCheckPeriod = 0
    finally:
        del vars(drv)[name]
    handOff.finish()
    assert done and settled
    assert [outcome.error for outcome in handOff.outcomes] == [None] * 2
    assert sorted(tally.delivered) == [0x5001, 0x5002]


# How often the base driver's availability check below hands a read to a
# worker.
HAND_OFF_EVERY = 10


def test_base_driver_steps_in_python_calling_its_own_keep_the_ticks_claim_and_may_wait_for_a_read_on_another_thread(
        tick_waits, ipMasters, connect):
    peer, = ipMasters(1)
    peer.serviceTime = 0.02
    master = connect(peer, eventCheckPeriod=0.1)
    drv = master.baseDrv
    # The tick checks at least once after each event: as many hand-offs as
    # tens of events.
    handOff = HandOff(lambda: master.readProcessData(1, None), "a join", times=EVENTS // HAND_OFF_EVERY)
    readEvent, getStatusEventAvailable, checks = drv.readEvent, drv.getStatusEventAvailable, itertools.count(1)

    # Python functions on the base driver's instance in place of the steps
    # that the master's own steps call by name, each calling the base
    # driver's own: the takes of those claim first place. At every tenth
    # check the tick waits for a read of its own master on another thread,
    # which claims nothing and goes through.
    def reading(*args, **kwargs):
        return readEvent(*args, **kwargs)

    def checking(*args, **kwargs):
        if next(checks) % HAND_OFF_EVERY == 0:
            handOff.run()
        return getStatusEventAvailable(*args, **kwargs)

    vars(drv).update(readEvent=reading, getStatusEventAvailable=checking)
    try:
        tally = EventTally(drv, master, Velumet())
        deliveredAmongReaders(lambda: master.readProcessData(1, None), peer.sendUnasked, tally, 1,
                              [0x5000 + i for i in range(EVENTS)], tick_waits)
        # The check after the last event follows its delivery on the tick's
        # thread, which a loaded host may run well after this one: it is
        # waited for before the checking step goes.
        done = handOff.waitDone(10)
        master.eventCheckPeriod = 0
    finally:
        del vars(drv)["readEvent"], vars(drv)["getStatusEventAvailable"]
    handOff.finish()
    assert done, "%d of %d hand-offs" % (len(handOff.outcomes), EVENTS // HAND_OFF_EVERY)
    assert [outcome.error for outcome in handOff.outcomes] == [None] * len(handOff.outcomes)


@pytest.mark.parametrize("step", C_STEPS)
def test_a_step_written_in_c_in_one_masters_tick_keeps_no_reader_of_another_master_on_its_socket_waiting(
        ipMasters, connect, step):
    peerA, peerB = ipMasters(2)
    a, b = connect(peerA, eventCheckPeriod=0.1), connect(peerB)
    outcome = cStepBesideAReader(a, Velumet(), lambda: b.readProcessData(1, None),
                                 lambda i: peerA.sendUnasked(event_telegram(1, 0x5000 + i % 0x100)), step)
    assert outcome is not None, "the reader waited for the other master's step"
    assert outcome.error is None


# What a loop of the application's in one master's tick calls, as a
# callable written in C that the loop's own code calls: one of its master's
# reads; the base driver's helper that the event steps send their poll
# through (the master's info request), called by the loop itself; its
# master's own `readEvent`, whose first call claims as the step would; or
# the other master's, which the tick did not call.
LOOP_CALLS = {
    "a read": lambda a, b: functools.partial(a.readProcessData, 1, None),
    "the helper the event steps poll with":
        lambda a, b: functools.partial(a.baseDrv._sendTMG, a.address, bytes.fromhex("0500026700"), None),
    "its master's own readEvent": lambda a, b: functools.partial(type(a).readEvent, a),
    "the other master's readEvent": lambda a, b: functools.partial(type(b).readEvent, b),
}


@pytest.mark.parametrize("name", ["readingFirst", "_sendTMG"])
@pytest.mark.parametrize("calls", list(LOOP_CALLS))
def test_a_python_steps_loop_of_reads_in_one_masters_tick_leaves_the_readers_of_another_on_its_socket_their_turn(
        ipMasters, connect, calls, name):
    peerA, peerB = ipMasters(2)
    a, b = connect(peerA, eventCheckPeriod=0.1), connect(peerB)
    # Every call of an event step polls its master first.
    a.baseDrv.minEventcheckTime = 0
    loops, readers = loopOfReadsBesideReaders(a, LOOP_CALLS[calls](a, b), lambda: b.readProcessData(1, None),
                                              "readEvent", name)
    assert min(readers) >= READS, (loops, readers)
    assert loops <= LOOP_HOLDS_PER_READ * max(readers), (loops, readers)


DIRECT_HOLDS = 200


def directReads(master):
    """As the front package does: the master's link, the base driver's
    socket lock, held around reads that take no lock of their own."""
    def direct():
        with master._commThreadLock:
            master.readProcessData(1, None, noLock=True)
    return direct


def deviceReads(master, front):
    device = zm.TmgIp(master, 1, front)
    device.connect()
    return device.readProcessData


# An application's readers: through the master driver, or through the
# device driver of the port.
READERS = {
    "master": lambda master, front: lambda: master.readProcessData(1, None),
    "device": deviceReads,
}


@pytest.mark.parametrize("reader", list(READERS))
def test_code_taking_the_socket_lock_directly_beside_four_readers_gets_no_more_than_its_share(ipMasters, connect,
                                                                                              front, reader):
    peer, = ipMasters(1)
    master = connect(peer)
    readers, direct = readersShare(READERS[reader](master, front), directReads(master), DIRECT_HOLDS)
    assert fairShare(readers, direct), "readers %d, direct taker %d" % (readers, direct)


def test_the_event_tick_keeps_its_turn_beside_code_taking_the_socket_lock_directly_and_every_event_arrives(
        tick_waits, ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer, eventCheckPeriod=0.1)
    # The one socket of the base driver receives the events of every master.
    tickBesideTheTaker(directReads(master), master, peer.sendUnasked, 1, EventTally(master.baseDrv, master, Velumet()),
                       tick_waits)


USES = 5
BOUND = 10


@pytest.mark.parametrize("readers", [2, 4])
@pytest.mark.parametrize("where", TickUse.WHERE)
def test_the_event_ticks_user_code_reading_from_its_own_master_among_readers_goes_through(ipMasters, connect, front,
                                                                                           zm_module, monkeypatch,
                                                                                           where, readers):
    # Before the base driver is made: its socket lock is every master's link lock.
    boundDriverWaits(zm_module, monkeypatch)
    peer, = ipMasters(1)
    peer.serviceTime = 0.005
    master = connect(peer, eventCheckPeriod=0.1)
    value = master.readProcessData(1, None)
    tick = TickUse(master, front, lambda: master.readProcessData(1, None), where, Velumet())
    outcomes = usesAmongReaders(lambda: master.readProcessData(1, None),
                                lambda i: peer.sendUnasked(event_telegram(1, 0x5000 + i)), tick, readers, USES)
    assert [(outcome.error, outcome.value) for outcome in outcomes] == [(None, value)] * USES


def test_two_masters_on_one_socket_each_ticks_callback_reading_from_its_own_master_among_readers_goes_through(
        ipMasters, connect, front, zm_module, monkeypatch):
    boundDriverWaits(zm_module, monkeypatch)
    peers = ipMasters(2)
    masters = [connect(peer, eventCheckPeriod=0.1) for peer in peers]
    ticks = []
    for peer, master in zip(peers, masters):
        peer.serviceTime = 0.005
        ticks.append(TickUse(master, front, lambda master=master: master.readProcessData(1, None), "callback",
                             Velumet()))
    with Readers(lambda: [master.readProcessData(1, None) for master in masters]) as reading:
        for i in range(USES):
            # Both ticks drain at once, each letting the other's callback
            # and the readers through.
            for peer in peers:
                peer.sendUnasked(event_telegram(1, 0x5000 + i))
            for tick in ticks:
                assert tick.waitUsed(i + 1), "%d of %d uses ended" % (len(tick.outcomes), i + 1)
        assert reading.waitReads(reading.reads + 4), "the readers stopped reading"
    assert reading.errors == [], reading.errors
    assert [[outcome.error for outcome in tick.outcomes] for tick in ticks] == [[None] * USES] * 2


def test_a_log_handler_of_an_events_line_waiting_for_a_request_to_another_master_on_the_socket_goes_on(
        ipMasters, connect, front, zm_module, monkeypatch):
    boundDriverWaits(zm_module, monkeypatch)
    peerA, peerB = ipMasters(2)
    a, b = connect(peerA, eventCheckPeriod=0.1), connect(peerB)
    value = b.readProcessData(1, None)
    # The event's line is logged under A's own lock; the tick asks for
    # nothing on the socket while its handler runs.
    requests, handled = [], threading.Event()

    def waitForARequestToB():
        other = threading.Thread(target=lambda: requests.append(outcomeHere(lambda: b.readProcessData(1, None))))
        other.start()
        other.join(BOUND)
        handled.set()
        return not other.is_alive()

    hook = front._logger = LineHook(front._logger, "%s port 1: Read event" % a.address, waitForARequestToB)
    peerA.sendUnasked(event_telegram(1, 0x5001))
    assert handled.wait(3 * BOUND), "the event's line was not logged"
    assert hook.outcome.value is True, "the request to the other master waited for the tick"
    assert [(outcome.value, outcome.error) for outcome in requests] == [(value, None)]


def test_a_thread_holding_the_masters_lock_that_asks_for_the_socket_while_the_tick_drains_just_waits(
        ipMasters, connect, front, zm_module, monkeypatch):
    waits = boundDriverWaits(zm_module, monkeypatch)
    peer, = ipMasters(1)
    master = connect(peer, eventCheckPeriod=0.1)
    value = master.readProcessData(1, None)
    # The tick, at its first read of the events, waits for the socket lock
    # with its claim on it, and is held there once the lock is free.
    timer = master._eventTimer
    waits.stop(timer.name)
    with master._commThreadLock:
        for code in (0x5001, 0x5002):
            master.baseDrv._processEvent(event_telegram(1, code), master.address)
        assert waits.awaitWaiter(timer), "the tick did not wait for the socket lock"
    # The master's own lock held, its socket asked for: the tick asks for
    # the master's lock for its first event.
    setup, reads, delivered, both = master._setupEventTimer, [], [], threading.Event()

    def callback(port, code):
        delivered.append(code)
        if len(delivered) == 2:
            both.set()

    def settingUp():
        reads.append(master.readProcessData(1, None))
        setup()

    vars(master)["_setupEventTimer"] = settingUp
    asking = threading.Thread(target=lambda: master.setEventCallback(None, callback, Velumet()), name="asking")
    asking.start()
    try:
        deferred = waits.awaitWaiter(asking)
    finally:
        waits.go(timer.name)
        asking.join(10)
    assert deferred, "the thread asking for the socket did not wait for the tick"
    assert not asking.is_alive() and reads == [value]
    # The events the tick read once the thread let go are delivered and
    # collected.
    assert both.wait(10) and delivered == [0x5001, 0x5002]
    assert [event[0] for event in master.getEventCollection(1)] == [0x5001, 0x5002]


def readingTheOtherMastersFirst(a, b):
    """`readEvent` put on A's instance in Python: B's step first, which reads
    through the same base driver, then A's own."""
    own = type(a).readEvent

    def step(port=None):
        b.readEvent(port)
        return own(a, port)
    vars(a)["readEvent"] = step


# The lock the test holds as A's tick asks for it, what the tick's first
# take of it waits in, and whether that take claims first place: the base
# driver's read that the master's own step calls does; the same read in
# another master's step, called by the application's step in A's, does
# not, though both masters' link is the one socket lock; nor does the
# tick's take of A's own lock, which is not its link lock.
TICK_TAKES = {
    "the socket lock, in the master's own step": ("_commThreadLock", lambda a, b: None, True),
    "the socket lock, in another master's step": ("_commThreadLock", readingTheOtherMastersFirst, False),
    "the master's own lock, for the event": ("_threadLock", lambda a, b: None, False),
}
# A thread asking for that lock: a read goes out under the socket lock;
# the collection's size is read under the master's own.
ASKING = {
    "_commThreadLock": lambda master: master.readProcessData(1, None),
    "_threadLock": lambda master: master.getEventCollectionSize(1),
}


@pytest.mark.parametrize("take", list(TICK_TAKES))
def test_a_thread_asking_while_the_tick_waits_for_a_lock_defers_to_its_masters_own_read_of_the_socket_only(
        ipMasters, connect, zm_module, monkeypatch, take):
    # Before the base driver is made: its socket lock is every master's link lock.
    waits = boundDriverWaits(zm_module, monkeypatch)
    masters = []
    for peer in ipMasters(2):
        # No event timer: the test runs A's tick on a thread of its own.
        masters.append(connect(peer, connect=False))
        masters[-1].connect(None, True)
    a, b = masters
    # A thread that defers to the tick waits on a lock of the watch's.
    turns = TurnWatch()
    monkeypatch.setattr(zm_module, "threading", turns.module)
    name, put, claims = TICK_TAKES[take]
    put(a, b)
    # An event of A's, filed under the socket lock as the receive path files it.
    with a._commThreadLock:
        a.baseDrv._processEvent(event_telegram(1, 0x5001), a.address)
    threads = []
    with getattr(a, name):
        threads.append(start("tick", a._eventTimerCallback))
        assert waits.awaitWaiter(threads[0]), "the tick did not wait for the lock"
        threads.append(start("asking", lambda: ASKING[name](a)))
        seen = turns.defers(threads[-1]) if claims else waits.awaitWaiter(threads[-1])
    joinAll(threads)
    assert seen, "a thread asking while the tick waited for %s did not %s" % (
        take, "wait for the tick" if claims else "go to the lock beside it")
    assert [event[0] for event in a.getEventCollection(1)] == [0x5001]


REQUESTS = {
    "read": lambda master: master.read(1, 16),
    "readProcessData": lambda master: master.readProcessData(1, None),
    "getPortModes": lambda master: master.getPortModes(),
    "getMasterInfo": lambda master: master.getMasterInfo(),
}


@pytest.mark.parametrize("whose", ["same master", "another master"])
@pytest.mark.parametrize("request_", list(REQUESTS))
def test_a_request_from_a_log_handler_during_an_exchange_is_refused_naming_it(ipMasters, connect, front, request_,
                                                                              whose):
    peers = ipMasters(2)
    a, b = (connect(peer, eventCollectionSize=0) for peer in peers)
    target = a if whose == "same master" else b
    hook = front._logger = LineHook(front._logger, "TMG-IP %s: send" % a.address,
                                    lambda: REQUESTS[request_](target))
    assert a.read(1, 16) == b"Tarvix Devices"
    assert hook.ran.is_set()
    assert errorOf(hook.outcome) == refusedUnderLock(getattr(type(target), request_))
    # The refusal left the masters as they were: the request works from here.
    REQUESTS[request_](target)
