"""What the tests' lock doubles share: the `with` form over their own
`acquire` and `release`, and, for those that stand on a `threading.Lock` of
their own (`_lock`), its `release` and `locked`; for those that keep who
waits (`waiters`, changed under the condition `_changed`), a bounded wait
for a thread to come to them.

`TurnWatch` is the driver module's `threading` for a test (monkeypatched in
as `zm.threading`) with a `Lock` whose blocking waits are known: a thread
that defers to the threads urgent for a master lock waits on such a lock of
its own."""
import threading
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
        self.module = types.SimpleNamespace(**{name: getattr(threading, name) for name in dir(threading)
                                               if not name.startswith("__")})
        self.module.Lock = self._lock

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
