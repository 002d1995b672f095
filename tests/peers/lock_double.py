"""What the tests' lock doubles share: the `with` form over their own
`acquire` and `release`, and, for those that stand on a `threading.Lock` of
their own (`_lock`), its `release` and `locked`; for those that keep who
waits (`waiters`, changed under the condition `_changed`), a bounded wait
for a thread to come to them.

`WakesLate` is a plain lock whose waiters, once woken, try again only a
moment later, as a machine with idle cores runs them: a thread that lets it
go and asks again at once always has it back first, and a waiter has it
only when nobody asks in that moment. `module(threading, Lock)` is the
driver module's `threading` for a test with `Lock` in place of its own.

`TurnWatch` is the driver module's `threading` for a test (monkeypatched in
as `zm.threading`) with a `Lock` whose blocking waits are known: a thread
that defers to the threads urgent for a master lock waits on such a lock of
its own."""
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
    LATE = 0.001

    def __init__(self):
        self._changed = threading.Condition()
        self._held = False

    def acquire(self, blocking=True, timeout=-1):
        deadline = None if timeout < 0 else time.monotonic() + timeout
        with self._changed:
            while True:
                if not self._held:
                    self._held = True
                    return True
                left = None if deadline is None else deadline - time.monotonic()
                if not blocking or (left is not None and left <= 0):
                    return False
                self._changed.wait(left)
                # Woken: the lateness of the thread, not a wait for anything.
                self._changed.release()
                try:
                    time.sleep(self.LATE)
                finally:
                    self._changed.acquire()

    def release(self):
        with self._changed:
            if not self._held:
                raise RuntimeError("release unlocked lock")
            self._held = False
            self._changed.notify()

    def locked(self):
        return self._held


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
    both); `defers(thread)` until it waits for its turn."""

    def __init__(self, bound=10):
        self.bound = bound
        self.waiting = set()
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

        class Turn:
            def acquire(self, blocking=True, timeout=-1):
                if lock.acquire(False):
                    return True
                if not blocking:
                    return False
                me = threading.current_thread()
                watch.waiting.add(me)
                watch._changed()
                try:
                    return lock.acquire(True, timeout)
                finally:
                    watch.waiting.discard(me)

            def release(self):
                lock.release()

        return Turn()

    def waitsForTurn(self, thread, lock):
        if lock not in self.watched:
            self.watched.append(lock)
        with lock._changed:
            return lock._changed.wait_for(lambda: thread in self.waiting or thread in lock.waiters, self.bound)

    def defers(self, thread):
        with self._deferring:
            return self._deferring.wait_for(lambda: thread in self.waiting, self.bound)
