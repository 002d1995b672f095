"""RepeatTimer: the loop's schedule (on a scripted clock), cancel, abort and
the thread it runs on."""
import threading
import traceback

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
    """Stands in for the module's `time`: time moves only when a wait or a
    callback says so."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now

    def time(self):
        raise AssertionError("the timer keeps its schedule on the monotonic clock")


class ScriptedFinished:
    """Stands in for the timer's `finished` event: records the waits, lets each
    one pass on the clock together with the thread's wake-up delay `late`
    (a number, or one per wait), and reports the event set after `rounds` waits."""

    def __init__(self, rounds, clock=None, late=0.0):
        self.rounds = rounds
        self.clock = clock
        self.late = late
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        if self.clock is not None:
            late = self.late[len(self.waits) - 1] if isinstance(self.late, list) else self.late
            self.clock.now += timeout + late
        return len(self.waits) > self.rounds


def run_scripted(monkeypatch, interval, durations, logger=None, on_call=None, late=0.0):
    """Run the loop in this thread: one call per duration, then the event is set.
    Returns the waits and the clock at the start of each call."""
    clock = ScriptedClock()
    monkeypatch.setattr(Kolbrand, "time", clock)
    calls = []

    def callback():
        calls.append(clock.now)
        if on_call is not None:
            on_call(timer, len(calls))
        clock.now += durations[len(calls) - 1]

    timer = RepeatTimer("Scripted", interval, callback, logger)
    timer.finished = ScriptedFinished(len(durations), clock, late)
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


def test_wake_up_delay_is_not_carried_into_the_next_period(monkeypatch):
    # Every wait ends 1/64 s late: each call still starts one period after the
    # previous call's planned start, so the lateness never adds up.
    late = 1 / 64
    waits, calls = run_scripted(monkeypatch, 0.5, [0.125] * 4, late=late)
    assert calls == pytest.approx([1000.5 + k * 0.5 + late for k in range(4)])
    assert waits == pytest.approx([0.5] + [0.375 - late] * 4)


@pytest.mark.parametrize(
    "late, durations, waits, starts",
    [
        # The first wake-up is so late that the next planned start passes
        # while the call runs: the next call follows at once, then the
        # schedule goes on where it was.
        ([0.125, 0, 0], [0.4375, 0.125], [0.5, 0.0, 0.3125], [1000.625, 1001.0625]),
        # A wake-up more than a period late: the planned start 1001.0 had
        # passed before the call began and is not made up; the next call
        # keeps to the schedule at 1001.5.
        ([0.75, 0, 0], [0.125, 0.125], [0.5, 0.125, 0.375], [1001.25, 1001.5]),
        # Two periods and a quarter late: 1001.0 and 1001.5 are missed.
        ([1.125, 0, 0], [0.125, 0.125], [0.5, 0.25, 0.375], [1001.625, 1002.0]),
    ],
)
def test_late_call_keeps_the_schedule_and_missed_periods_are_not_made_up(monkeypatch, late, durations, waits,
                                                                         starts):
    logger = RecordingLogger()
    got, calls = run_scripted(monkeypatch, 0.5, durations, logger, late=late)
    assert got == pytest.approx(waits)
    assert calls == pytest.approx(starts)
    assert logger.periodic == []  # no call took longer than the period


def test_overrun_restarts_the_schedule_after_its_pause(monkeypatch):
    waits, calls = run_scripted(monkeypatch, 0.5, [0.75, 0.125, 0.125], RecordingLogger())
    assert waits == pytest.approx([0.5, 0.0001, 0.375, 0.375])
    assert calls == pytest.approx([1000.5, 1001.2501, 1001.7501])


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

    waits, calls = run_scripted(monkeypatch, 0.5, [0.25, 0.25], on_call=on_call, late=1 / 64)
    assert waits == pytest.approx([0.5, 1.75 - 1 / 64, 1.75 - 1 / 64])
    assert calls == pytest.approx([1000.5 + 1 / 64, 1002.5 + 1 / 64])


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
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(
        (args.exc_type, traceback.extract_tb(args.exc_traceback)[-1].name)))
    calls = []

    def callback():
        calls.append(1)
        raise ValueError("boom")

    timer = RepeatTimer("Failing", 0.0, callback)
    timer.start()
    timer.join(1.0)
    assert not timer.is_alive()
    assert calls == [1]
    assert reported == [(ValueError, "callback")]  # reported from where the callback failed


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
