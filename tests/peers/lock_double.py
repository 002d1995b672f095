"""What the tests' lock doubles share: the `with` form over their own
`acquire` and `release`, and, for those that stand on a `threading.Lock` of
their own (`_lock`), its `release` and `locked`; for those that keep who
waits (`waiters`, changed under the condition `_changed`), a bounded wait
for a thread to come to them.

`WakesLate` is a plain lock whose waiters, once woken, try again only a
moment later, as a machine with idle cores runs them: a thread that lets it
go and asks again at once always has it back first, however late the host
runs it (for a while), and a waiter has it only when nobody asks in that
moment, or the thread that let it go waits for another lock of its kind.
`WakesLate.awaitWaiting(thread)` waits (bounded) until `thread` waits for a
lock of this kind. `module(threading, Lock)` is the driver module's
`threading` for a test with `Lock` in place of its own.

`TakenAgain` is a lock of the interpreter's own that its holder may take
again (an RLock) and that says whether it is held: a master's lock standing
on it is taken and let go again by its holder without the lock beneath ever
being free for another thread, as a thread that lets a lock go and asks
again at once would have it back on a busy machine.

`TurnWatch` is the driver module's `threading` for a test (monkeypatched in
as `zm.threading`) with a `Lock` whose blocking waits are known: a thread
that defers to the threads urgent for a master lock waits on such a lock of
its own."""
import _thread
import collections
import threading
import time
import types


class LockDouble:
    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


class WaitersKnown(LockDouble):
    def awaitWaiter(self, thread, bound=None):
        """Wait (bounded) until `thread` waits for this lock; whether it came."""
        with self._changed:
            return self._changed.wait_for(lambda: thread in self.waiters, self.bound if bound is None else bound)


class WakesLate(LockDouble):
    # How late a woken waiter runs.
    LATE = 0.001
    # How long a lock stays with the thread that let it go, as it runs on to
    # ask again: however late the host runs that thread, a woken waiter
    # does not have the lock before it, unless it waits for a lock of this
    # kind first (a thread that waits its turn asks for nothing else). A
    # lock let go by a thread that did not take it (a wake-up) stays with
    # nobody.
    KEPT = 0.05
    # One condition for every lock of this kind: a thread that waits lets go
    # of what is kept for it on all of them.
    _changed = threading.Condition()
    _keeping = set()
    # The threads waiting for a lock of this kind.
    _waiting = set()

    def __init__(self):
        self._held = False
        self._holder = None
        self._keptFor = None
        self._keptUntil = 0.0

    def _freeFor(self, me, now):
        return not self._held and (self._keptFor in (None, me) or now >= self._keptUntil)

    @classmethod
    def awaitWaiting(cls, thread, bound=10):
        """Wait (bounded) until `thread` waits for a lock of this kind; whether it came."""
        with cls._changed:
            return cls._changed.wait_for(lambda: thread in cls._waiting, bound)

    @classmethod
    def _letGoOfKept(cls, me):
        for lock in [lock for lock in cls._keeping if lock._keptFor == me]:
            lock._keptFor = None
            cls._keeping.discard(lock)
        cls._changed.notify_all()

    def acquire(self, blocking=True, timeout=-1):
        me = threading.get_ident()
        deadline = None if timeout < 0 else time.monotonic() + timeout
        thread = threading.current_thread()
        with self._changed:
            try:
                while True:
                    now = time.monotonic()
                    if self._freeFor(me, now):
                        self._held, self._holder, self._keptFor = True, me, None
                        self._keeping.discard(self)
                        return True
                    left = None if deadline is None else deadline - now
                    if not blocking or (left is not None and left <= 0):
                        return False
                    self._waiting.add(thread)
                    self._letGoOfKept(me)
                    if not self._held and self._keptFor is not None:
                        kept = self._keptUntil - now
                        left = kept if left is None else min(left, kept)
                    self._changed.wait(left)
                    # Woken: the lateness of the thread, not a wait for anything.
                    self._changed.release()
                    try:
                        time.sleep(self.LATE)
                    finally:
                        self._changed.acquire()
            finally:
                self._waiting.discard(thread)

    def release(self):
        with self._changed:
            if not self._held:
                raise RuntimeError("release unlocked lock")
            me = threading.get_ident()
            self._held = False
            if self._holder == me:
                self._keptFor, self._keptUntil = me, time.monotonic() + self.KEPT
                self._keeping.add(self)
            self._holder = None
            self._changed.notify_all()

    def locked(self):
        return self._held


class TakenAgain(_thread.RLock):
    def locked(self):
        return repr(self).startswith("<locked ")


def module(threadingModule, Lock):
    """`threadingModule`'s names, with `Lock` in place of its own."""
    made = types.SimpleNamespace(**{name: getattr(threadingModule, name) for name in dir(threadingModule)
                                    if not name.startswith("__")})
    made.Lock = Lock
    return made


class TurnWatch:
    """The driver module's `threading`, with a `Lock` whose blocking waits are
    known: a thread that defers to the threads urgent for a master lock
    waits on such a lock of its own. `waitsForTurn(thread, lock)` waits
    (bounded) until `thread` waits either for its turn or for `lock` itself,
    a WatchedLock (whose waiters are known, and whose condition is told of
    both); `defers(thread)` until it waits for its turn. `bounds[thread]`
    lists the time-out of each wait of the thread's, -1 for none: a thread
    that looks again by itself waits with one; `woken[thread]` counts the
    times another thread woke it (released its lock)."""

    def __init__(self, bound=10):
        self.bound = bound
        self.waiting = set()
        self.bounds = collections.defaultdict(list)
        self.woken = collections.Counter()
        self.watched = []
        self._deferring = threading.Condition()
        self.module = module(threading, self._lock)

    def _changed(self):
        for lock in self.watched:
            with lock._changed:
                lock._changed.notify_all()
        with self._deferring:
            self._deferring.notify_all()

    def _lock(self):
        lock = threading.Lock()
        watch = self
        # Made by the thread that waits on it; any other thread releases it.
        owner = threading.current_thread()

        class Turn:
            def acquire(self, blocking=True, timeout=-1):
                if lock.acquire(False):
                    return True
                if not blocking:
                    return False
                me = threading.current_thread()
                watch.bounds[me].append(timeout)
                watch.waiting.add(me)
                watch._changed()
                try:
                    return lock.acquire(True, timeout)
                finally:
                    watch.waiting.discard(me)

            def release(self):
                watch.woken[owner] += 1
                lock.release()

        return Turn()

    def waitsForTurn(self, thread, lock):
        if lock not in self.watched:
            self.watched.append(lock)
        with lock._changed:
            return lock._changed.wait_for(lambda: thread in self.waiting or thread in lock.waiters, self.bound)

    def defers(self, thread, times=1):
        """Whether `thread` waits for its turn, the `times`th time (counting
        its waits from the first), within the bound."""
        with self._deferring:
            return self._deferring.wait_for(lambda: thread in self.waiting and len(self.bounds[thread]) >= times,
                                            self.bound)
