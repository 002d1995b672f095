"""RepeatTimer: the loop's schedule (on a scripted clock), cancel, abort and
the thread it runs on."""
import threading

import pytest

from tarvix.base import Kolbrand
from tarvix.base.Kolbrand import RepeatTimer

OVERRUN = "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs"


class RecordingLogger:
    """Logger double: keeps every periodic-debug call."""

    def __init__(self):
        self.periodic = []

    def debugPeriodic(self, msg, *args):
        self.periodic.append((msg, args))


class ScriptedClock:
    """Stands in for the module's `time`: time moves only when a callback says so."""

    def __init__(self):
        self.now = 1000.0

    def time(self):
        return self.now


class ScriptedFinished:
    """Stands in for the timer's `finished` event: records the waits and reports
    the event set after `rounds` waits."""

    def __init__(self, rounds):
        self.rounds = rounds
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        return len(self.waits) > self.rounds


def run_scripted(monkeypatch, interval, durations, logger=None, on_call=None):
    """Run the loop in this thread: one call per duration, then the event is set."""
    clock = ScriptedClock()
    monkeypatch.setattr(Kolbrand, "time", clock)
    calls = []

    def callback():
        calls.append(clock.now)
        if on_call is not None:
            on_call(timer, len(calls))
        clock.now += durations[len(calls) - 1]

    timer = RepeatTimer("Scripted", interval, callback, logger)
    timer.finished = ScriptedFinished(len(durations))
    timer.run()
    return timer.finished.waits, calls


@pytest.mark.parametrize(
    "interval, durations, waits, overruns",
    [
        # Calls one period apart, measured start to start.
        (0.5, [0.125, 0.125, 0.125], [0.5, 0.375, 0.375, 0.375], 0),
        # A call that takes exactly the period: no pause, no notice.
        (0.5, [0.5], [0.5, 0.0], 0),
        # Overruns: a short pause, a notice each, missed periods not made up.
        (0.5, [0.75, 0.625], [0.5, 0.0001, 0.0001], 2),
        # Period 0: the first call at once, then pause and notice after each.
        (0, [0.25, 0.25], [0, 0.0001, 0.0001], 2),
    ],
)
def test_schedule(monkeypatch, interval, durations, waits, overruns):
    logger = RecordingLogger()
    got, _ = run_scripted(monkeypatch, interval, durations, logger)
    assert got == pytest.approx(waits)
    assert len(logger.periodic) == overruns


def test_overrun_notice_text_and_values(monkeypatch):
    logger = RecordingLogger()
    run_scripted(monkeypatch, 0.5, [0.75], logger)
    ((msg, args),) = logger.periodic
    assert msg == OVERRUN
    assert args == ("Scripted", 0.5, pytest.approx(0.75))
    assert msg % args == ("WARNING: Scripted callback took longer than timer period: "
                          "per 0.5s, dt 0.7500s")


def test_overrun_without_logger_is_silent(monkeypatch):
    waits, calls = run_scripted(monkeypatch, 0.5, [0.75, 0.75], logger=None)
    assert waits == [0.5, 0.0001, 0.0001]
    assert len(calls) == 2


def test_changed_interval_counts_from_the_call(monkeypatch):
    def on_call(timer, n):
        if n == 1:
            timer.interval = 2.0

    waits, _ = run_scripted(monkeypatch, 0.5, [0.25, 0.25], on_call=on_call)
    assert waits == [0.5, 1.75, 1.75]


def test_attributes_and_base():
    logger = RecordingLogger()
    timer = RepeatTimer("EventTimer (Sim: 1)", 0.5, print, logger)
    assert isinstance(timer, threading.Timer)
    assert (timer.name, timer.interval, timer.function, timer._logger) == (
        "EventTimer (Sim: 1)", 0.5, print, logger)
    assert timer.args == [] and timer.kwargs == {}
    assert not timer.daemon  # inherited from the creating (main) thread
    assert not timer.finished.is_set()


def start_counting(name="CountTimer", interval=0.01, args=None, kwargs=None, stop_after=3):
    """A started timer whose callback records its thread and arguments."""
    seen = []
    enough = threading.Event()

    def callback(*a, **kw):
        seen.append((threading.current_thread().name, a, kw))
        if len(seen) >= stop_after:
            enough.set()

    timer = RepeatTimer(name, interval, callback, None, args, kwargs)
    timer.start()
    return timer, seen, enough


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (None, None, ((), {})),
        ([1, "a"], None, ((1, "a"), {})),
        (None, {"port": 2}, ((), {"port": 2})),
        ((3,), {"noLock": True}, ((3,), {"noLock": True})),
    ],
)
def test_calls_on_its_named_thread_until_cancelled(args, kwargs, expected):
    name = "StreamTimer (Sim: 1 port 0)"
    timer, seen, enough = start_counting(name, args=args, kwargs=kwargs)
    try:
        assert enough.wait(1.0)
    finally:
        timer.cancel()
        timer.join(1.0)
    assert not timer.is_alive()
    assert timer not in threading.enumerate()
    assert all(entry == (name,) + expected for entry in seen)


def test_cancel_before_start_makes_no_call():
    calls = []
    timer = RepeatTimer("T", 0.01, lambda: calls.append(1))
    timer.cancel()
    timer.start()
    timer.join(1.0)
    assert not timer.is_alive()
    assert calls == []


def test_cancel_wakes_a_long_wait():
    timer = RepeatTimer("Sleeper", 60.0, lambda: None)
    timer.start()
    timer.cancel()
    timer.join(1.0)
    assert not timer.is_alive()


def test_cancel_during_callback_lets_it_finish_and_stops():
    inside = threading.Event()
    release = threading.Event()
    calls = []

    def callback():
        calls.append("start")
        inside.set()
        release.wait(1.0)
        calls.append("end")

    timer = RepeatTimer("Busy", 0.0, callback)
    timer.start()
    try:
        assert inside.wait(1.0)
        timer.cancel()
    finally:
        release.set()
        timer.join(1.0)
    assert not timer.is_alive()
    assert calls == ["start", "end"]


def test_abort_before_start_is_cancel():
    calls = []
    timer = RepeatTimer("T", 0.01, lambda: calls.append(1))
    timer.abort()
    assert timer.finished.is_set()
    timer.start()
    timer.join(1.0)
    assert calls == []


def test_abort_while_running_stops_the_loop_and_can_repeat():
    timer, seen, enough = start_counting(stop_after=1)
    try:
        assert enough.wait(1.0)
    finally:
        assert timer.abort() is None
    timer.join(1.0)
    assert not timer.is_alive()
    count = len(seen)
    timer.abort()  # a second abort, and one after the end, are harmless
    assert len(seen) == count


def test_callback_error_ends_the_thread(monkeypatch):
    reported = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args.exc_type))
    calls = []

    def callback():
        calls.append(1)
        raise ValueError("boom")

    timer = RepeatTimer("Failing", 0.0, callback)
    timer.start()
    timer.join(1.0)
    assert not timer.is_alive()
    assert calls == [1]
    assert reported == [ValueError]


@pytest.mark.parametrize("args, kwargs, message", [
    (5, None, "'int' object is not iterable"),
    (None, [("a", 1)], "argument after \\*\\* must be a mapping, not list"),
])
def test_bad_arguments_fail_like_a_call(args, kwargs, message):
    timer = RepeatTimer("T", 0, lambda *a, **k: None, None, args, kwargs)
    timer.finished = ScriptedFinished(1)
    with pytest.raises(TypeError, match=message):
        timer.run()


def test_subclass_override_of_cancel_is_used_by_abort():
    class Counting(RepeatTimer):
        cancels = 0

        def cancel(self):
            type(self).cancels += 1
            super().cancel()

    timer = Counting("T", 1.0, lambda: None)
    timer.abort()
    assert Counting.cancels == 1 and timer.finished.is_set()
