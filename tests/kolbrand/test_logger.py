"""Logger: line format, level filtering, %-formatting and the clock."""
import datetime as real_datetime
import io
import sys

import pytest

from tarvix.base import Kolbrand
from tarvix.base.Kolbrand import Logger

LEVEL_METHODS = [
    ("deprecated", 0, "DEPRECATED: "), ("error", 1, "ERROR: "), ("warning", 2, "WARNING: "), ("info", 3, "INFO: "),
    ("rw", 4, "R/W: "), ("rwr", 5, "R/W Result: "), ("rwd", 6, "R/W Data: "), ("debug", 9, "DEBUG: "),
    ("debugExecute", 9, "DEBUG: calling "), ("debugPeriodic", 10, "DEBUG: "), ("debugSendRecv", 11, "DEBUG: "),
]


class Clock:
    """Stands in for the module's `datetime` and `time`, counting reads."""

    def __init__(self):
        self.now = real_datetime.datetime(2026, 1, 2, 9, 5, 3, 456789)
        self.reads = 0
        clock = self

        class FakeDatetime:
            @staticmethod
            def now():
                clock.reads += 1
                return clock.now

        self.datetime = FakeDatetime

    def strftime(self, fmt):
        self.reads += 1
        return self.now.strftime(fmt)


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(Kolbrand, "datetime", c)
    monkeypatch.setattr(Kolbrand, "time", c)
    return c


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_construction():
    log = Logger(3)
    assert (log._logLevel, log._printDate, log._prefix, log._printSecDecimals) == (3, True, "", 1)
    assert (log._dateformat, log._decimalsscale) == ("%.2d:%.2d:%.2d.%.1d", 10 ** 5)
    assert Logger(3, "M1")._prefix == "M1"
    with pytest.raises(TypeError):
        Logger()


@pytest.mark.parametrize("make, expected", [
    (lambda: Logger(3), "[09:05:03.4] INFO: Connected to COM3"),
    (lambda: Logger(3, "M1"), "[09:05:03.4M1] INFO: Connected to COM3"),
])
def test_line_format(clock, capsys, make, expected):
    make().info("Connected to %s", "COM3")
    assert lines(capsys) == [expected]


def test_set_prefix_adds_one_blank(clock, capsys):
    log = Logger(3)
    log.setPrefix("M1")
    log.info("Connected to %s", "COM3")
    log.setPrefix("")
    log.info("text")
    assert lines(capsys) == ["[09:05:03.4 M1] INFO: Connected to COM3", "[09:05:03.4 ] INFO: text"]


@pytest.mark.parametrize("decimals, time_part", [
    (0, "09:05:03"), (None, "09:05:03"), (False, "09:05:03"),
    (1, "09:05:03.4"), (2, "09:05:03.45"), (3, "09:05:03.456"), (6, "09:05:03.456789"),
])
def test_seconds_decimals(clock, capsys, decimals, time_part):
    log = Logger(3)
    log.setSecondsDecimals(decimals)
    log.info("x")
    assert lines(capsys) == ["[%s] INFO: x" % time_part]


def test_decimals_are_truncated_and_hours_run_to_23(clock, capsys):
    clock.now = real_datetime.datetime(2026, 1, 2, 23, 5, 3, 999999)
    Logger(3).info("x")
    clock.now = real_datetime.datetime(2026, 1, 2, 0, 0, 0, 0)
    Logger(3).info("y")
    assert lines(capsys) == ["[23:05:03.9] INFO: x", "[00:00:00.0] INFO: y"]


def test_decimals_off_keeps_the_scale():
    log = Logger(3)
    log.setSecondsDecimals(3)
    log.setSecondsDecimals(0)
    assert (log._dateformat, log._decimalsscale, log._printSecDecimals) == ("%H:%M:%S", 10 ** 3, 0)
    log.setSecondsDecimals(2)
    assert (log._dateformat, log._decimalsscale) == ("%.2d:%.2d:%.2d.%.2d", 10 ** 4)


def test_without_date(clock, capsys):
    log = Logger(3)
    log._printDate = False
    log.info("text")
    log.setPrefix("M1")
    log.info("text")
    assert lines(capsys) == ["[] INFO: text", "[ M1] INFO: text"]
    assert clock.reads == 0


@pytest.mark.parametrize("method, level, head", LEVEL_METHODS)
@pytest.mark.parametrize("logger_level", [-1, 0, 1, 8, 9, 10, 11, 9.5, 2 ** 70, -2 ** 70])
def test_level_filter(clock, capsys, method, level, head, logger_level):
    getattr(Logger(logger_level), method)("value %d", 5)
    expected = ["[09:05:03.4] %svalue 5" % head] if level <= logger_level else []
    assert lines(capsys) == expected


@pytest.mark.parametrize("logger_level, printed", [(6, False), (7, True), (11, True), (2 ** 70, True),
                                                   (-2 ** 70, False), (7.5, True), (6.5, False)])
def test_log_with_a_level_of_its_own(clock, capsys, logger_level, printed):
    Logger(logger_level).log(7, "SEVEN: ", "%s-%s", "a", "b")
    Logger(logger_level).log(2 ** 80, "HUGE: ", "never")
    assert lines(capsys) == (["[09:05:03.4] SEVEN: a-b"] if printed else [])


def test_debug_execute(clock, capsys):
    Logger(9).debugExecute("connect(%s)", "COM3")
    assert lines(capsys) == ["[09:05:03.4] DEBUG: calling connect(COM3)"]


def test_message_by_keyword(clock, capsys):
    log = Logger(9)
    log.info(msg="a")
    log.debugExecute(methodCall="b()")
    assert lines(capsys) == ["[09:05:03.4] INFO: a", "[09:05:03.4] DEBUG: calling b()"]


def test_percent_signs(clock, capsys):
    log = Logger(3)
    log.info("100%% done")
    assert lines(capsys) == ["[09:05:03.4] INFO: 100% done"]
    with pytest.raises(TypeError):
        log.info("value %d")
    with pytest.raises(TypeError):
        log.info("one %s", "a", "b")
    assert lines(capsys) == []
    Logger(2).info("value %d")  # filtered out: never formatted


class Recorder:
    """Records every attempt to turn it into text."""

    def __init__(self):
        self.calls = []

    def __str__(self):
        self.calls.append("str")
        return "R"

    def __repr__(self):
        self.calls.append("repr")
        return "R"

    def __format__(self, spec):
        self.calls.append("format")
        return "R"


@pytest.mark.parametrize("method, level, head", LEVEL_METHODS)
def test_filtered_call_formats_nothing_and_reads_no_clock(clock, capsys, method, level, head):
    recorder = Recorder()
    getattr(Logger(level - 1), method)("%s %r", recorder, recorder)
    Logger(level - 1).log(level, head, "%s", recorder)
    assert recorder.calls == [] and clock.reads == 0
    assert lines(capsys) == []


def test_printed_call_formats_once(clock, capsys):
    recorder = Recorder()
    Logger(11).debugSendRecv("%s %r", recorder, recorder)
    assert recorder.calls == ["str", "repr"] and clock.reads == 1
    assert lines(capsys) == ["[09:05:03.4] DEBUG: R R"]


def test_level_change_applies_to_the_next_message(clock, capsys):
    log = Logger(0)
    log.info("a")
    log._logLevel = 3
    log.info("b")
    assert lines(capsys) == ["[09:05:03.4] INFO: b"]


def test_uncomparable_level_fails():
    log = Logger(None)
    with pytest.raises(TypeError):
        log.info("x")
    with pytest.raises(TypeError):
        log.log(3, "H", "x")


def test_writes_to_the_current_stdout(clock, monkeypatch):
    log = Logger(3)
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    log.info("here")
    assert out.getvalue() == "[09:05:03.4] INFO: here\n"


def test_level_methods_go_through_an_overridden_log():
    class Collecting(Logger):
        def log(self, level, head, msg, *args):
            self.seen.append((level, head, msg, args))

    log = Collecting(-1)
    log.seen = []
    log.debugSendRecv("tx %s", "0102")
    log.debugExecute("f()")
    assert log.seen == [(11, "DEBUG: ", "tx %s", ("0102",)), (9, "DEBUG: calling ", "f()", ())]


def test_level_methods_go_through_a_log_replaced_on_the_class_or_instance(monkeypatch):
    seen = []
    monkeypatch.setattr(Logger, "log", lambda self, *a: seen.append(("class",) + a))
    Logger(-1).warning("w")
    monkeypatch.undo()
    log = Logger(-1)
    log.log = lambda *a: seen.append(("instance",) + a)
    log.error("e %s", 1)
    assert seen == [("class", 2, "WARNING: ", "w"), ("instance", 1, "ERROR: ", "e %s", 1)]


def test_set_prefix_needs_text():
    with pytest.raises(TypeError):
        Logger(3).setPrefix(5)


def test_prefix_that_is_not_text_fails_at_the_first_line(clock):
    log = Logger(3, 5)
    with pytest.raises(TypeError):
        log.info("x")


def test_docstring():
    assert Logger.__doc__ == "Velumet Logger class."


def test_changes_between_calls_are_seen(clock, capsys):
    quiet, loud = Logger(0), Logger(11)
    for _ in range(3):
        quiet.debug("q")
        loud.debug("l")
    quiet._logLevel = 9
    quiet.debug("now")
    seen = []
    quiet.log = lambda *a: seen.append(a)
    quiet.debug("spied")
    del quiet.log
    quiet._logLevel = 0
    quiet.debug("quiet again")
    assert lines(capsys) == ["[09:05:03.4] DEBUG: l"] * 3 + ["[09:05:03.4] DEBUG: now"]
    assert seen == [(9, "DEBUG: ", "spied")]
