"""Races staged deterministically, for tests.

`failureOfRequestClosedUnder(drv, request, close)` runs `request()` in a
thread, holds it inside the driver's receive step (`_recvTMG`, which the
driver calls through the object) until `close()` has run on this thread, and
returns what the request raised, or None.

`Hold` stages a race inside one operation: `hold.race(first, second)` runs
`first()` in a thread and, while that thread is held at the point where a
hook the test installed calls `hold.here()`, runs `second()` on this thread
to its end; then it lets the first go on.

`answerOfAChild(action)` forks and gives what `action()` returned in the
child, as text.

`outcomeOnAnotherThread(call)` runs `call()` on a thread of its own and
waits (bounded) for it to end: a hook uses it to make another thread's call
land in the gap it stages. It returns what the call returned, or the
exception it raised, as `Outcome(value, error)`.

`WatchedLock` is a lock (re-entrant unless asked otherwise) that sets its
event `waited` when a thread has to wait for it and knows who waits
(`awaitWaiter`), so a test can tell that a call it started is held up by
that lock and not yet past it; `locked()` says whether any thread holds it;
a thread named in its `gates` goes on waiting at its gate. A wait that can never end (a thread asking
again for a non-reentrant lock it holds, or two threads each waiting for a
watched lock the other holds) raises `LockWaitedForEver` at once, and any
other wait gives up with it after its bound: a hang fails the test instead
of hanging the suite. `watchMasterLocks(master)` puts such locks in place
of a master's own.

`boundDriverWaits(zm, monkeypatch)` makes every lock the driver module
makes from then on (a master's `_threadLock`, a base driver's, and the
locks a thread waits on while it defers to another) give up a wait without
a time-out after a bound, with `LockWaitedForEver`: a design in which such a
wait never ends fails the test instead of hanging it. It returns their
`DriverWaits`, which tell when a thread waits on one, and may hold a thread
at a gate in its wait, however free the lock is meanwhile.

`LateWakeLock` is a lock whose waiters are woken late, as a busy system
wakes threads: a thread that finds it free takes it, so one that lets it go
and asks again at once always has it back first, and a waiter has it only
once the test lets the waiters in. `lateWakeMasterLocks(master)` puts one in
place of a master's `_threadLock`; `lateWakeBeneath(zm, make)` puts one
beneath the lock of the master that `make()` makes; `takenAgainBeneath(zm,
make)` puts one its holder may take again beneath each lock `make()` makes.

`PortClosedAt` is a master's serial port that is closed just before one of
its uses by the test's thread, as a close on another thread that ran
between two steps of a request would leave it.

`Meanwhile(lock, call)` starts `call()` on a thread of its own and waits
until it has returned or waits for the watched lock `lock`;
`returningState(call, state)` makes a call that gives what `state()` says
right after `call()` has returned, on its thread.

`LineHook` runs an action in the middle of a driver step, from the front
logger's line that the step writes (as a user's log handler would);
`DecoderAction` runs one while a stream's sample decoder decodes a sample;
`Crossing` makes two such pieces of user code, on two threads, call into
each other's master at the same time.
`joinsGivenUp(timers)` records the joins of driver timers that returned
with the timer still running: a wait that ran out its bound.
`LateStreamTick(master)` is a host that runs a master's stream timer late:
no tick of its stream reads before the stop ends the stream.

`signalledWhen(ready, handler)` makes `handler` the main thread's handler of
SIGUSR1 for a `with` block and, once `ready()` says so, sends the main
thread that signal until the handler has begun, as the interpreter runs a
handler inside whatever the main thread waits for; `signalledInTurn(rounds)`
does so for several handlers, one after the other.

`start(name, call)` runs `call()` on a thread of its own; `joinAll(threads)`
joins them, bounded, and fails if one is still running.
`DriverWaits.tickInItsWait(master)` holds a master's event tick in its wait
for the free lock, with its first claim on it.

Every wait is on an event with a bound; nothing depends on how threads are
scheduled.
"""
import collections
import contextlib
import os
import select
import signal
import threading
import warnings

import serial

from peers.lock_double import LockDouble, TakenAgain, WaitersKnown, module


def failureOfRequestClosedUnder(drv, request, close, bound=10):
    receiving, closed = threading.Event(), threading.Event()
    real = drv._recvTMG

    def recv(*args, **kwargs):
        receiving.set()
        closed.wait(bound)
        return real(*args, **kwargs)

    vars(drv)["_recvTMG"] = recv
    outcome = []

    def run():
        try:
            request()
        except Exception as error:  # noqa: BLE001 - the failure is what the caller looks at
            outcome.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    try:
        assert receiving.wait(bound), "the request never reached its receive step"
        close()
    finally:
        closed.set()
        thread.join(bound)
        del vars(drv)["_recvTMG"]
    assert not thread.is_alive(), "the request did not end after the close"
    assert len(outcome) <= 1
    return outcome[0] if outcome else None


class TimesOutAfterWriting:
    """A master's serial port whose next write puts the whole request on the
    line and then fails with the write time-out, as a write does whose last
    bytes the master was slow to take."""

    def __init__(self, port):
        self.port = port
        self.armed = True

    def __getattr__(self, name):
        return getattr(self.port, name)

    def write(self, data):
        written = self.port.write(data)
        if self.armed:
            self.armed = False
            raise serial.SerialTimeoutException("Write timeout")
        return written


class PortClosedAt:
    """The serial port `port`, closed just before the `nth` use (from 1) of
    `step` (a method name, or "in_waiting") by the thread that made this
    double; then the step goes on, on the closed port, as pyserial has it.
    Other threads (a master's event timer) use the port as it is. `closed`
    tells that the close came. Every other attribute, set or read, is the
    port's."""

    def __init__(self, port, step, nth=1):
        vars(self).update(_port=port, _step=step, _nth=nth, _uses=0, _thread=threading.current_thread(),
                          closed=threading.Event())

    def _using(self, step):
        if step != self._step or threading.current_thread() is not self._thread or self.closed.is_set():
            return
        vars(self)["_uses"] = self._uses + 1
        if self._uses == self._nth:
            self._port.close()
            self.closed.set()

    @property
    def in_waiting(self):
        self._using("in_waiting")
        return self._port.in_waiting

    def __getattr__(self, name):
        found = getattr(self._port, name)
        if name != self._step or not callable(found):
            return found

        def use(*args, **kwargs):
            self._using(name)
            return found(*args, **kwargs)
        return use

    def __setattr__(self, name, value):
        setattr(self._port, name, value)


class Hold:
    """A point inside an operation where the thread running `first` waits
    until `second` has run. The hook calls `here()`; only the first call from
    the first thread holds (`held` says whether it came); every other call,
    `second`'s own included, passes."""

    def __init__(self, bound=10):
        self.bound = bound
        self.held = False
        self._first = None
        self._reached = threading.Event()   # the first thread is held, or has ended
        self._released = threading.Event()

    def here(self):
        if threading.current_thread() is not self._first or self.held:
            return
        self.held = True
        self._reached.set()
        self._released.wait(self.bound)

    def race(self, first, second):
        """(what `first()` returned, what `second()` returned); an exception
        of either is raised here."""
        outcome = {}

        def run():
            try:
                outcome["value"] = first()
            except BaseException as error:  # noqa: BLE001 - raised again on the test's thread
                outcome["error"] = error
            finally:
                self._reached.set()

        self._first = threading.Thread(target=run)
        self._first.start()
        try:
            assert self._reached.wait(self.bound), "the first call neither reached the hold nor ended"
            second_value = second()
        finally:
            self._released.set()
            self._first.join(self.bound)
        assert not self._first.is_alive(), "the first call did not end after the second"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"], second_value


Outcome = collections.namedtuple("Outcome", "value error")


def outcomeOnAnotherThread(call, bound=10):
    outcome = []

    def run():
        try:
            outcome.append(Outcome(call(), None))
        except Exception as error:  # noqa: BLE001 - the failure is what the caller looks at
            outcome.append(Outcome(None, error))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(bound)
    assert not thread.is_alive(), "the call on the other thread did not end"
    return outcome[0]


def answerOfAChild(action, bound=10):
    """Fork; in the child run `action()` and send its text back. -> the text,
    or None when the child did not answer within `bound` seconds (it is
    killed)."""
    readEnd, writeEnd = os.pipe()
    with warnings.catch_warnings():
        # Forking beside running threads: what the child does is known.
        warnings.simplefilter("ignore", DeprecationWarning)
        child = os.fork()
    if child == 0:
        os.close(readEnd)
        try:
            os.write(writeEnd, str(action()).encode())
        finally:
            os._exit(0)
    os.close(writeEnd)
    answer = None
    try:
        ready, _, _ = select.select([readEnd], [], [], bound)
        answer = os.read(readEnd, 64).decode() if ready else None
    finally:
        os.close(readEnd)
        if answer is None:
            os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    return answer


class LockWaitedForEver(BaseException):
    """A wait for a watched lock that would never end, raised in its place.
    Not an Exception: no driver step that logs and drops ordinary errors
    swallows it on its way to the test."""


# Who waits for which watched lock, and each watched lock's owner: changed
# and read under one lock, so that of two threads about to wait for each
# other the second always sees the first.
_waits = threading.Lock()
_waitingFor = {}


class WatchedLock(WaitersKnown):
    def __init__(self, reentrant=True, bound=10):
        self._lock = threading.Lock()
        self._reentrant = reentrant
        self._owner = None
        self._depth = 0
        self.bound = bound
        self.waited = threading.Event()
        self.waiters = set()
        self._changed = threading.Condition(_waits)
        # A thread named here that has to wait goes on waiting, however free
        # the lock is, until its event is set.
        self.gates = {}

    def _waitsForMe(self, me):
        holder = self._owner
        for _ in range(len(_waitingFor) + 1):
            if holder is None:
                return False
            if holder is me:
                return True
            lock = _waitingFor.get(holder)
            holder = lock._owner if lock is not None else None
        return False

    def _take(self, me):
        with _waits:
            self._owner, self._depth = me, 1

    def acquire(self, blocking=True, timeout=-1):
        me = threading.current_thread()
        if self._owner is me:
            if self._reentrant:
                self._depth += 1
                return True
            if not blocking or timeout >= 0:
                return False
            raise LockWaitedForEver("%s waits for a lock it holds" % me.name)
        if self._lock.acquire(False):
            self._take(me)
            return True
        if not blocking:
            return False
        with _waits:
            if timeout < 0 and self._waitsForMe(me):
                raise LockWaitedForEver("%s waits for a lock whose holder waits for it" % me.name)
            _waitingFor[me] = self
            self.waiters.add(me)
            self.waited.set()
            self._changed.notify_all()
        try:
            gate = self.gates.get(me.name)
            if gate is not None and not gate.wait(self.bound):
                raise LockWaitedForEver("%s was not let on at its gate" % me.name)
            got = self._lock.acquire(True, self.bound if timeout < 0 else min(timeout, self.bound))
        finally:
            with _waits:
                del _waitingFor[me]
                self.waiters.discard(me)
        if got:
            self._take(me)
            return True
        if timeout >= 0:
            return False
        raise LockWaitedForEver("%s waited %ss for a lock" % (me.name, self.bound))

    def release(self):
        if self._reentrant and self._depth > 1:
            self._depth -= 1
            return
        with _waits:
            self._owner, self._depth = None, 0
        self._lock.release()

    def locked(self):
        return self._lock.locked()



class LateWakeLock(WaitersKnown):
    """A lock that knows who waits (`waiters`, `awaitWaiter(thread)`) and
    serves them only when the test says: a thread that asks while it is free
    takes it at once, and a waiter has it the first time it is free after
    `letWaitersIn()`, once. A wait without a time-out gives up after `bound`
    seconds with LockWaitedForEver. `holders` names the threads that had
    it, in turn."""

    def __init__(self, bound=10):
        self.bound = bound
        self.waiters = set()
        self.holders = []
        self._changed = threading.Condition()
        self._held = False
        self._open = False

    def acquire(self, blocking=True, timeout=-1):
        me = threading.current_thread()
        with self._changed:
            if not self._held and not (self._open and self.waiters):
                self._held = True
                self.holders.append(me.name)
                return True
            if not blocking:
                return False
            self.waiters.add(me)
            self._changed.notify_all()
            try:
                got = self._changed.wait_for(lambda: not self._held and self._open,
                                             self.bound if timeout < 0 else timeout)
            finally:
                self.waiters.discard(me)
            if got:
                self._held, self._open = True, False
                self.holders.append(me.name)
                return True
        if timeout >= 0:
            return False
        raise LockWaitedForEver("%s waited %ss for a lock" % (me.name, self.bound))

    def release(self):
        with self._changed:
            self._held = False
            self._changed.notify_all()

    def locked(self):
        return self._held

    def letWaitersIn(self):
        with self._changed:
            self._open = True
            self._changed.notify_all()



def lateWakeBeneath(zm, make):
    """`make()`, whose master's DriverLock (`_threadLock`, and its link lock
    where that is the same) stands on a LateWakeLock: -> (the master, the
    LateWakeLock). The driver's rules hold for every take of the master's
    lock, whose waiters the test lets in."""
    made = []

    def lateWake():
        made.append(LateWakeLock())
        return made[-1]

    saved = zm.threading
    zm.threading = module(threading, lateWake)
    try:
        master = make()
    finally:
        zm.threading = saved
    assert len(made) == 1, "the master made %d locks" % len(made)
    return master, made[0]


def takenAgainBeneath(zm, make):
    """`make()`, whose masters' locks stand on locks their holder may take
    again (TakenAgain), so that a test's thread can look at one it holds."""
    saved = zm.threading
    zm.threading = module(threading, TakenAgain)
    try:
        return make()
    finally:
        zm.threading = saved


def lateWakeMasterLocks(master):
    """A LateWakeLock in place of the master's `_threadLock` (and of its link
    lock where that is the same lock), and a WatchedLock in place of its
    lifecycle lock, put there before it connects: -> the LateWakeLock."""
    threadLock = LateWakeLock()
    if master._commThreadLock is master._threadLock:
        vars(master)["_commThreadLock"] = threadLock
    vars(master)["_threadLock"] = threadLock
    vars(master)["_lifecycleLock"] = WatchedLock()
    return threadLock


class BoundedLock(LockDouble):
    """A lock like `threading.Lock` whose wait without a time-out gives up
    after `bound` seconds, raising LockWaitedForEver; its blocking waits are
    told to `waits` (a DriverWaits)."""

    def __init__(self, bound, waits):
        self._lock = threading.Lock()
        self._bound = bound
        self._waits = waits

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(False):
            return True
        if not blocking:
            return False
        with self._waits.waiting(self):
            self._waits.passGate()
            if timeout >= 0:
                return self._lock.acquire(True, timeout)
            if self._lock.acquire(True, self._bound):
                return True
        raise LockWaitedForEver("%s waited %ss for a lock" % (threading.current_thread().name, self._bound))



class DriverWaits:
    """The blocking waits of the BoundedLocks of one test: `awaitWaiter(thread)`
    waits (bounded) until `thread` waits for one of them. `stop(name)` keeps
    the thread of that name, once it has to wait for one, waiting until
    `go(name)`, however free the lock is meanwhile."""

    def __init__(self, bound=10):
        self.bound = bound
        self._changed = threading.Condition()
        self._waiters = collections.Counter()
        self._gates = {}

    def stop(self, name):
        self._gates[name] = threading.Event()

    def go(self, name):
        gate = self._gates.pop(name, None)
        if gate is not None:
            gate.set()

    def passGate(self):
        me = threading.current_thread()
        gate = self._gates.get(me.name)
        if gate is not None and not gate.wait(self.bound):
            raise LockWaitedForEver("%s was not let on at its gate" % me.name)

    @contextlib.contextmanager
    def waiting(self, lock):
        me = threading.current_thread()
        with self._changed:
            self._waiters[me] += 1
            self._changed.notify_all()
        try:
            yield
        finally:
            with self._changed:
                self._waiters[me] -= 1

    def awaitWaiter(self, thread):
        with self._changed:
            return self._changed.wait_for(lambda: self._waiters[thread] > 0, self.bound)

    @contextlib.contextmanager
    def tickInItsWait(self, master):
        """The master's event tick on a thread of its own, in its wait for
        the master's lock (one of these) with its first claim on it, the
        lock itself free: held at its gate there until the block ends."""
        self.stop("tick")
        ticks = []
        try:
            with master._threadLock:
                ticks.append(start("tick", master._eventTimerCallback))
                assert self.awaitWaiter(ticks[0]), "the tick did not wait for the lock"
            yield ticks[0]
        finally:
            self.go("tick")
            joinAll(ticks, self.bound)


def boundDriverWaits(zm, monkeypatch, bound=10):
    """The driver module's `threading`, for the test, with a `Lock` that
    makes BoundedLocks. -> their DriverWaits."""
    waits = DriverWaits(bound)
    monkeypatch.setattr(zm, "threading", module(threading, lambda: BoundedLock(bound, waits)))
    return waits


def watchMasterLocks(master):
    """Watched locks in place of the master's `_threadLock` (and of its link
    lock where that is the same lock) and of its lifecycle lock, put there
    before it connects: -> (thread lock, lifecycle lock)."""
    threadLock = WatchedLock(reentrant=False)
    if master._commThreadLock is master._threadLock:
        vars(master)["_commThreadLock"] = threadLock
    vars(master)["_threadLock"] = threadLock
    lifecycle = vars(master)["_lifecycleLock"] = WatchedLock()
    return threadLock, lifecycle


@contextlib.contextmanager
def signalledWhen(ready, handler, bound=10):
    """For the block, `handler` handles SIGUSR1 on the main thread (where the
    test runs); a thread of its own waits (bounded) until `ready()` is true,
    then sends the main thread the signal again and again until the handler
    has begun: one that comes while the main thread runs code between two
    waits runs only once it is out of the next one. -> an Event set once the
    handler has begun."""
    with signalledInTurn([(ready, handler)], bound) as began:
        yield began[0]


@contextlib.contextmanager
def signalledInTurn(rounds, bound=10, givenUp=lambda: None):
    """signalledWhen for each (ready, handler) of `rounds` in turn: a round's
    signals are sent once the handler before it has returned (within the
    bound) and its own `ready()` is true, and only they run its handler. A
    round that does not come ends the sending, and `givenUp()` is called.
    -> an Event per round, set once its handler has begun."""
    began = [threading.Event() for _ in rounds]
    returned = [threading.Event() for _ in rounds]
    sending = []
    done = threading.Event()

    def handle(signum, frame):
        # The round being sent: a signal of the round before, come late,
        # finds its handler begun.
        turn = len(sending) - 1
        if turn >= 0 and not began[turn].is_set():
            began[turn].set()
            try:
                rounds[turn][1]()
            finally:
                returned[turn].set()

    def send():
        for turn, (ready, _) in enumerate(rounds):
            if (turn and not returned[turn - 1].wait(bound)) or not ready():
                givenUp()
                return
            sending.append(turn)
            # The pace of the retries, not a wait for anything.
            while not began[turn].is_set() and not done.wait(0.01):
                signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handle)
    sender = threading.Thread(target=send, name="signal sender")
    sender.start()
    try:
        yield began
    finally:
        done.set()
        sender.join(bound)
        signal.signal(signal.SIGUSR1, previous)


def start(name, call):
    """`call()` on a thread of its own, named `name`, started."""
    thread = threading.Thread(target=call, name=name)
    thread.start()
    return thread


def joinAll(threads, bound=10):
    for thread in threads:
        thread.join(bound)
    assert not [thread.name for thread in threads if thread.is_alive()], "threads did not end"


def outcomeHere(call):
    """`call()` on this thread, as an Outcome; a watched lock's give-up is
    kept too, for the test to report."""
    try:
        return Outcome(call(), None)
    except (Exception, LockWaitedForEver) as error:  # noqa: BLE001 - the failure is what the caller looks at
        return Outcome(None, error)


class LineHook:
    """The front logger `logger`, whose first line starting with `start`
    (logged by the thread named `thread`, when given) runs `action()` on the
    thread that logs it, inside the driver step that logs it, before the
    line goes on; `outcome` keeps what the action returned or raised, `ran`
    tells that it ran."""

    def __init__(self, logger, start, action, thread=None):
        self._wrapped = logger
        self._start = start
        self._action = action
        self._thread = thread
        self.ran = threading.Event()
        self.outcome = None

    def __getattr__(self, name):
        method = getattr(self._wrapped, name)
        if name.startswith("_") or not callable(method):
            return method

        def log(fmt, *args):
            if not self.ran.is_set() and isinstance(fmt, str) and (fmt % args if args else fmt).startswith(self._start) \
                    and self._thread in (None, threading.current_thread().name):
                self.ran.set()
                self.outcome = outcomeHere(self._action)
            return method(fmt, *args)
        return log


class Crossing:
    """Two pieces of the user's code, each run by the driver on a thread of
    its own under a lock of a master (a sample decoder, a log handler), that
    call into each other's master. `side(i, action)` is what side i runs:
    its first run waits (bounded) until the other side's first run has begun
    too, then runs `action()` and keeps its Outcome in `outcomes[i]`;
    `done[i]` is set after it. Later runs do nothing."""

    def __init__(self, bound=10):
        self.bound = bound
        self.outcomes = [None, None]
        self.begun = (threading.Event(), threading.Event())
        self.done = (threading.Event(), threading.Event())

    def side(self, own, action):
        def run(*ignored):
            if self.begun[own].is_set():
                return
            self.begun[own].set()
            self.begun[1 - own].wait(self.bound)
            self.outcomes[own] = outcomeHere(action)
            self.done[own].set()
        return run

    def waitDone(self):
        return all(done.wait(self.bound) for done in self.done)


class DecoderAction:
    """The front object `iodd` as a stream's sample decoder that runs
    `action()` while it decodes sample number `at` (from 1) and keeps what it
    returned or raised (`outcome`); `decoded` counts the samples it decoded,
    `ran` is set once the action has run."""

    def __init__(self, iodd, at, action):
        self.decoded = 0
        self.ran = threading.Event()
        self.outcome = None
        self._counted = threading.Condition()
        parse = iodd._parseProcessDataIn

        def decode(pd):
            with self._counted:
                self.decoded += 1
                self._counted.notify_all()
            if self.decoded == at:
                self.outcome = outcomeHere(action)
                self.ran.set()
            return parse(pd)

        vars(iodd)["_parseProcessDataIn"] = decode

    def waitDecoded(self, count, bound=10):
        """Whether `count` samples were decoded within `bound` seconds."""
        with self._counted:
            return self._counted.wait_for(lambda: self.decoded >= count, bound)


class LateStreamTick:
    """A host that runs the stream timer of `master` late: from the next
    start on, each tick of its stream waits (bounded) until the stream's stop
    has come to its timer's end (`_stopPdStreamTimer`, wrapped on the
    instance; it runs under the master's lock), and only then runs. So no
    sample a tick reads is in the table before the stop has passed its
    waits. As a context manager, the ticks are let go on at its end,
    however the block ended."""

    def __init__(self, master, bound=10):
        self._go = threading.Event()
        tick, stop = master._pdStreamTimerCallback, master._stopPdStreamTimer

        def late():
            self._go.wait(bound)
            return tick()

        def stopping():
            self._go.set()
            return stop()

        vars(master).update(_pdStreamTimerCallback=late, _stopPdStreamTimer=stopping)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._go.set()


def joinsGivenUp(timers):
    """Record the joins of these timer threads that return with the thread
    still alive: -> the list of their names, one per such join."""
    givenUp = []

    def recording(timer):
        join = type(timer).join

        def joined(timeout=None):
            join(timer, timeout)
            if timer.is_alive():
                givenUp.append(timer.name)
        return joined

    for timer in timers:
        vars(timer)["join"] = recording(timer)
    return givenUp


def runningTimers(mark):
    """The names of the live threads whose name holds `mark` (a master's
    timers carry its family and address: "EventTimer (Sim: sim)")."""
    return sorted(t.name for t in threading.enumerate() if mark in t.name and t.is_alive())


def gapCalls(port, sampleTimeMs=10):
    """What another thread may ask of a master while it is disconnected or
    closed, each starting a timer on a connected master: by name, a call
    taking the master."""
    return {
        "setEventCallback": lambda master: master.setEventCallback(None, lambda *event: None),
        "eventCheckPeriod": lambda master: setattr(master, "eventCheckPeriod", 0.2),
        "streamProcessDataStart": lambda master: master.streamProcessDataStart(port, sampleTimeMs=sampleTimeMs),
    }


def afterCommonDisconnectSteps(master, call):
    """Run `call(master)` on another thread right after the master's common
    disconnect steps for the whole master: its event timer and stream are
    stopped, the master is not yet marked disconnected (nor its line
    closed). Returns the list that receives the call's `Outcome`."""
    outcomes = []
    steps = master._disconnectDefault

    def hooked(ports, *args, **kwargs):
        steps(ports, *args, **kwargs)
        if ports is None and not outcomes:
            outcomes.append(outcomeOnAnotherThread(lambda: call(master)))

    vars(master)["_disconnectDefault"] = hooked
    return outcomes


APPLICATION_ERROR = "Application error. Please send report to support team."
# A master lock taken again by the driver's own steps: the refusal, as
# `errorOf` shows it.
REFUSED = ("DriverException", (APPLICATION_ERROR,))

# Where the user's code ran when it was refused under the driver's lock.
UNDER_LOCK = "a log handler, a callback or other code that the driver runs under its lock"
SAMPLE_DECODER = "a stream's sample decoder"


def refusedUnderLock(function, where=UNDER_LOCK):
    """The refusal of a call of `function` (a driver's method, as its class
    has it) that the user's code made where the driver holds its lock, as
    `errorOf` shows it."""
    return ("DriverException", ("%s() cannot be called from %s: the driver holds its lock there and the call would "
                                "wait for it. Call it from another thread." % (function.__qualname__, where),))


def refusedHeldHere(qualname):
    """The refusal of a call (named by `qualname`) on a thread that holds the
    master lock it needs by a take of its own (`with master._threadLock:`),
    as `errorOf` shows it."""
    return ("DriverException", ("%s() cannot be called by a thread that holds the master's lock: the call would wait "
                                "for that lock for ever. Release the lock first, or call it from another thread."
                                % qualname,))


def refusedCycle(function, where=UNDER_LOCK):
    """The refusal of a call of `function` that would wait for a master lock
    whose holder waits, through any number of threads, for a lock this
    thread holds, as `errorOf` shows it."""
    return ("DriverException", ("%s() cannot be called from %s: the master lock it needs is held by a thread that "
                                "waits for a lock this thread holds, and both would wait for ever. Call it from "
                                "another thread." % (function.__qualname__, where),))


def refusedStep(step, master, where=UNDER_LOCK):
    """The refusal of the lifecycle step `step` (a name of LIFECYCLE_STEPS)
    of `master`, as `errorOf` shows it."""
    owner = master if step == "disconnect" else master.baseDrv
    return refusedUnderLock(getattr(type(owner), step), where)


def errorOf(outcome):
    """What an Outcome raised, as (its class name, its args); None when the
    call returned."""
    error = outcome.error
    return None if error is None else (type(error).__name__, error.args)

LIFECYCLE_STEPS = {
    "disconnect": lambda master: master.disconnect(),
    "close": lambda master: master.baseDrv.close(),
}


def stepUnderTheMasterLockMeetingADisconnect(master, front, step, bound=10):
    """Stage two threads meeting on one master whose locks are watched
    (`watchMasterLocks`, then connected with its event checking running):
    this thread sets the master's event-check period, which holds
    `_threadLock` while it logs "Stopped event checking timer"; from that
    line another thread enters `master.disconnect()` and waits for
    `_threadLock` under the master's lifecycle lock, and then this thread
    calls `step(master)`.
    -> (Outcome of the step, of the other thread's disconnect, of the
    period's setting)."""
    threadLock = master._threadLock
    disconnects = []
    other = threading.Thread(target=lambda: disconnects.append(outcomeHere(master.disconnect)), name="disconnecting")

    def meet():
        other.start()
        if not threadLock.awaitWaiter(other, bound):
            raise AssertionError("the disconnect did not wait for the master's lock")
        return step(master)

    hook = front._logger = LineHook(front._logger, "Stopped event checking timer", meet)
    period = outcomeHere(lambda: setattr(master, "eventCheckPeriod", 0.3))
    assert hook.ran.is_set(), "setting the period stopped no event timer"
    other.join(bound)
    assert not other.is_alive(), "the disconnect did not end"
    return hook.outcome, disconnects[0], period


def stepFromTheConnectsTimerStart(master, front, step, connect):
    """Run `step(master)` from the line "Starting event checking timer" that
    `connect()` logs while it holds the master's `_threadLock`.
    -> (Outcome of the step, Outcome of the connect)."""
    hook = front._logger = LineHook(front._logger, "Starting event checking timer", lambda: step(master))
    connected = outcomeHere(connect)
    assert hook.ran.is_set(), "the connect started no event timer"
    return hook.outcome, connected


def stepFromAStreamTick(master, step, start, bound=10):
    """Run `step(master)` from the first tick of the stream that `start()`
    starts, inside its sample reading, which holds the master's link lock;
    then stop the stream. -> Outcome of the step."""
    outcomes, ticked = [], threading.Event()
    read = master.readStreamProcessData

    def hooked(*args, **kwargs):
        if threading.current_thread().name.startswith("StreamTimer") and not ticked.is_set():
            outcomes.append(outcomeHere(lambda: step(master)))
            ticked.set()
        return read(*args, **kwargs)

    vars(master)["readStreamProcessData"] = hooked
    try:
        start()
        assert ticked.wait(bound), "no stream tick read samples"
    finally:
        master.streamProcessDataStop()
        del vars(master)["readStreamProcessData"]
    return outcomes[0]


def mutualDisconnectsFromCallbacks(a, b, iodd, trigger, bound=10):
    """Masters `a` and `b`, connected with their event checking running:
    each one's event callback disconnects the other, both callbacks under
    way at once (each disconnects once the other's callback has begun).
    `trigger(master)` files one event for the master's next tick.
    -> (the Outcomes of a's and b's callbacks' disconnects, the names of the
    timers whose join gave up)."""
    masters = (a, b)
    begun = (threading.Event(), threading.Event())
    done = (threading.Event(), threading.Event())
    outcomes = [None, None]

    def callback(own):
        def call(*event):
            if begun[own].is_set():
                return
            begun[own].set()
            begun[1 - own].wait(bound)
            outcomes[own] = outcomeHere(masters[1 - own].disconnect)
            done[own].set()
        return call

    for own, master in enumerate(masters):
        master.setEventCallback(None, callback(own), iodd)
    timers = [master._eventTimer for master in masters]
    givenUp = joinsGivenUp(timers)
    for master in masters:
        trigger(master)
    for own in (0, 1):
        assert done[own].wait(bound), "a callback's disconnect did not return"
    for timer in timers:
        timer.join(bound)
    return outcomes, givenUp


class Meanwhile:
    """`call()` started on a thread of its own and awaited (bounded) until it
    has either returned or waits for `lock` (a WatchedLock): `thread` runs
    it, `returned` tells whether it had returned by then, `outcome()` waits
    (bounded) for its end and gives its Outcome."""

    def __init__(self, lock, call, name="meanwhile", bound=10):
        self.bound = bound
        self._outcomes = []
        ended = threading.Event()

        def run():
            self._outcomes.append(outcomeHere(call))
            with lock._changed:
                ended.set()
                lock._changed.notify_all()

        self.thread = threading.Thread(target=run, name=name)
        self.thread.start()
        with lock._changed:
            waited = lock._changed.wait_for(lambda: ended.is_set() or self.thread in lock.waiters, bound)
            self.returned = ended.is_set()
        assert waited, "%s neither returned nor waited for the lock" % name

    def outcome(self):
        self.thread.join(self.bound)
        assert not self.thread.is_alive(), "%s did not end" % self.thread.name
        return self._outcomes[0]


def returningState(call, state):
    """A call that runs `call()` and gives what `state()` says right after it
    returned, on its thread: what `call()` left when it returned."""
    def run():
        call()
        return state()
    return run


class OverlappingCloses:
    """Two closes of one base driver `drv` that overlap. The first close to
    reach `master.disconnect()` (the registry's removal of the master) is
    held there until the second close, started by `closeMeanwhile`, has
    either ended or waits for the driver's close lock (`_closeLock`, put in
    place watched); then the first goes on."""

    def __init__(self, drv, master, bound=10):
        self.bound = bound
        self.lock = vars(drv)["_closeLock"] = WatchedLock(bound=bound)
        self.held = threading.Event()
        self._released = threading.Event()
        self._first = None
        disconnect = master.disconnect

        def held(*args, **kwargs):
            if self._first is None:
                self._first = threading.current_thread()
                self.held.set()
                self._released.wait(bound)
            return disconnect(*args, **kwargs)

        vars(master)["disconnect"] = held

    def closeMeanwhile(self, close):
        """Once the first close is held, run `close()` on another thread,
        then let the first go on. -> the Outcome of this second close."""
        assert self.held.wait(self.bound), "the first close never reached the master's removal"
        try:
            second = Meanwhile(self.lock, close, "second close", self.bound)
        finally:
            self.release()
        return second.outcome()

    def release(self):
        """Let the first close go on."""
        self._released.set()


def closeFromACallbackDuringTheApplicationsClose(drv, master, iodd, trigger, state, bound=10):
    """The application closes `drv` on a thread of its own, held where the
    close removes `master` (OverlappingCloses); meanwhile the master's event
    callback, on its event timer, closes `drv` too, which has to wait for the
    application's close; then the application's close goes on.
    `trigger(master)` files one event for the master's next tick; `state()`
    is looked at as each close returns.
    -> (the Outcomes of the application's and of the callback's close, each
    with what `state()` said, and the names of the timers whose join gave
    up)."""
    overlap = OverlappingCloses(drv, master, bound)
    called, closes = threading.Event(), {}

    def callback(*event):
        if not called.is_set():
            called.set()
            closes["callback"] = outcomeHere(returningState(drv.close, state))

    master.setEventCallback(None, callback, iodd)
    timer = master._eventTimer
    givenUp = joinsGivenUp([timer])
    application = threading.Thread(target=lambda: closes.update(application=outcomeHere(
        returningState(drv.close, state))), name="application")
    application.start()
    try:
        assert overlap.held.wait(bound), "the application's close never reached the master's removal"
        trigger(master)
        assert overlap.lock.awaitWaiter(timer, bound), "the callback's close did not wait for the application's"
    finally:
        overlap.release()
        application.join(bound)
    timer.join(bound)
    assert not application.is_alive() and not timer.is_alive(), "a close did not end"
    return closes["application"], closes["callback"], givenUp
