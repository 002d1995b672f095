"""The lock of every master and base driver as the application takes it
(`with master._threadLock:`, `acquire`, `release`). To the application it is
a `threading.Lock`: the same calls give the same answers and the same
errors, another thread may release it, and a forked child finds it free of
its parent's other threads. To the driver it is a lock whose holder it
knows however it was taken: a call of the driver's on a thread that holds
it so is refused naming the call, never a wait for ever, and so is a take
by the user's code that the driver runs under its own hold. A take that
closes a cycle of waits only through the application's own holds waits as
on a plain lock, whose holder another thread may release; one whose cycle
runs through a hold or a wait of the driver's is refused, and a bounded one
gives up at its time-out.

Waits that could never end on the code before give up after a bound
(`boundDriverWaits`), so such a test fails instead of hanging."""
import inspect
import threading
import time

import pytest

from peers.races import (LineHook, Outcome, answerOfAChild, boundDriverWaits, errorOf, joinAll, outcomeHere,
                         outcomeOnAnotherThread, refusedCycle, refusedHeldHere, refusedUnderLock, start)

BOUND = 10


@pytest.fixture(params=["master", "base driver"])
def lock(request, family, base_driver_class):
    """The lock of a master driver, or of a base driver."""
    owner = family("lock-1") if request.param == "master" else base_driver_class()
    return owner._threadLock


# --- the protocol of threading.Lock ------------------------------------------------------------------

# Steps on a fresh lock, each (method, args, kwargs); every step's outcome
# (what it returned, or its error's type and text) is compared with what a
# threading.Lock gives.
PROTOCOL = {
    "taken and released": [("acquire", (), {}), ("locked", (), {}), ("release", (), {}), ("locked", (), {})],
    "a try while held": [("acquire", (), {}), ("acquire", (False,), {}), ("acquire", (), {"blocking": 0}),
                         ("release", (), {})],
    "a bounded wait while held": [("acquire", (), {}), ("acquire", (True, 0.01), {}), ("acquire", (), {"timeout": 0}),
                                  ("release", (), {})],
    "a try or no wait on a free lock": [("acquire", (0,), {}), ("release", (), {}), ("acquire", (True, 0), {}),
                                        ("release", (), {})],
    "the with form": [("__enter__", (), {}), ("locked", (), {}), ("__exit__", (None, None, None), {}),
                      ("locked", (), {})],
    "release of an unlocked lock": [("release", (), {})],
    "released twice": [("acquire", (), {}), ("release", (), {}), ("release", (), {})],
    "a time-out for a try": [("acquire", (False, 1), {}), ("acquire", (), {"blocking": False, "timeout": 0})],
    "a negative time-out": [("acquire", (True, -2), {}), ("acquire", (), {"timeout": -0.5})],
}


def outcomes(lock, steps):
    seen = []
    for name, args, kwargs in steps:
        try:
            seen.append(("value", getattr(lock, name)(*args, **kwargs)))
        except Exception as error:  # noqa: BLE001 - the error is what is compared
            seen.append((type(error).__name__, str(error)))
    return seen


@pytest.mark.parametrize("case", list(PROTOCOL))
def test_the_lock_answers_as_threading_lock_does(lock, case):
    assert outcomes(lock, PROTOCOL[case]) == outcomes(threading.Lock(), PROTOCOL[case])
    assert not lock.locked()


class Seconds:
    """A number of seconds that is an int only through `__index__`."""
    def __index__(self):
        return 0


# Arguments the interpreter's own lock may refuse: each is refused (or
# taken) as threading.Lock does, with its error's type and text, and a
# refusal takes nothing.
ARGUMENTS = {
    "NaN": ((True, float("nan")), {}),
    "too large": ((True, 1e300), {}),
    "a str": ((True, "1"), {}),
    "None": ((True, None), {}),
    "an index": ((True, Seconds()), {}),
    "blocking not a number": ((), {"blocking": "x"}),
    "blocking a float": ((1.5,), {}),
    "three arguments": ((True, 1, 2), {}),
    "an unknown keyword": ((), {"wait": 1}),
    "blocking twice": ((True,), {"blocking": True}),
}


@pytest.mark.parametrize("case", list(ARGUMENTS))
def test_arguments_are_refused_or_taken_as_threading_lock_does_it(lock, case):
    args, kwargs = ARGUMENTS[case]
    steps = [("acquire", args, kwargs), ("locked", (), {})]
    assert outcomes(lock, steps) == outcomes(threading.Lock(), steps)
    if lock.locked():
        lock.release()


def converting(calls, name, base=object, value=(), **methods):
    """An argument of class `name` (on `base`, made from `value`) whose
    conversion methods (`__index__`, `__bool__`, `__float__`) give what
    `methods` says, or raise it where it is an exception, and note each call
    in `calls`."""
    def method(attr, result):
        def convert(self):
            calls.append("%s.%s" % (name, attr))
            if isinstance(result, BaseException):
                raise result
            return result
        return convert
    return type(name, (base,), {attr: method(attr, result) for attr, result in methods.items()})(*value)


# Arguments whose reading runs the caller's code: each conversion runs as
# often as on threading.Lock, and in its order, and the outcome is the same.
CONVERTING = {
    "a time-out through __index__": lambda c: ((True, converting(c, "T", __index__=0)), {}),
    "blocking whose int and truth differ": lambda c: ((converting(c, "B", __index__=1, __bool__=False),), {}),
    "blocking an int whose truth differs": lambda c: ((converting(c, "B", int, (0,), __bool__=True), 0.01), {}),
    "a time-out through __float__ only": lambda c: ((True, converting(c, "T", __float__=0.0)), {}),
    "blocking that fails, then a time-out": lambda c: (
        (converting(c, "B", __index__=ArithmeticError("no int"), __bool__=ArithmeticError("no truth")),
         converting(c, "T", __index__=0)), {}),
    "a time-out that fails": lambda c: ((), {"timeout": converting(c, "T", __index__=ArithmeticError("no int"))}),
    "read, then an unknown keyword": lambda c: ((converting(c, "B", __index__=1, __bool__=True),), {"wait": 1}),
}


@pytest.mark.parametrize("case", list(CONVERTING))
def test_arguments_that_run_code_as_they_are_read_run_it_as_threading_lock_runs_it(lock, case):
    def run(target):
        calls = []
        args, kwargs = CONVERTING[case](calls)
        seen = outcomes(target, [("acquire", args, kwargs), ("locked", (), {})])
        if target.locked():
            target.release()
        return seen, calls

    assert run(lock) == run(threading.Lock())


def test_blocking_is_read_as_threading_lock_reads_it(lock):
    calls = []
    # Of these, the running interpreter's lock reads one as "do not wait":
    # through its int or through its truth.
    readings = [converting(calls, "Zero", __index__=0, __bool__=True),
                converting(calls, "One", __index__=1, __bool__=False)]

    def waitsFor(blocking):
        try:
            return threading.Lock().acquire(blocking, 0)
        except ValueError:  # a time-out for a call that does not wait
            return False

    [noWait] = [blocking for blocking in readings if not waitsFor(blocking)]
    held = threading.Lock()
    held.acquire()
    calls.clear()
    assert held.acquire(noWait) is False
    expected = list(calls)
    calls.clear()
    assert lock.acquire()
    try:
        assert outcomeOnAnotherThread(lambda: lock.acquire(noWait), BOUND) == Outcome(False, None)
    finally:
        lock.release()
    assert calls == expected


# The interpreter's own lock that checks the arguments of each take is never
# left held: a later bounded take of the free lock has it at once, instead
# of first waiting out its time-out there. Far above what a take of a free
# lock could take on any host.
LONG = 30


def test_a_bounded_take_after_a_take_with_arguments_has_the_free_lock_at_once(lock):
    assert lock.acquire(True, 5)
    lock.release()
    start = time.monotonic()
    assert lock.acquire(timeout=LONG)
    took = time.monotonic() - start
    lock.release()
    assert took < LONG / 2, "the take of the free lock waited %.1f s" % took


def test_a_lock_taken_on_one_thread_is_released_on_another(lock):
    assert lock.acquire()
    assert outcomeOnAnotherThread(lock.release) == Outcome(None, None)
    assert not lock.locked()
    # Taken again at once, as a lock nobody holds.
    assert lock.acquire(False)
    lock.release()


def test_a_thread_waiting_for_the_lock_has_it_once_its_holder_lets_it_go(lock):
    lock.acquire()
    asked, got = threading.Event(), threading.Event()

    def take():
        asked.set()
        if lock.acquire(True, BOUND):
            got.set()
            lock.release()

    waiting = threading.Thread(target=take)
    waiting.start()
    assert asked.wait(BOUND)
    assert not got.is_set()
    lock.release()
    assert got.wait(BOUND), "the waiting thread did not get the lock"
    waiting.join(BOUND)


def test_the_lock_has_no_constructor_of_its_own_and_says_whether_it_is_held(lock):
    with pytest.raises(TypeError):
        type(lock)()
    assert repr(lock).startswith("<unlocked ")
    with lock:
        assert repr(lock).startswith("<locked ")


# --- what the driver knows of a holder ----------------------------------------------------------------

CALLS = {
    "getEventCollectionSize": lambda master: master.getEventCollectionSize(1),
    "setEventCollectionSize": lambda master: master.setEventCollectionSize(1, 5),
    "getEventCollection": lambda master: master.getEventCollection(),
    "eventCheckPeriod": lambda master: setattr(master, "eventCheckPeriod", 1.0),
}
@pytest.mark.parametrize("call", list(CALLS))
def test_a_call_on_a_thread_that_holds_the_masters_lock_itself_is_refused_naming_it(zm, family, monkeypatch, call):
    boundDriverWaits(zm, monkeypatch)
    master = family("held-1")
    with master._threadLock:
        outcome = outcomeHere(lambda: CALLS[call](master))
        assert master._threadLock.locked()
    called = inspect.getattr_static(type(master), call)
    qualname = called.fset.__qualname__ if isinstance(called, property) else called.__qualname__
    assert errorOf(outcome) == refusedHeldHere(qualname)
    # Nothing was held or left waiting by the refusal: the call works now.
    CALLS[call](master)
    assert not master._threadLock.locked()


def test_a_call_waits_for_the_lock_that_another_thread_holds_by_itself(zm, family, monkeypatch):
    waits = boundDriverWaits(zm, monkeypatch)
    master = family("held-2")
    master._threadLock.acquire()
    outcome = []
    asking = threading.Thread(target=lambda: outcome.append(outcomeHere(lambda: master.getEventCollectionSize(1))))
    asking.start()
    try:
        assert waits.awaitWaiter(asking), "the call did not wait for the lock"
    finally:
        master._threadLock.release()
        asking.join(BOUND)
    assert outcome == [Outcome(10, None)]


# The application's takes that got the lock, besides the `with` form.
GOT_BY = {
    "acquire()": lambda lock: lock.acquire(),
    "a bounded acquire": lambda lock: lock.acquire(True, BOUND),
    "a try": lambda lock: lock.acquire(False),
}


@pytest.mark.parametrize("take", list(GOT_BY))
def test_a_call_on_a_thread_that_got_the_masters_lock_by_acquire_or_a_try_is_refused_naming_it(zm, family,
                                                                                                monkeypatch, take):
    boundDriverWaits(zm, monkeypatch)
    master = family("held-5")
    lock = master._threadLock
    assert GOT_BY[take](lock)
    try:
        outcome = outcomeHere(lambda: master.getEventCollectionSize(1))
        held = lock.locked()
    finally:
        lock.release()
    assert errorOf(outcome) == refusedHeldHere(type(master).getEventCollectionSize.__qualname__)
    assert held and master.getEventCollectionSize(1) == 10


# The application's takes that wait for the lock without a time-out, each
# (method, args, kwargs): `blocking`, read as an int up to 3.11 and by its
# truth from 3.12, waits for any number but 0, said by a keyword too; a
# time-out of -1 is none.
TAKES = {
    "acquire()": ("acquire", (), {}),
    "with": ("__enter__", (), {}),
    "acquire(1)": ("acquire", (1,), {}),
    "acquire(2)": ("acquire", (2,), {}),
    "acquire(-1)": ("acquire", (-1,), {}),
    "acquire(blocking=True)": ("acquire", (), {"blocking": True}),
    "acquire(timeout=-1)": ("acquire", (), {"timeout": -1}),
}


def taking(lock, take):
    name, args, kwargs = TAKES[take]
    return getattr(lock, name)(*args, **kwargs)


def fromALogHandler(family, front, takeLock):
    """A master whose period setter, warning under the master's lock of a
    period below the minimum, has a log handler of the user's run
    `takeLock(master._threadLock)` there. -> (the master, a call giving the
    Outcomes of the takes)"""
    master = family("held-3", {"eventCollectionSize": 0})
    hook = front._logger = LineHook(front._logger, "Increasing event check period",
                                    lambda: takeLock(master._threadLock))
    return master, lambda: [hook.outcome] if hook.ran.is_set() else []


def fromAnOverride(family, front, takeLock):
    """A master whose family's `getMinEventCheckPeriod`, which the period
    setter calls under the master's lock, runs `takeLock(self._threadLock)`
    once the master is made. -> (the master, a call giving the Outcomes of
    the takes)"""
    outcomes = []

    class Overriding(family.cls):
        def getMinEventCheckPeriod(self):
            if vars(self).pop("armed", False):
                outcomes.append(outcomeHere(lambda: takeLock(self._threadLock)))
            return super().getMinEventCheckPeriod()

    master = family("held-3", {"eventCollectionSize": 0}, cls=Overriding)
    master.armed = True
    return master, lambda: outcomes


# Where the user's code runs under the driver's hold: in the driver's call
# (a log handler: the user's code the driver knows it runs), or as Python
# code of its own (an override, which the interpreter runs in the middle of
# the driver's call). Either way the refusal names the take, not the
# driver's call it runs in.
UNDER_THE_HOLD = {"a log handler": fromALogHandler, "an override": fromAnOverride}


@pytest.mark.parametrize("where", list(UNDER_THE_HOLD))
@pytest.mark.parametrize("take", list(TAKES))
def test_the_users_code_run_under_the_drivers_hold_taking_the_lock_itself_is_refused_naming_the_take(
        zm, family, event_front, monkeypatch, take, where):
    boundDriverWaits(zm, monkeypatch)
    master, outcomes = UNDER_THE_HOLD[where](family, event_front, lambda lock: taking(lock, take))
    lock = master._threadLock
    master.eventCheckPeriod = 0.01
    method = getattr(type(lock), TAKES[take][0])
    assert [errorOf(outcome) for outcome in outcomes()] == [refusedUnderLock(method)]
    assert not lock.locked() and master.eventCheckPeriod == master.getMinEventCheckPeriod()


def test_the_users_code_under_the_drivers_hold_may_still_try_or_wait_a_while_for_the_lock(family, event_front):
    master = family("held-4", {"eventCollectionSize": 0})
    lock = master._threadLock
    tries = []
    event_front._logger = LineHook(event_front._logger, "Increasing event check period",
                                   lambda: tries.extend([lock.acquire(False), lock.acquire(True, 0.01)]))
    master.eventCheckPeriod = 0.01
    assert tries == [False, False]


# --- cycles of waits -----------------------------------------------------------------------------------

@pytest.mark.parametrize("take", list(TAKES))
def test_a_take_closing_a_cycle_of_the_applications_own_holds_waits_as_on_a_plain_lock(zm, family, monkeypatch,
                                                                                       take):
    waits = boundDriverWaits(zm, monkeypatch)
    first, second = family("cycle-1")._threadLock, family("cycle-2")._threadLock
    outcomes = {}
    holding, asking = threading.Event(), threading.Event()

    def a():
        first.acquire()
        outcomes["a"] = outcomeHere(lambda: second.acquire(True, BOUND))
        if outcomes["a"].value:
            second.release()

    def b():
        second.acquire()
        holding.set()
        if asking.wait(BOUND):
            outcomes["b"] = outcomeHere(lambda: taking(first, take))
            if outcomes["b"].value:
                first.release()
        second.release()

    threads = [start("b", b)]
    try:
        assert holding.wait(BOUND), "b did not take the second lock"
        threads.append(start("a", a))
        assert waits.awaitWaiter(threads[1]), "a did not wait for the second lock"
        # a holds the first lock and waits for the second; b, holding the
        # second, asks for the first. Plain locks wait there: another thread
        # may release the first for a, as this one does then.
        asking.set()
        waited = waits.awaitWaiter(threads[0])
    finally:
        asking.set()
        if first.locked():
            first.release()
        joinAll(threads)
    assert waited, "the take closing the cycle did not wait"
    assert outcomes == {"a": Outcome(True, None), "b": Outcome(True, None)}
    assert not first.locked() and not second.locked()


def test_a_driver_call_closing_a_cycle_of_the_applications_own_holds_is_refused(zm, family, monkeypatch):
    waits = boundDriverWaits(zm, monkeypatch)
    master, other = family("cycle-1"), family("cycle-2")
    first, second = master._threadLock, other._threadLock
    outcomes = {}
    holding, asking = threading.Event(), threading.Event()

    def a():
        with first:
            outcomes["a"] = outcomeHere(lambda: second.acquire(True, BOUND))
            if outcomes["a"].value:
                second.release()

    def b():
        with second:
            holding.set()
            if asking.wait(BOUND):
                outcomes["b"] = outcomeHere(lambda: master.getEventCollectionSize(1))

    threads = [start("b", b)]
    try:
        assert holding.wait(BOUND), "b did not take the second lock"
        threads.append(start("a", a))
        assert waits.awaitWaiter(threads[1]), "a did not wait for the second lock"
        # a holds the first lock and waits for the second; b, holding the
        # second, calls on the first master: the driver's wait would be
        # the one no other thread ends.
        asking.set()
    finally:
        asking.set()
        joinAll(threads)
    assert errorOf(outcomes["b"]) == refusedCycle(type(master).getEventCollectionSize,
                                                  "code that holds a master's lock")
    assert outcomes["a"] == Outcome(True, None)


def test_an_applications_take_closing_a_cycle_through_the_ticks_claim_is_refused(zm, event_master, monkeypatch):
    waits = boundDriverWaits(zm, monkeypatch)
    master, other = event_master("cycle-5"), event_master("cycle-6")
    lock, otherLock = master._threadLock, other._threadLock
    master.readsTakeTheLock = False
    master.push(1)
    holding, held = threading.Event(), []

    def hold():
        with lock:
            holding.set()
            held.append(outcomeHere(lambda: otherLock.acquire(True, BOUND) and (otherLock.release() or True)))

    otherLock.acquire()
    threads = [start("holder", hold)]
    try:
        assert holding.wait(BOUND), "the holder did not take the master's lock"
        # The tick's own step after its read (which takes no lock) waits for
        # the master's lock with the tick's first claim on it; the holder waits
        # for the other lock, which this thread holds: this thread's take
        # of the master's lock would wait for the tick, which waits for the
        # holder, which waits for this thread.
        threads.append(start("tick", master._eventTimerCallback))
        assert waits.awaitWaiter(threads[1]), "the tick did not wait for the master's lock"
        assert waits.awaitWaiter(threads[0]), "the holder did not wait for the other lock"
        outcome = outcomeHere(lock.acquire)
        if outcome.value:
            lock.release()
    finally:
        otherLock.release()
        joinAll(threads)
    assert errorOf(outcome) == refusedCycle(type(lock).acquire, "code that holds a master's lock")
    assert held == [Outcome(True, None)]
    assert not lock.locked() and not master.pending


def heldByTheDriver(master, other, front):
    """The master's lock held by the driver: setting the period holds it
    while it warns of a period below the minimum, and a log handler of the
    user's waits there for the other master's lock. -> the call that does
    so, and what it gives."""
    otherLock = other._threadLock
    hook = front._logger = LineHook(front._logger, "Increasing event check period",
                                    lambda: (otherLock.acquire(), otherLock.release()))

    def call():
        master.eventCheckPeriod = 0.01
        return hook.outcome

    return call, Outcome((True, None), None)


def heldAroundADriversWait(master, other, front):
    """The master's lock held by the application around a call of the
    driver's on the other master, which waits for that master's lock. -> the
    call that does so, and what it gives."""
    def call():
        with master._threadLock:
            return other.getEventCollectionSize(1)

    return call, 10


# How the cycle runs through the driver: its hold of the master's lock, or
# its wait for the other lock.
THROUGH = {"the driver's hold": heldByTheDriver, "the driver's wait": heldAroundADriversWait}

# A take of the master's lock closing the cycle: the method and its
# arguments. One without a time-out is refused, a bounded one gives up.
CLOSING = {
    "acquire()": ("acquire", ()),
    "with": ("__enter__", ()),
    "a bounded acquire": ("acquire", (True, 0.05)),
}


@pytest.mark.parametrize("tick", [False, True], ids=["alone", "behind the tick"])
@pytest.mark.parametrize("closing", list(CLOSING))
@pytest.mark.parametrize("through", list(THROUGH))
def test_a_take_closing_a_cycle_through_the_driver_is_refused_and_a_bounded_one_gives_up(
        zm, event_master, event_front, monkeypatch, through, closing, tick):
    waits = boundDriverWaits(zm, monkeypatch)
    master, other = event_master("cycle-3"), event_master("cycle-4")
    lock = master._threadLock
    if tick:
        master.push(1)
    call, gives = THROUGH[through](master, other, event_front)
    # Another thread holds the master's lock and waits for the other lock,
    # which this thread holds.
    other._threadLock.acquire()
    holding = []
    threads = [start("holding", lambda: holding.append(outcomeHere(call)))]
    try:
        assert waits.awaitWaiter(threads[0]), "the holder of the master's lock did not wait for the other lock"
        if tick:
            # The tick waits for the master's lock with first claim on it:
            # this thread's take waits for the tick before it.
            threads.append(start("tick", master._eventTimerCallback))
            assert waits.awaitWaiter(threads[1]), "the tick did not wait for the master's lock"
        method, args = CLOSING[closing]
        outcome = outcomeHere(lambda: getattr(lock, method)(*args))
        if outcome.value:
            lock.release()
    finally:
        other._threadLock.release()
        joinAll(threads)
    if args:
        assert outcome == Outcome(False, None)
    else:
        assert errorOf(outcome) == refusedCycle(getattr(type(lock), method), "code that holds a master's lock")
    assert holding == [Outcome(gives, None)]
    assert not lock.locked() and not master.pending


# --- a forked child -----------------------------------------------------------------------------------

def test_a_forked_child_takes_the_lock_that_its_parents_other_thread_was_waiting_for(lock):
    lock.acquire()
    waiting = threading.Thread(target=lambda: lock.acquire(True, BOUND) and lock.release())
    waiting.start()
    try:
        # In the child only this thread is left: it holds the lock, lets it
        # go, and takes it again.
        answer = answerOfAChild(lambda: (lock.locked(), lock.release(), lock.acquire(False), lock.locked()))
    finally:
        lock.release()
        waiting.join(BOUND)
    assert answer == "(True, None, True, True)"
