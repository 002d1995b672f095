"""Event records and log lines: `_parseEvent`, its time text, `logEvent`."""
import os
import time

import pytest


@pytest.fixture
def utc():
    """Local time is UTC for the test (the time text is local time)."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "UTC"
    time.tzset()
    yield
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.fixture
def enums(zm):
    z = zm.Zentrope
    return z.EventType, z.EventMode, z.EventSource


# 2023-11-14 22:13:20 UTC
BASE = 1700000000


@pytest.mark.parametrize("stamp, text", [
    (BASE, "22:13:20.000"),
    (BASE + 0.045, "22:13:20.045"),
    (BASE + 0.9994, "22:13:20.999"),
    (BASE + 0.0625, "22:13:20.062"),   # a half goes to the even neighbour
    (BASE + 0.1875, "22:13:20.188"),
    (BASE + 0.9995, "22:13:21.000"),   # rounds into the next second, never ".1000"
    (BASE + 0.9996, "22:13:21.000"),
    (BASE + 59.9999, "22:14:20.000"),
    (-0.5, "23:59:59.500"),
    (0, "00:00:00.000"),
])
def test_time_text_is_local_clock_time_with_milliseconds(event_master, enums, utc, stamp, text):
    master = event_master()
    EventType, EventMode, EventSource = enums
    event, _ = master._parseEvent((1, EventType.WARNING, EventMode.APPEARED, EventSource.DEVICE, 0, stamp))
    assert event[6] == text


def test_time_text_follows_the_local_time_zone(event_master, enums):
    master = event_master()
    EventType, EventMode, EventSource = enums
    stamp = BASE + 0.5
    event, _ = master._parseEvent((1, None, EventMode.APPEARED, EventSource.DEVICE, 0, stamp))
    assert event[6] == time.strftime("%H:%M:%S.", time.localtime(BASE)) + "500"


@pytest.mark.parametrize("stamp, error", [
    (float("nan"), ValueError),
    (float("inf"), ValueError),
    ("noon", TypeError),
    (None, TypeError),
])
def test_time_stamp_that_is_no_time_fails(event_master, enums, stamp, error):
    EventType, EventMode, EventSource = enums
    with pytest.raises(error):
        event_master()._parseEvent((1, None, EventMode.APPEARED, EventSource.DEVICE, 0, stamp))


def test_device_event_is_named_by_the_front_object(event_master, event_front, enums, utc):
    EventType, EventMode, EventSource = enums
    drvev = (0x4000, EventType.ERROR, EventMode.APPEARED, EventSource.DEVICE, 7, BASE + 0.045)
    event, description = event_master()._parseEvent(drvev, event_front)
    assert event == ("Temperature fault", 0x4000, "ERROR", "APPEARED", "DEVICE", 7, "22:13:20.045")
    assert description == "Overload"
    assert type(event[1]) is int and type(event[5]) is int


class Namer:
    """A front object that records what it is asked."""

    def __init__(self, answer=("dev name", "dev descr")):
        self.asked = []
        self.answer = answer

    def _getEventNameDescr(self, code):
        self.asked.append(code)
        return self.answer


def naming(event_master):
    """A master that knows the master event codes 0x1800 and 0x4000."""
    class Naming(event_master.cls):
        def isMasterEventCode(self, code):
            return code in (0x1800, 0x4000)

        def getMasterEventName(self, code, mode=None):
            return "master %X %s" % (code, mode)

    master = event_master()
    master.__class__ = Naming
    return master


def test_device_event_without_front_object_has_no_name(event_master, enums):
    EventType, EventMode, EventSource = enums
    master = naming(event_master)
    event, description = master._parseEvent((0x4000, None, EventMode.APPEARED, EventSource.DEVICE, 1, BASE))
    assert (event[0], description) == ("", "")


def test_master_event_is_named_by_the_master_and_the_front_is_not_asked(event_master, enums):
    EventType, EventMode, EventSource = enums
    master = naming(event_master)
    namer = Namer()
    drvev = (0x1800, EventType.ERROR, EventMode.DISAPPEARED, EventSource.MASTER, 2, BASE)
    event, description = master._parseEvent(drvev, namer)
    assert event[0] == "master 1800 DISAPPEARED"
    assert description == ""
    assert namer.asked == []


def test_master_event_on_the_root_has_no_name(event_master, enums):
    EventType, EventMode, EventSource = enums
    event, description = event_master()._parseEvent(
        (0x1800, EventType.ERROR, EventMode.APPEARED, EventSource.MASTER, 2, BASE), Namer())
    assert (event[0], description) == ("", "")


@pytest.mark.parametrize("evtype, mode, shown", [
    (None, "APPEARED", (None, "APPEARED")),
    (0, "SINGLE_SHOT", (None, "SINGLE_SHOT")),
    ("NOTIFICATION", None, ("NOTIFICATION", "None")),
])
def test_missing_type_is_none_and_missing_mode_is_the_text_none(event_master, enums, evtype, mode, shown):
    EventType, EventMode, EventSource = enums
    evtype = getattr(EventType, evtype) if isinstance(evtype, str) else evtype
    mode = getattr(EventMode, mode) if mode else None
    event, _ = event_master()._parseEvent((5, evtype, mode, EventSource.DEVICE, 0, BASE))
    assert len(event) == 7
    assert (event[2], event[3]) == shown
    assert event[4] == "DEVICE"


def test_short_driver_event_fails_with_index_error(event_master, enums):
    with pytest.raises(IndexError):
        event_master()._parseEvent((5, None, None, enums[2].DEVICE, 0))


@pytest.mark.parametrize("answer, error", [("just a name", ValueError), (("a", "b", "c"), ValueError),
                                           (None, TypeError)])
def test_front_answer_that_is_not_a_pair_fails(event_master, enums, answer, error):
    EventType, EventMode, EventSource = enums
    with pytest.raises(error):
        event_master()._parseEvent((5, None, EventMode.APPEARED, EventSource.DEVICE, 0, BASE), Namer(answer))


# --- logEvent ----------------------------------------------------------------------


@pytest.mark.parametrize("event, description, text", [
    ("driver", None, "ev-1 port 2: Read event (6144, 'ERROR', 'APPEARED', 'MASTER', 5)"),
    ("driver", "", "ev-1 port 2: Read event (6144, 'ERROR', 'APPEARED', 'MASTER', 5)"),
    ("driver", "lost", "ev-1 port 2: Read event (6144, 'ERROR', 'APPEARED', 'MASTER', 5): lost"),
    (("Lost", 6144, "ERROR", "APPEARED", "MASTER", 5, "12:00:00.000"), None,
     "ev-1 port 2: Read event ('Lost', 6144, 'ERROR', 'APPEARED', 'MASTER', 5)"),
    (("x", 1, 2, 3, 4, 5), None, "ev-1 port 2: Read event ('x', 1, 2, 3, 4, 5)"),
    ((1, 2), None, "ev-1 port 2: Read event (1, 2)"),
    ("plain", "d", "ev-1 port 2: Read event plain: d"),
])
def test_log_line_of_an_event(event_master, log_lines, enums, event, description, text):
    EventType, EventMode, EventSource = enums
    if event == "driver":
        event = (6144, EventType.ERROR, EventMode.APPEARED, EventSource.MASTER, 5, BASE)
    assert event_master().logEvent(2, event, description) is None
    assert log_lines == [("INFO", text)]


def test_log_line_goes_to_the_logger_given(event_master, log_lines, make_logger):
    own = []
    event_master().logEvent(0, (1, 2), None, make_logger(own, 3))
    assert own == [("INFO", "ev-1 port 0: Read event (1, 2)")]
    assert log_lines == []


def test_log_line_with_a_description_that_is_no_text_fails(event_master):
    with pytest.raises(TypeError):
        event_master().logEvent(0, (1, 2), 5)


def test_log_line_needs_a_front_object_without_a_logger(zm, event_master, monkeypatch):
    master = event_master()
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", None)
    with pytest.raises(AttributeError):
        master.logEvent(0, (1, 2))


class Unprintable:
    def __repr__(self):
        raise RuntimeError("printed")

    __str__ = __repr__


def test_log_line_hidden_by_the_logger_level_is_not_built(zm, event_master, capsys):
    master = event_master()
    quiet = zm.Kolbrand.Logger(2)
    master.logEvent(0, Unprintable(), None, quiet)
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        master.logEvent(0, (1, 2), 5, quiet)
    with pytest.raises(RuntimeError, match="printed"):
        master.logEvent(0, Unprintable(), None, zm.Kolbrand.Logger(3))
