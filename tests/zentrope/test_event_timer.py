"""The event-check timer: when it runs, its period, and its tick, which hands
each event to waits, the log, the collections and the callbacks."""
import functools
import threading

import pytest

TIMEOUT = 10  # bound of every wait for the timer thread; never reached when all is well


def timer_threads():
    return sorted(t.name for t in threading.enumerate() if t.name.startswith("EventTimer"))


def timers_end():
    """True once every event timer thread has ended (a stopped timer ends at
    its next wait, not at once)."""
    for thread in threading.enumerate():
        if thread.name.startswith("EventTimer"):
            thread.join(TIMEOUT)
    return timer_threads() == []


def read_lines(lines):
    return [text for head, text in lines if "Read event" in text]


# --- when the timer runs -------------------------------------------------------------


def test_connected_master_runs_one_named_timer_with_the_period(event_master, log_lines):
    master = event_master(options={"eventCheckPeriod": 0.7})
    master.setEventCallback(None, print)
    assert master._eventTimer is None  # not connected: stored, no timer
    master.connect()
    timer = master._eventTimer
    assert timer.name == "EventTimer (Fam: ev-1)" and timer.interval == 0.7
    assert timer_threads() == ["EventTimer (Fam: ev-1)"]
    assert ("INFO", "Starting event checking timer: ev-1") in log_lines
    with master._threadLock:
        master._setupEventTimer()
    assert master._eventTimer is timer and timer_threads() == ["EventTimer (Fam: ev-1)"]


def test_timer_follows_sizes_and_callbacks(event_master, log_lines):
    master = event_master(connect=True)
    assert master._eventTimer is not None  # the default size 10 asks for collections
    master.setEventCollectionSize(None, 0)
    assert master._eventTimer is None
    assert ("INFO", "Stopped event checking timer: ev-1") in log_lines
    master.setEventCallback(None, print)
    assert master._eventTimer is not None
    master.setEventCallback(None, None)
    assert master._eventTimer is None
    master.setEventCallback(2, print)
    assert master._eventTimer is not None
    master.setEventCallback(2, None)
    assert master._eventTimer is None
    master.setEventCollectionSize(3, 1)
    assert master._eventTimer is not None


def test_period_zero_stops_the_timer_for_good(event_master, log_lines):
    master = event_master(connect=True)
    master.eventCheckPeriod = 0
    assert master.eventCheckPeriod == 0 and master._eventTimer is None
    assert log_lines[-1] == ("INFO", "Stopped event checking timer: ev-1")
    master.setEventCallback(None, print)
    master.setEventCollectionSize(1, 4)
    assert master._eventTimer is None and timers_end()
    master.eventCheckPeriod = -1
    assert master.eventCheckPeriod == -1 and master._eventTimer is None


def test_period_below_the_minimum_is_raised_to_it(event_master, log_lines):
    master = event_master(connect=True)
    first = master._eventTimer
    master.eventCheckPeriod = 0.05
    assert ("WARNING", "Increasing event check period 0.05 to 0.1s.") in log_lines
    assert master.eventCheckPeriod == 0.1
    assert master._eventTimer is not first and master._eventTimer.interval == 0.1
    first.join(TIMEOUT)
    assert not first.is_alive() and master._eventTimer.is_alive()


def test_period_on_a_master_without_events_is_refused(zm, event_master):
    class NoEvents(event_master.cls):
        @staticmethod
        def getMinEventCheckPeriod():
            return 0

    master = event_master()
    master.__class__ = NoEvents
    with pytest.raises(zm.Kolbrand.DriverException, match="^Events not supported by this master$"):
        master.eventCheckPeriod = 0.5
    assert master.eventCheckPeriod == 0.5
    assert not master._threadLock.locked()


@pytest.mark.parametrize("call", ["_setupEventTimer", "_stopEventTimer"])
def test_timer_operations_need_the_lock(zm, event_master, call):
    with pytest.raises(zm.Kolbrand.DriverException, match="^Application error. Please send report to support team.$"):
        getattr(event_master(connect=True), call)()


def test_stopping_without_a_timer_logs_nothing(event_master, log_lines):
    master = event_master()
    with master._threadLock:
        master._stopEventTimer()
    assert log_lines == []


def test_timer_that_fails_to_start_is_not_kept(event_master, monkeypatch, zm):
    def refuse(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(zm.Kolbrand.RepeatTimer, "start", refuse)
    master = event_master()
    with pytest.raises(RuntimeError):
        master.connect()
    assert master._eventTimer is None


# --- the tick ------------------------------------------------------------------------


def test_tick_without_events_only_logs_that_it_ran(event_master, event_front, log_lines):
    master = event_master()
    master.setEventCallback(None, print)
    event_front._logger._logLevel = 10
    master._eventTimerCallback()
    assert log_lines == [("DEBUG", "Event callback triggered: ev-1")]
    assert master._eventCollections is None and list(master.eventCollectionOrder) == []
    assert master.eventReads == [None]


def test_tick_drains_every_pending_event(event_master, log_lines):
    master = event_master()
    events = [master.push(p) for p in (0, 3, 1)]
    master._eventTimerCallback()
    assert master.getEventCollection() == list(zip((0, 3, 1), events))
    assert len(read_lines(log_lines)) == 3
    assert master.pending == type(master.pending)()


def test_slow_master_gives_one_event_per_tick(event_master):
    master = event_master()
    master.slow = True
    events = [master.push(1) for _ in range(3)]
    for count in (1, 2, 3):
        master._eventTimerCallback()
        assert master.getEventCollection(1) == events[:count]


def test_port_with_size_zero_logs_and_calls_back_but_collects_nothing(event_master, event_front, log_lines):
    master = event_master()
    master.setEventCollectionSize(2, 0)
    got = []
    master.setEventCallback(2, lambda *a: got.append(a), event_front)
    master.registerWaitEvent(2)
    master.push(2)
    master._eventTimerCallback()
    assert master._eventCollections is None
    assert len(read_lines(log_lines)) == 1 and len(got) == 1
    assert master.getWaitEvent(2) is None and master.getWaitEventRet(2) is not None


@pytest.mark.parametrize("level, traced", [(9, True), (8, False)])
def test_first_read_failure_is_logged_with_traceback_at_debug_level(event_master, event_front, log_lines, level,
                                                                    traced):
    master = event_master()
    event_front._logger._logLevel = level

    def fail(port=None):
        raise OSError("link down")

    master.readEvent = fail
    assert master._eventTimerCallback() is None
    (head, text), = [line for line in log_lines if line[0] == "WARNING"]
    assert text.startswith("Failed to read event: link down")
    assert ("Traceback (most recent call last):" in text) is traced


def test_later_read_failure_is_logged_without_traceback(event_master, log_lines):
    master = event_master()
    master.push(1)
    master.push(1)
    real = master.readEvent
    calls = []

    def second_fails(port=None):
        calls.append(port)
        if len(calls) == 2:
            raise OSError()
        return real(port)

    master.readEvent = second_fails
    master._eventTimerCallback()
    assert ("WARNING", "Failed to read event: OSError") in log_lines
    assert len(master.getEventCollection(1)) == 1


def test_event_of_an_unknown_port_is_logged_and_the_next_one_is_handled(event_master, log_lines):
    master = event_master()
    master.push(0)
    master._eventTimerCallback()
    bad = master.push(5)
    good = master.push(1)
    master._eventTimerCallback()
    failures = [text for head, text in log_lines if head == "ERROR"]
    assert failures[0].startswith("ev-1 port 5: Failed to process event: Event out of range: ev-1, port 5")
    assert "ev-1 port 5: Read event" in "\n".join(read_lines(log_lines))
    assert master.getEventCollection(1) == [good]
    assert bad not in [e for _, e in master.getEventCollection()]


# --- callbacks -------------------------------------------------------------------------


class Shaper:
    """A front object that shapes events as the test says and records the calls."""

    def __init__(self, shape):
        self.shape = shape
        self.calls = []

    def _parseEvent(self, drvev, port, narg):
        self.calls.append((drvev[4], port, narg))
        return self.shape(drvev, port, narg), "descr"


def test_callbacks_get_the_shaped_event_without_its_last_item(event_master):
    master = event_master()
    got = []
    front = Shaper(lambda drvev, port, narg: ("a", "b", "c"))
    master.setEventCallback(1, lambda x, y: got.append(("port", x, y)), front)
    master.setEventCallback(None, lambda *args: got.append(("all",) + args), Shaper(lambda d, p, n: "whole"))
    master.push(1)
    master._eventTimerCallback()
    assert got == [("all", "whole"), ("port", "a", "b")]
    assert front.calls == [(1, 1, 2)]


def test_only_the_master_wide_callback_without_port_callbacks(event_master):
    master = event_master()
    got = []
    master.setEventCallback(None, lambda *a: got.append(a), Shaper(lambda d, p, n: (p, d[0], None)))
    master.push(3, code=7)
    master._eventTimerCallback()
    assert got == [(3, 7)]


class Target:
    def method(self, a, b, c):
        pass

    def __call__(self, a):
        pass


class Unhashable:
    __hash__ = None

    def __call__(self, a, b):
        pass


@pytest.mark.parametrize("callback, narg", [
    (lambda: None, 0),
    (lambda a, b=1: None, 2),
    (lambda *args: None, 1),
    (lambda a, *args, k=0, **kw: None, 4),
    (Target().method, 3),
    (Target(), 1),
    (functools.partial(lambda a, b, c: None, 1), 2),
    (Unhashable(), 2),
])
def test_parameter_count_comes_from_the_signature(event_master, callback, narg):
    master = event_master()
    front = Shaper(lambda drvev, port, n: (None,) * (n + 1))
    master.setEventCallback(None, callback, front)
    master.push(0)
    master._eventTimerCallback()
    assert front.calls[0][2] == narg


def test_parameter_count_is_looked_up_once_per_callback(event_master, zm, monkeypatch):
    import inspect
    looked = []
    real = inspect.signature

    def counting(obj):
        looked.append(obj)
        return real(obj)

    monkeypatch.setattr(zm.inspect, "signature", counting)
    master = event_master()
    front = Shaper(lambda drvev, port, n: (None,) * (n + 1))
    target = Target()
    master.setEventCallback(None, target.method, front)
    for _ in range(3):
        master.push(0)
    master._eventTimerCallback()
    master.setEventCallback(None, lambda a: None, front)
    master.push(0)
    master._eventTimerCallback()
    assert len(looked) == 2 and [n for _, _, n in front.calls] == [3, 3, 3, 1]


def test_raising_callback_is_logged_and_events_keep_coming(event_master, log_lines, event_front):
    master = event_master()
    got = []

    def broken(*args):
        raise ValueError("bad callback")

    master.setEventCallback(None, broken, event_front)
    master.setEventCallback(0, lambda *a: got.append(a), event_front)
    master.push(0)
    master.push(0)
    master._eventTimerCallback()
    errors = [text for head, text in log_lines if head == "ERROR"]
    assert len(errors) == 2 and errors[0].startswith("ev-1 port 0: Event callback failed: bad callback\nTraceback")
    assert len(got) == 2 and len(master.getEventCollection(0)) == 2


@pytest.mark.parametrize("answer", ["not a pair", None])
def test_front_object_that_fails_to_shape_is_logged(event_master, log_lines, answer):
    master = event_master()
    front = Shaper(None)
    front._parseEvent = lambda drvev, port, narg: answer
    master.setEventCallback(None, print, front)
    master.push(0)
    master._eventTimerCallback()
    assert [head for head, _ in log_lines].count("ERROR") == 1


def test_keyboard_interrupt_in_a_callback_is_not_swallowed(event_master, event_front):
    master = event_master()

    def interrupt(*args):
        raise KeyboardInterrupt

    master.setEventCallback(None, interrupt, event_front)
    master.push(0)
    with pytest.raises(KeyboardInterrupt):
        master._eventTimerCallback()
    assert not master._threadLock.locked()


def test_callback_may_call_back_into_its_master(event_master, event_front):
    master = event_master()
    seen = []

    def reentrant(*args):
        seen.append(list(master.getEventCollection(1)))
        master.setEventCollectionSize(1, 5)
        master.setEventCallback(None, None)

    master.setEventCallback(None, reentrant, event_front)
    first = master.push(1)
    second = master.push(1)
    master._eventTimerCallback()
    assert seen == [[first]]
    assert master.getEventCollection(1) == [first, second]
    assert master.getEventCollectionSize(1) == 5


def test_events_reach_callbacks_on_the_timer_thread(event_master, event_front):
    master = event_master(options={"eventCheckPeriod": 0.1}, connect=True)
    arrived = threading.Event()
    got = []

    def callback(port, code):
        # back into the master from its own timer thread
        got.append((threading.current_thread().name, port, code, len(master.getEventCollection(port))))
        master.setEventCallback(2, callback, event_front)
        arrived.set()

    master.setEventCallback(None, callback, event_front)
    master.push(2, code=0x5100)
    assert arrived.wait(TIMEOUT)
    assert got[0] == ("EventTimer (Fam: ev-1)", 2, 0x5100, 1)
    arrived.clear()
    master.push(2, code=0x4000)
    assert arrived.wait(TIMEOUT)
    with master._threadLock:
        master._stopEventTimer()
    master._eventTimer = None


# --- disconnect ----------------------------------------------------------------------


def test_disconnect_stops_the_timer_and_keeps_what_restarts_it(event_master, log_lines):
    master = event_master(connect=True)
    master.isStreamingActive = lambda port=None: False  # no stream in this test
    master.setEventCallback(1, print)
    timer = master._eventTimer
    master._disconnectDefault(2)  # one port leaving keeps the master's event checking
    assert master._eventTimer is timer
    master.disconnect()
    assert master._eventTimer is None
    assert timers_end()
    assert master.getEventCallback(1) is print and master.getEventCollectionSize() == 10
    master.connect()
    assert master._eventTimer is not None and master._eventTimer is not timer
    master.disconnect()
    assert timers_end()


def test_native_driver_method_can_be_a_callback(event_master, log_lines):
    master = event_master()
    other = event_master("ev-2")
    front = Shaper(lambda drvev, port, narg: (port, "shown")[:narg] + (None,) * (narg - 1))
    master.setEventCallback(None, other.logEvent, front)
    master.push(3)
    master._eventTimerCallback()
    assert front.calls[0][2] == 4  # port, event, description, logger
    assert ("INFO", "ev-2 port 3: Read event shown") in log_lines


def test_timer_thread_survives_a_raising_callback(event_master, event_front, log_lines):
    master = event_master(options={"eventCheckPeriod": 0.1}, connect=True)
    delivered = threading.Event()
    codes = []

    def callback(port, code):
        codes.append(code)
        if code == 1:
            raise RuntimeError("first one fails")
        delivered.set()

    master.setEventCallback(None, callback, event_front)
    master.push(0, code=1)
    master.push(0, code=2)
    assert delivered.wait(TIMEOUT)
    master.push(0, code=3)
    delivered.clear()
    assert delivered.wait(TIMEOUT)
    assert codes == [1, 2, 3]
    assert master._eventTimer.is_alive()
    assert any(text.startswith("ev-1 port 0: Event callback failed: first one fails") for _, text in log_lines)
