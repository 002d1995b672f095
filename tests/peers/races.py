"""Races staged deterministically, for tests.

`failureOfRequestClosedUnder(drv, request, close)` runs `request()` in a
thread, holds it inside the driver's receive step (`_recvTMG`, which the
driver calls through the object) until `close()` has run on this thread, and
returns what the request raised, or None.

`Hold` stages a race inside one operation: `hold.race(first, second)` runs
`first()` in a thread and, while that thread is held at the point where a
hook the test installed calls `hold.here()`, runs `second()` on this thread
to its end; then it lets the first go on.

`outcomeOnAnotherThread(call)` runs `call()` on a thread of its own and
waits (bounded) for it to end: a hook uses it to make another thread's call
land in the gap it stages. It returns what the call returned, or the
exception it raised, as `Outcome(value, error)`.

`WatchedLock` is a re-entrant lock that sets its event `waited` when a
thread has to wait for it, so a test can tell that a call it started is
held up by that lock and not yet past it. It stands in for a master's
`_threadLock` too (`locked()` says whether any thread holds it).

Every wait is on an event with a bound; nothing depends on how threads are
scheduled.
"""
import collections
import threading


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


class WatchedLock:
    def __init__(self):
        self._lock = threading.RLock()
        self._holds = 0
        self.waited = threading.Event()

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(False):
            self._holds += 1
            return True
        if not blocking:
            return False
        self.waited.set()
        taken = self._lock.acquire(True, timeout)
        self._holds += taken
        return taken

    def release(self):
        self._holds -= 1
        self._lock.release()

    def locked(self):
        return self._holds > 0

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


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
