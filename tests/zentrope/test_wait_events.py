"""Awaited events: registration, matching against read events (by the tick
or by polling), results, commands and giving up."""

import pytest

from peers.hostile_containers import ClearsWhenHashed, list_of


@pytest.fixture
def enums(zm):
    z = zm.Zentrope
    return z.EventType, z.EventMode, z.EventSource


class Namer:
    def __init__(self, name):
        self.name = name

    def _getEventNameDescr(self, code):
        return ("%s %X" % (self.name, code), self.name + " says")


@pytest.fixture(params=["tick", "poll"])
def serve(request):
    """How read events reach the waits: the event-check tick, or polling
    through getWaitEvent while no timer runs."""
    if request.param == "tick":
        return lambda master, port: master._eventTimerCallback()
    return lambda master, port: master.getWaitEvent(port)


def test_awaited_event_completes_the_wait_and_stores_its_result(event_master, serve):
    master = event_master()
    assert master.registerWaitEvent(1, 0x1800, iodd=Namer("dev")) is None
    assert master.getWaitEvent(1) == (0x1800, None, None)
    master.push(1, code=0x1800, stamp=0)
    serve(master, 1)
    assert master.getWaitEvent(1) is None
    event, description = master.getWaitEventRet(1)
    assert event[:6] == ("dev 1800", 0x1800, "ERROR", "APPEARED", "DEVICE", 1)
    assert description == "dev says"
    assert master.getWaitEventRet(1) == (event, description)
    assert master._waitEvents == {}


@pytest.mark.parametrize("awaited, event, matched", [
    ((0x1800, None, None), dict(code=0x1801), False),
    ((0x1800, "APPEARED", None), dict(code=0x1800, mode="DISAPPEARED"), False),
    ((0x1800, None, "MASTER"), dict(code=0x1800), False),
    ((0x1800, "APPEARED", "DEVICE"), dict(code=0x1800, evtype="NOTIFICATION"), True),
    ((None, None, None), dict(code=0x1234, mode="SINGLE_SHOT", source="MASTER"), True),
    ((None, "DISAPPEARED", None), dict(code=0x1234, mode="DISAPPEARED"), True),
])
def test_matching_compares_code_mode_and_source_never_the_type(event_master, enums, serve, awaited, event, matched):
    EventType, EventMode, EventSource = enums
    code, mode, source = awaited
    master = event_master()
    master.registerWaitEvent(2, code, mode and getattr(EventMode, mode), source and getattr(EventSource, source))
    kwargs = dict(code=event["code"])
    for key, enum in (("evtype", EventType), ("mode", EventMode), ("source", EventSource)):
        if key in event:
            kwargs[key] = getattr(enum, event[key])
    master.push(2, **kwargs)
    serve(master, 2)
    assert (master.getWaitEvent(2) is None) is matched
    assert (master.getWaitEventRet(2) is not None) is matched


def test_matching_event_is_named_by_the_entry_others_by_the_connected_device(event_master, registry, log_lines):
    master = event_master()
    registry.addConnectedDev(("ev-1", 0), Namer("registered"))
    master.registerWaitEvent(0, 0x4000, iodd=Namer("waiter"))
    master.push(0, code=0x5100)
    master.push(0, code=0x4000)
    master._eventTimerCallback()
    lines = [text for _, text in log_lines if "Read event" in text]
    assert lines[0].startswith("ev-1 port 0: Read event ('registered 5100', 20736,")
    assert lines[0].endswith(": registered says")
    assert lines[1].endswith(": waiter says")
    assert master.getWaitEventRet(0)[0][0] == "waiter 4000"


def test_registering_again_replaces_the_wait_and_drops_the_result(event_master):
    master = event_master()
    master.registerWaitEvent(1, 0x10)
    master.registerWaitEvent(1, 0x20)
    master.push(1, code=0x10)
    master._eventTimerCallback()
    assert master.getWaitEvent(1) == (0x20, None, None)
    master.push(1, code=0x20)
    master._eventTimerCallback()
    assert master.getWaitEventRet(1)[0][1] == 0x20
    master.registerWaitEvent(1, 0x30)
    assert master.getWaitEventRet(1) is None


def test_giving_up_a_wait(event_master):
    master = event_master()
    master.registerWaitEvent(1, 0x10)
    assert master.popWaitEvent(1) == (0x10, None, None)
    assert master.getWaitEvent(1) is None and master.getWaitEventRet(1) is None
    assert master.popWaitEvent(2) is None
    master.registerWaitEvent(0)
    master.registerWaitEvent(3, 5)
    assert master.popWaitEvent([3, 1, 0]) == [(5, None, None), None, (None, None, None)]


def test_port_selections(event_master):
    master = event_master()
    master.registerWaitEvent(3, 7)
    master.push(2, code=9)
    master._eventTimerCallback()
    master.registerWaitEvent(2, 9)
    master.push(2, code=9)
    master._eventTimerCallback()
    assert master.getWaitEvent([0, 3]) == [None, (7, None, None)]
    assert master.getWaitEvent([]) == []
    assert master.getWaitEvent(3) == (7, None, None)
    results = master.getWaitEventRet([2, 0])
    assert len(results) == 2 and results[0][0][1] == 9 and results[1] is None
    assert master.getWaitEventRet(2) == results[0]
    assert master.getWaitEventRet((0, 1)) is None


@pytest.mark.parametrize("operation, expected", [
    ("getWaitEvent", lambda ret: [None, (5, None, None), None]),
    ("popWaitEvent", lambda ret: [None, (5, None, None), None]),
    ("getWaitEventRet", lambda ret: [ret, None, None]),
])
def test_port_list_emptied_by_hashing_its_first_port_is_answered_whole(event_master, operation, expected):
    # The list holds the only reference to each port: a walk over the live
    # list reads freed memory once the first port's hash has emptied it.
    master = event_master()
    master.registerWaitEvent(3, 7)
    master.push(3, code=7)
    master._eventTimerCallback()
    master.registerWaitEvent(0, 5)
    ret = master.getWaitEventRet(3)
    assert ret is not None
    ports = list_of(ClearsWhenHashed, [3, 0, 1])
    assert getattr(master, operation)(ports) == expected(ret)
    assert ports == []


def test_polling_reads_one_event_per_waiting_port_only_without_a_timer(event_master, log_lines):
    master = event_master()
    master.registerWaitEvent(1, 0x99)
    master.push(1, code=0x10)
    master.push(1, code=0x99)
    assert master.getWaitEvent([0, 1, 2]) == [None, (0x99, None, None), None]
    assert master.eventReads == [1]
    assert len([t for _, t in log_lines if "Read event" in t]) == 1
    assert master._eventCollections is None  # polled events are not collected
    assert master.getWaitEvent(1) is None


def test_polling_without_pending_event_reads_once_and_logs_nothing(event_master, log_lines):
    master = event_master()
    master.registerWaitEvent(1)
    assert master.getWaitEvent(1) == (None, None, None)
    assert master.eventReads == [1] and log_lines == []


def test_no_polling_while_the_timer_runs(event_master):
    master = event_master(options={"eventCheckPeriod": 60}, connect=True)
    master.registerWaitEvent(1)
    master.push(1)
    assert master.getWaitEvent(1) == (None, None, None)
    assert master.eventReads == []


def test_commands_run_for_pending_waits_only(event_master):
    master = event_master()
    ran = []

    def command(*args):
        ran.append(args)
        # the command may use its master: the lock is not held
        master.registerWaitEvent(3, 0x77)
        return "done"

    master.registerWaitEvent(0, 0x10)
    master.registerWaitEvent(1, 0x20, command=command, args=[1, "x"])
    assert master.execWaitEventCommand([0, 1]) == (True, [None, "done"])
    assert ran == [(1, "x")]
    assert master.execWaitEventCommand((0, 2)) == (False, [None, None])
    master.push(1, code=0x20)
    master._eventTimerCallback()
    assert master.execWaitEventCommand([1]) == (False, [None])
    assert len(ran) == 1


def test_command_failure_stops_the_run(event_master):
    master = event_master()
    ran = []
    master.registerWaitEvent(0, command=lambda: 1 / 0, args=())
    master.registerWaitEvent(1, command=lambda: ran.append(1), args=())
    with pytest.raises(ZeroDivisionError):
        master.execWaitEventCommand([0, 1])
    assert ran == [] and set(master._waitEvents) == {0, 1}
    with pytest.raises(TypeError):
        master.execWaitEventCommand(1)
    master.registerWaitEvent(2, command=print)
    with pytest.raises(TypeError):
        master.execWaitEventCommand([2])


def test_registration_without_command_stores_none(event_master):
    master = event_master()
    master.registerWaitEvent(0, 5, command=None, args=[1])
    master.registerWaitEvent(1, 5, None, None, 0, [1], "front")
    assert master._waitEvents == {0: ((5, None, None), None, None), 1: ((5, None, None), None, "front")}


def test_matching_needs_the_lock(zm, event_master, enums):
    EventType, EventMode, EventSource = enums
    master = event_master()
    master.registerWaitEvent(0)
    with pytest.raises(zm.Kolbrand.DriverException):
        master._processWaitEvent(0, (1, None, EventMode.APPEARED, EventSource.DEVICE, 0, 0))
    assert master.getWaitEvent(0) == (None, None, None)
    with master._threadLock:
        assert master._getWaitEvent(0) == (None, None, None)
        assert master._popWaitEvent(0) == (None, None, None)
        assert master._popWaitEvent(0) is None and master._getWaitEvent(0) is None
