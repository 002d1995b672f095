"""What the tests' lock doubles share: the `with` form over their own
`acquire` and `release`, and, for those that stand on a `threading.Lock` of
their own (`_lock`), its `release` and `locked`; for those that keep who
waits (`waiters`, changed under the condition `_changed`), a bounded wait
for a thread to come to them."""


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
