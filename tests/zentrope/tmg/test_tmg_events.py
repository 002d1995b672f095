"""Event telegrams: TmgCommDriver's queues in both layouts and the decoders of
the event qualifier's mode and type."""

import time
from collections import deque

import pytest

from peers.tmg_master import event_telegram

H = bytes.fromhex
EVENT_PORT2 = H("0C 00 02 04 02 00 C0 30 00 00 00 18")  # port 2, 0x1800 appeared error, device


@pytest.fixture
def comm(zm):
    """A bare TmgCommDriver in the flat layout, as the USB master sets it up."""
    obj = zm.TmgCommDriver()
    obj.eventOrder = deque()
    return obj


@pytest.fixture
def comm_ip(zm):
    """A bare TmgCommDriver in the address-keyed layout of the TMG-IP base driver."""
    obj = zm.TmgCommDriver()
    obj.eventOrder = {}
    return obj


@pytest.fixture
def master_events(zm, monkeypatch):
    """The master-event state calls, recorded instead of made."""
    calls = []
    monkeypatch.setattr(zm.TmgMasterDriver, "_processMasterEventsState",
                        staticmethod(lambda *args: calls.append(args)))
    return calls


def test_constructor_creates_empty_state(zm):
    obj = zm.TmgCommDriver()
    assert vars(obj) == {"eventCounters": {}, "events": {}, "eventOrder": None, "_eventBufferSize": 10,
                         "_wrongDevice": {}, "_lostDevice": {}}


@pytest.mark.parametrize("raw, member", [(0xC0, "APPEARED"), (0x80, "DISAPPEARED"), (0x40, "SINGLE_SHOT")])
def test_mode_decoder(zm, raw, member):
    assert zm.TmgMasterDriver._evModeFromRaw(raw) is getattr(zm.Zentrope.EventMode, member)


@pytest.mark.parametrize("raw, member", [(0x10, "NOTIFICATION"), (0x20, "WARNING"), (0x30, "ERROR")])
def test_type_decoder(zm, raw, member):
    assert zm.TmgMasterDriver._evTypeFromRaw(raw) is getattr(zm.Zentrope.EventType, member)


@pytest.mark.parametrize("raw", [0, 5, 0xC1, 0x3F, 255])
def test_unknown_mode_and_type_stay_raw(zm, raw):
    assert zm.TmgMasterDriver._evModeFromRaw(raw) is raw
    assert zm.TmgMasterDriver._evTypeFromRaw(raw) is raw


def test_first_event_of_a_port_in_the_flat_layout(zm, comm):
    before = time.time()
    comm._processEvent(EVENT_PORT2)
    after = time.time()
    assert comm.eventCounters == {2: 1}
    assert list(comm.eventOrder) == [2]
    queue = comm.events[2]
    assert isinstance(queue, deque) and queue.maxlen == 10
    code, type_, mode, source, count, stamp = queue[0]
    assert (code, type_, mode, source, count) == (
        0x1800, zm.Zentrope.EventType.ERROR, zm.Zentrope.EventMode.APPEARED, zm.Zentrope.EventSource.DEVICE, 1)
    assert before <= stamp <= after


def test_events_in_the_address_keyed_layout(comm_ip):
    comm_ip._processEvent(EVENT_PORT2, "10.0.0.7")
    comm_ip._processEvent(event_telegram(0, 0x5000), "10.0.0.8")
    comm_ip._processEvent(event_telegram(2, 0x5001), "10.0.0.7")
    assert comm_ip.eventCounters == {"10.0.0.7": {2: 2}, "10.0.0.8": {0: 1}}
    assert {a: list(o) for a, o in comm_ip.eventOrder.items()} == {"10.0.0.7": [2, 2], "10.0.0.8": [0]}
    assert [e[0] for e in comm_ip.events["10.0.0.7"][2]] == [0x1800, 0x5001]


@pytest.mark.parametrize("address", [None, "", 0])
def test_false_address_files_in_the_flat_layout(comm, address):
    comm._processEvent(EVENT_PORT2, address)
    assert comm.eventCounters == {2: 1}


def test_full_queue_drops_the_oldest_event_and_its_order_entry(comm):
    for n in range(1, 12):
        comm._processEvent(event_telegram(2, n))
    comm._processEvent(event_telegram(1, 99))
    assert [e[0] for e in comm.events[2]] == list(range(2, 12))
    assert [e[4] for e in comm.events[2]] == list(range(2, 12))
    assert comm.eventCounters[2] == 11
    # one order entry per queued event: bounded when nobody reads
    assert list(comm.eventOrder) == [2] * 10 + [1]


def test_buffer_size_is_read_when_a_port_first_appears(comm):
    comm._eventBufferSize = 2
    comm._processEvent(event_telegram(0, 1))
    comm._eventBufferSize = 5
    for n in range(4):
        comm._processEvent(event_telegram(0, n))
        comm._processEvent(event_telegram(1, n))
    assert comm.events[0].maxlen == 2 and comm.events[1].maxlen == 5
    assert list(comm.eventOrder).count(0) == 2 and list(comm.eventOrder).count(1) == 4


def test_raw_mode_and_type_go_into_the_tuple(comm):
    comm._processEvent(event_telegram(0, 0x1234, mode=0x00, type=0x05))
    code, type_, mode, _, _, _ = comm.events[0][0]
    assert (code, type_, mode) == (0x1234, 5, 0)


def test_code_is_taken_from_the_last_two_bytes(comm):
    long_event = H("10 00 02 04 01 00 80 10 00 00 AA BB CC DD 23 45")
    comm._processEvent(long_event)
    assert comm.events[1][0][0] == 0x4523


@pytest.mark.parametrize("source", [1, 0x7F, 0xFF])
def test_master_event_updates_the_device_state_before_queueing(zm, comm, master_events, source):
    comm._processEvent(event_telegram(3, 16, mode=0xC0, type=0x10, source=source))
    assert master_events == [(zm.Zentrope.EventMode.APPEARED, 16, None, 3, comm._wrongDevice, comm._lostDevice)]
    assert comm.events[3][0][3] is zm.Zentrope.EventSource.MASTER


def test_master_state_is_updated_before_the_event_is_queued(zm, comm, monkeypatch):
    queued = []
    monkeypatch.setattr(zm.TmgMasterDriver, "_processMasterEventsState",
                        staticmethod(lambda mode, code, address, port, *maps: queued.append(len(comm.events[port]))))
    comm._processEvent(event_telegram(3, 16, source=1))
    comm._processEvent(event_telegram(3, 16, source=1))
    assert queued == [0, 1]


def test_master_event_names_its_address_in_the_keyed_layout(zm, comm_ip, master_events):
    comm_ip._processEvent(event_telegram(1, 0x40, mode=0x80, source=1), "10.0.0.9")
    assert master_events == [(zm.Zentrope.EventMode.DISAPPEARED, 0x40, "10.0.0.9", 1,
                              comm_ip._wrongDevice, comm_ip._lostDevice)]


def test_device_event_leaves_the_master_state_alone(comm, master_events):
    comm._processEvent(EVENT_PORT2)
    assert master_events == []


@pytest.mark.parametrize("telegram", [b"", H("0B 00 02 04 02 00 C0 30 00 00 18"), H("05 00 02 04 02")])
def test_short_event_telegram_is_dropped_with_a_debug_line(comm, front, logged, telegram):
    comm._processEvent(telegram)
    assert comm.eventCounters == {} and comm.events == {} and list(comm.eventOrder) == []
    assert logged("debug") == ["Short event telegram dropped: %s" % ".".join("%02X" % b for b in telegram)]


def test_short_event_without_a_front_object_is_dropped_quietly(zm, comm, monkeypatch):
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", None)
    comm._processEvent(H("05 00 02 04 02"))
    assert comm.eventCounters == {}


def test_event_arriving_during_an_exchange_is_filed_by_the_master(master):
    master.model.injectEvent(1, 0x8C10, mode=0x40, type=0x20)
    assert master.read(0, 16, stat=object()) == b"Tarvix Devices"
    assert master.eventCounters == {1: 1}
    assert list(master.eventOrder) == [1]


def test_master_event_of_a_lost_device_is_recorded_per_port(comm, comm_ip):
    comm._processEvent(event_telegram(2, 16, mode=0xC0, source=1))
    comm_ip._processEvent(event_telegram(2, 16, mode=0xC0, source=1), "10.0.0.7")
    comm_ip._processEvent(event_telegram(1, 0x40, mode=0xC0, source=1), "10.0.0.7")
    assert comm._lostDevice == {2: True}
    assert comm_ip._lostDevice["10.0.0.7"][2] is True
    assert comm_ip._wrongDevice["10.0.0.7"][1] is True
