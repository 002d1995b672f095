"""A master kept busy, for tests and benchmarks: threads that read from it
as fast as it answers, unasked telegrams paced on a clock of their own, and
a tally of the master's events from the driver's decoding to the
application's callback.

`Readers(read, count)` calls `read()` from `count` threads in a loop until
it is stopped (leaving its `with` block); `reads` counts the calls that
returned (`each`, per thread by its name, `names`), `errors` keeps what the
others raised; `waitReads(count, bound)`
waits until `count` calls have returned, `waitAllRead(bound)` until every
one of its threads has had a call return.

`Paced(send, items, every)` sends the items one at a time through
`send(item)`, one every `every` seconds, from a thread of its own; `done` is
set once the last has gone out.

`TickWaits()` watches the event tick's waits at the master's lock without
a step of the test's in the tick: `module` is the driver module's
`threading` for the test (monkeypatched in as `zm.threading` before the
master's locks are made: the `tick_waits` fixture), whose locks keep in
`during`, per take of the tick's thread that waited (for its turn, then at
the lock), the calls of `taker` (a `Readers`, set by the case) that ended
meanwhile, and in `mostOfOne` the most that one of its threads ended (in
`waited` the same takes as (thread, calls ended meanwhile)); and
in `turns` the tick's waits for its turn (a thread that defers to another's
claim waits on a lock it makes itself). A take of the tick's own claims the
lock: it never waits for its turn, and while it waits at the lock each
thread ends at most the hold it is in, or the one it waited for before the
tick asked. Where several masters' readers share one lock (TMG-IP masters
on one socket), `taker` is `AllReaders` of them all.

`STEP_KINDS` names the ways the application may put the tick's steps that
take the lock (`TICK_STEPS`: `readEvent`, `getStatusEventAvailable`) in
front of the driver's own: as they are, overridden in a subclass whose
methods call `super()` (`overridesCallingSuper`), in lambdas on the
instance around the driver's own (`asApplicationSteps`), or as a
`functools.partial` of the driver's own function put on the instance
(`partialsOfTheDriversOwn`). Each put returns the calls of each step that
went through its Python code (None where the kind has none of its own):
the takes of the driver's own steps claim first place however they are
reached.

`EventTally(owner, master, front)` counts the events that the driver decoded
(`owner._processEvent`, wrapped on the instance: the master driver for a USB
master, its base driver for a TMG-IP master, whose one socket receives for
every master) and the events that `master`'s master-wide callback got, each
by its event code, with the time from decoding to delivery; once
`watch(waits)` has given it a TickWaits, also what stood between each event
and its callback (`waitedFor`, a Lag per event delivered: the events queued
before it, the takes of its tick's that waited meanwhile, the readers' calls
that ended while those waited, and all the readers' calls that ended
meanwhile). `waitSettled(count, bound)` waits until `count` events were
decoded and as many delivered. `waitQuiet(quiet, bound)` waits until none
was delivered for `quiet` seconds.

`TickUse(master, front, use, where, iodd)` is the user's code of a master's
event tick calling `use()` on every event: the event callback itself (its
events parsed by `iodd`, `front` when not given), or a log handler on the
tick's "Event callback failed" line (the front logger's, `front._logger`),
made once a tick has begun with that handler in place. `usesAmongReaders(read,
send, tick, readers, events)` files events one at a time while `readers`
threads call `read()`, and checks that every use ended and the readers
read on.

`deliveredAmongReaders(read, send, tally, port, codes, waits, readers=4)`
runs the whole case: `readers` threads of `read`, an event telegram of
`port` for each of `codes` sent through `send`, paced by the reads and by
the callback rather than by a clock, and the checks that every decoded
event reached the callback while the readers read on; with `waits` (a
TickWaits), also that no take of the tick's waited for its turn and that
each reader ended one hold at most while one waited at the lock, and that
no event waited behind more of the readers' holds than that allows for the
tick's takes between its decoding and its callback (`mostHeldUp`).
`deliveredAmongReadersOfEach(busy, port, codes, waits, readers)` is the
same case for several masters at once, each a `Busy(read, send, tally)`
with `readers` threads of its own, all of them watched as one while a tick
waits.

Every wait is on an event or a condition with a bound.
"""
import _thread
import collections
import contextlib
import functools
import threading
import time

from peers.lock_double import module
from peers.races import LineHook, outcomeHere
from peers.tmg_master import event_telegram


class Readers:
    def __init__(self, read, count=4, name="reader"):
        self.count = count
        self._read = read
        self._stop = threading.Event()
        self._lock = threading.Condition()
        self.reads = 0
        self.each = collections.Counter()
        self.errors = []
        self._threads = [threading.Thread(target=self._run, name="%s-%d" % (name, i), daemon=True)
                         for i in range(count)]
        self.names = [thread.name for thread in self._threads]
        self._readers = set()

    def _run(self):
        while not self._stop.is_set():
            try:
                self._read()
            except Exception as error:  # noqa: BLE001 - kept for the test to look at
                with self._lock:
                    self.errors.append(error)
                continue
            with self._lock:
                self.reads += 1
                self.each[threading.current_thread().name] += 1
                self._readers.add(threading.current_thread())
                self._lock.notify_all()

    def ended(self):
        """The calls that returned so far, per thread by its name."""
        return dict(self.each)

    def waitReads(self, count, bound=10):
        """Whether `count` reads had returned within `bound` seconds."""
        with self._lock:
            return self._lock.wait_for(lambda: self.reads >= count, bound)

    def waitAllRead(self, bound=10):
        """Whether every thread had a call return within `bound` seconds."""
        with self._lock:
            return self._lock.wait_for(lambda: len(self._readers) == self.count, bound)

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self, bound=10):
        self._stop.set()
        for thread in self._threads:
            thread.join(bound)
        alive = [thread.name for thread in self._threads if thread.is_alive()]
        assert not alive, "readers still reading: %s" % alive


class Paced:
    def __init__(self, send, items, every):
        self._send = send
        self._items = list(items)
        self._every = every
        self._stop = threading.Event()
        self.done = threading.Event()
        self.sentAt = []
        self._thread = threading.Thread(target=self._run, name="paced", daemon=True)

    def _run(self):
        next_ = time.monotonic()
        for item in self._items:
            # The pace of the sender, not a wait for anything of the host.
            if self._stop.wait(max(0.0, next_ - time.monotonic())):
                return
            self.sentAt.append(time.monotonic())
            self._send(item)
            next_ += self._every
        self.done.set()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)


class TickWaits:
    def __init__(self):
        self.during = []
        self.mostOfOne = []
        self.waited = []
        self.turns = 0
        self.taker = None
        self._since = {}
        self.module = module(threading, self._lock)

    def _lock(self):
        watch, lock = self, _thread.allocate_lock()
        # A thread that defers to another's claim on a master lock waits on
        # a lock that it makes itself for the purpose.
        maker = threading.current_thread()

        class Watched:
            def acquire(self, blocking=True, timeout=-1):
                taker, me = watch.taker, threading.current_thread()
                if not blocking or taker is None or not me.name.startswith("EventTimer"):
                    return lock.acquire(blocking, timeout)
                # From the first wait of a take on, for its turn or at the
                # lock, until it has the lock.
                since = watch._since.setdefault(me, (taker.reads, taker.ended()))
                try:
                    return lock.acquire(True, timeout)
                finally:
                    if me is maker:
                        watch.turns += 1
                    else:
                        del watch._since[me]
                        watch.during.append(taker.reads - since[0])
                        watch.waited.append((me, watch.during[-1]))
                        ended = taker.ended()
                        watch.mostOfOne.append(max([ended[name] - since[1].get(name, 0) for name in ended] or [0]))

            def release(self):
                lock.release()

            def locked(self):
                return lock.locked()

        return Watched()


class AllReaders:
    """Several `Readers` watched as one: the calls that returned of them
    all, and their threads."""

    def __init__(self, readers):
        self._readers = list(readers)
        self.count = sum(each.count for each in self._readers)

    @property
    def reads(self):
        return sum(each.reads for each in self._readers)

    def ended(self):
        ended = {}
        for each in self._readers:
            ended.update(each.ended())
        return ended


# The tick's steps that take the master's link lock, found by name on the
# master at every check.
TICK_STEPS = ("readEvent", "getStatusEventAvailable")


def overridesCallingSuper(master):
    """The tick's steps overridden in a subclass, each counting its calls and
    calling the driver's own through `super()`. -> the counts."""
    calls = collections.Counter()

    def overriding(name):
        def step(self, *args, **kwargs):
            calls[name] += 1
            return getattr(super(Counting, self), name)(*args, **kwargs)
        return step

    Counting = type("Counting", (type(master),), {name: overriding(name) for name in TICK_STEPS})
    master.__class__ = Counting
    return calls


def asApplicationSteps(master):
    """The tick's steps in lambdas on the instance, each counting its calls
    and calling the driver's own step as the instance had it. -> the
    counts."""
    calls = collections.Counter()
    for name in TICK_STEPS:
        real = getattr(master, name)
        vars(master)[name] = lambda *args, real=real, name=name, **kwargs: (calls.update((name,))
                                                                            or real(*args, **kwargs))
    return calls


def partialsOfTheDriversOwn(master):
    """The tick's steps on the instance as `functools.partial` of the
    driver's own functions, bound to the master: callables written in C,
    with no Python code of their own to count calls."""
    for name in TICK_STEPS:
        vars(master)[name] = functools.partial(getattr(type(master), name), master)


STEP_KINDS = {
    "the driver's own": lambda master: None,
    "overrides calling super()": overridesCallingSuper,
    "lambdas around the driver's own": asApplicationSteps,
    "functools.partial of the driver's own": partialsOfTheDriversOwn,
}


# What stood between an event's decoding and its callback: the events
# queued before it (`queued`), the takes of its tick's that waited for a lock
# (`takes`), the readers' calls that ended while those waited (`heldUp`), all
# the readers' calls that ended meanwhile (`reads`: the rest ended while the
# tick held the lock or asked for none), and the seconds.
Lag = collections.namedtuple("Lag", "code seconds queued takes heldUp reads")

# The most takes of a lock that the tick makes for one event: the driver's
# own `readEvent` and `getStatusEventAvailable` claim two takes at most each
# (a poll's send and the read of the event queues), and the master's lock is
# taken once in `getEventCollectionSize` and once around `_processWaitEvent`
# and `logEvent`; and those a check makes beyond its events: its first
# `readEvent` and its last `getStatusEventAvailable`.
TAKES_PER_EVENT = 6
TAKES_PER_CHECK = 4


def mostHeldUp(lag, readers):
    """The most of the readers' holds that an event (a Lag) may wait behind:
    each of `readers` ends one hold at most while a take of the tick's waits,
    and the tick takes the locks for the events queued before it and for
    it, in the check under way as it came and in the next one at most (a
    check reads until no event is left)."""
    return readers * (TAKES_PER_EVENT * (lag.queued + 1) + 2 * TAKES_PER_CHECK)


class EventTally:
    def __init__(self, owner, master, front):
        self._changed = threading.Condition()
        self.decoded = []      # event codes, in the order decoded
        self.delivered = []    # event codes, in the order the callback got them
        self.lags = []         # seconds from decoding to delivery, per event delivered
        self.waitedFor = []    # a Lag per event delivered, once watched
        self._decodedAt = {}
        self._marks = {}
        self._waits = None
        self.master = master
        # What the driver keeps of one port's events until the tick reads
        # them: an event beyond it drops the oldest, by design.
        self.queueSize = owner._eventBufferSize
        process = owner._processEvent

        def decoding(ret, address=None, *args, **kwargs):
            result = process(ret, address, *args, **kwargs)
            # A base driver decodes the events of each of its masters, each
            # from its master's address.
            if address is not None and address != master.address:
                return result
            # The event telegram of the TMG protocol: its code in bytes 10 and 11.
            code = int.from_bytes(bytes(ret)[10:12], "little")
            with self._changed:
                self.decoded.append(code)
                self._decodedAt[code] = time.monotonic()
                if self._waits is not None:
                    # What stood before it, and where the tick's waits and
                    # the readers' calls were as it came.
                    queued = len(self.decoded) - 1 - len(self.delivered)
                    self._marks[code] = (queued, len(self._waits.waited), self._waits.taker.reads)
                self._changed.notify_all()
            return result

        vars(owner)["_processEvent"] = decoding
        master.setEventCallback(None, self._delivered, front)

    def watch(self, waits):
        """Count, from here on, what each event waited behind (`waitedFor`):
        `waits` is the TickWaits of its tick, whose `taker` is set."""
        self._waits = waits

    def _delivered(self, port, code):
        with self._changed:
            self.delivered.append(code)
            lag = time.monotonic() - self._decodedAt.get(code, time.monotonic())
            self.lags.append(lag)
            if code in self._marks:
                queued, since, reads = self._marks.pop(code)
                # The callback runs on the tick's thread: its own takes only.
                tick = threading.current_thread()
                held = [ended for thread, ended in self._waits.waited[since:] if thread is tick]
                self.waitedFor.append(Lag(code, lag, queued, len(held), sum(held),
                                          self._waits.taker.reads - reads))
            self._changed.notify_all()

    def waitSettled(self, count, bound):
        """Whether `count` events were decoded and as many delivered within
        `bound` seconds."""
        with self._changed:
            return self._changed.wait_for(lambda: len(self.decoded) >= count and len(self.delivered) >= count,
                                          bound)

    def waitQuiet(self, quiet, bound=60):
        """Wait until no event was delivered for `quiet` seconds (at most
        `bound` seconds in all): where events fall out of full queues, the
        count of those delivered is not known beforehand."""
        deadline = time.monotonic() + bound
        with self._changed:
            while time.monotonic() < deadline:
                seen = len(self.delivered)
                if not self._changed.wait_for(lambda: len(self.delivered) != seen, quiet):
                    return True
            return False


class _OnEveryLine:
    """A front logger whose every line that holds `text` runs `action()`
    first, on the thread that logs it."""

    def __init__(self, logger, text, action):
        self._wrapped = logger
        self._text = text
        self._action = action

    def __getattr__(self, name):
        method = getattr(self._wrapped, name)
        if name.startswith("_") or not callable(method):
            return method

        def log(fmt, *args):
            if isinstance(fmt, str) and self._text in (fmt % args if args else fmt):
                self._action()
            return method(fmt, *args)
        return log


class TickUse:
    WHERE = ("callback", "failure line")

    def __init__(self, master, front, use, where, iodd=None):
        self._use = use
        self._changed = threading.Condition()
        self.outcomes = []
        callback = self._callback
        if where == "failure line":
            front._logger = _OnEveryLine(front._logger, "Event callback failed", self._run)
            callback = self._fail
        master.setEventCallback(None, callback, front if iodd is None else iodd)
        if where == "failure line":
            # A tick logs through the logger it found as it began: one under
            # way as the handler came in, and run late by a loaded host,
            # would log the failure line of the case's first event past it.
            # Ticks follow one another on the timer's thread: once one has
            # begun with the handler, every event filed later is read by a
            # tick that has it.
            begun = front._logger = LineHook(front._logger, "Event callback triggered: %s" % master.address,
                                             lambda: None)
            assert begun.ran.wait(10), "no tick began with the log handler in place"

    def _run(self):
        outcome = outcomeHere(self._use)
        with self._changed:
            self.outcomes.append(outcome)
            self._changed.notify_all()

    def _callback(self, port, code):
        self._run()

    def _fail(self, port, code):
        raise RuntimeError("the application's callback failed")

    def waitUsed(self, count, bound=10):
        """Whether `count` uses had ended within `bound` seconds."""
        with self._changed:
            return self._changed.wait_for(lambda: len(self.outcomes) >= count, bound)


def usesAmongReaders(read, send, tick, readers, events, bound=10):
    """`readers` threads call `read()` in a loop while `send(i)` files events
    number 0 to `events` - 1 for the tick, each once the use of the one
    before has ended: every use ends within `bound` seconds, and the readers
    read on after the last. -> the uses' Outcomes."""
    with Readers(read, readers) as reading:
        for i in range(events):
            send(i)
            assert tick.waitUsed(i + 1, bound), "%d of %d uses ended" % (len(tick.outcomes), i + 1)
        after = reading.reads
        assert reading.waitReads(after + readers, bound), "the readers stopped reading"
    assert reading.errors == [], reading.errors
    return tick.outcomes


# Exchanges of the readers between two events: each event comes among
# the readers' replies, as a busy master's do.
READS_PER_EVENT = 2


class Busy:
    """One master of `deliveredAmongReadersOfEach`: its readers call
    `read()`, its events go out through `send(telegram)`, and `tally` (an
    EventTally) counts them."""

    def __init__(self, read, send, tally):
        self.read, self.send, self.tally = read, send, tally


def deliveredAmongReaders(read, send, tally, port, codes, waits=None, bound=10, readers=4):
    """`readers` threads call `read` as fast as the master answers while the
    master sends an event of `port` for each of `codes`: every event the
    driver decodes reaches the callback.

    The events are paced by the reads and by the callback, not by a clock:
    the next goes out once the readers have made `READS_PER_EVENT` more
    reads, and only while fewer than the port's queue holds
    (`tally.queueSize`) are sent and not yet delivered. A host that runs the
    tick late (or the readers, or the peer) makes the case take longer, and
    never makes the queue drop an event, which it would by design."""
    deliveredAmongReadersOfEach([Busy(read, send, tally)], port, codes, waits, bound, readers)


def deliveredAmongReadersOfEach(busy, port, codes, waits=None, bound=10, readers=4):
    """`deliveredAmongReaders` for each master of `busy` (each a Busy) at
    once: each has `readers` threads of its own, and each sends an event of
    `port` for each of `codes` in turn, paced as there. While a take of any
    master's tick waits, each reader of every master ends one hold at most:
    where the masters share their link lock, the readers of all of them
    wait at it."""
    telegrams = [event_telegram(port, code) for code in codes]

    def delivered(tally):
        return "%d of %d decoded events delivered" % (len(tally.delivered), len(tally.decoded))

    with contextlib.ExitStack() as stack:
        reading = [stack.enter_context(Readers(each.read, readers, "reader-%d" % i)) for i, each in enumerate(busy)]
        if waits is not None:
            waits.taker = AllReaders(reading)
            for each in busy:
                each.tally.watch(waits)
        for sent, telegram in enumerate(telegrams):
            for each in busy:
                assert each.tally.waitSettled(sent + 1 - each.tally.queueSize, bound), delivered(each.tally)
            before = [its.reads for its in reading]
            for each, its, reads in zip(busy, reading, before):
                assert its.waitReads(reads + READS_PER_EVENT, bound), "the readers stopped reading"
                each.send(telegram)
        settled = [each.tally.waitSettled(len(codes), bound) for each in busy]
    for each, done in zip(busy, settled):
        assert done, delivered(each.tally)
        assert sorted(each.tally.delivered) == sorted(each.tally.decoded) == sorted(codes)
    errors = [each.errors for each in reading]
    assert errors == [[]] * len(reading), errors
    if waits is None:
        return
    # The tick's claim on the lock, whenever the host runs it: a take of its
    # own never waits for its turn, and while it waits for the lock each
    # reader ends at most one more hold.
    assert waits.turns == 0, "the tick waited for its turn %d times" % waits.turns
    assert waits.mostOfOne and max(waits.mostOfOne) <= 1, (waits.mostOfOne, waits.during)
    # So the readers never starve the tick: an event waits behind one hold of
    # each reader at most for each take of the tick's between its decoding
    # and its callback. Counted in holds, not seconds: the host decides how
    # long the tick's own exchanges take and when it runs the tick's thread
    # between its takes (the readers read on meanwhile, as they may), which a
    # loaded host stretches to seconds; a tick that stops fails the bounded
    # waits above.
    readers = waits.taker.count
    worst = [max(each.tally.waitedFor, key=lambda lag: lag.heldUp - mostHeldUp(lag, readers)) for each in busy]
    assert all(lag.heldUp <= mostHeldUp(lag, readers) for lag in worst), \
        "events waited behind more holds than %d readers may have: %s" % (readers, worst)
