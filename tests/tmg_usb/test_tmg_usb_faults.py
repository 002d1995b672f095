"""The fault matrix over a pseudo-terminal: a silent master, garbage, a
truncated telegram, a late reply, glued, split and bursting answers, the
master unplugged mid-exchange and found again under a new device name. Each
ends in a clear exception or the right answer, never a hang or wrong data."""
import errno
import signal
import threading
import time

import pytest
import serial

from tarvix.base import Kolbrand

from tmg_usb_doubles import (FAST, PAGE1, UNANSWERED, USUAL, KeepsSending, LateThread, PacedByTheHost, fast_after,
                             made_master, set_time_outs, usb_model, zm)
from peers.copy_ahead import AFTER_THE_COPY, EXPECTED, TIMED_OUT, readsAroundACopy, value_of
from peers.pty_front import AnswerFirst, PortDouble
from peers.races import PortClosedAt, TimesOutAfterWriting, failureOfRequestClosedUnder, outcomeHere
from peers.stepped_clock import AwayOnceWritten, SteppedClock
from peers.pty_front import WAIT
from peers.tmg_master import (ISDU_READ, ISDU_WRITE, MASTER_INFO, MODE_QUERY, PD_READ, TmgDevice, TmgMasterModel,
                               event_telegram, telegram)


@pytest.fixture
def connected(base, peers):
    """(master driver, peer): a master connected over its pty, with the fast
    time-outs from then on."""
    peer = peers()
    return made_master(base, peer.device), peer


def read(drv, index=0x40):
    return bytes(drv.read(0, index, 0, None, None))


def test_a_silent_master_times_out_and_the_next_request_is_answered(connected):
    drv, peer = connected
    peer.model.fault("silence", ISDU_READ)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        read(drv)
    assert not drv._threadLock.locked()
    assert read(drv) == b"\x01\x02\x03"


def test_garbage_is_refused_by_the_reply_check(connected):
    drv, peer = connected
    peer.model.fault("garbage", ISDU_READ)
    with pytest.raises(Kolbrand.DriverException, match="Invalid data format"):
        read(drv)
    assert read(drv) == b"\x01\x02\x03"


def test_a_truncated_telegram_is_reported_and_dropped(connected):
    drv, peer = connected
    peer.model.fault("truncate", ISDU_READ, keep=6)
    with pytest.raises(Kolbrand.DriverException, match=r"not enough data received \(6/9\)"):
        read(drv)
    assert read(drv) == b"\x01\x02\x03"


def test_a_late_reply_never_answers_the_next_request(connected):
    drv, peer = connected
    peer.late = True  # held until the request has given up
    with pytest.raises(serial.SerialTimeoutException):
        read(drv, 0x40)
    peer.release()
    assert peer.lateSent.wait(5)
    peer.model.ports[0].device.isdu[(0x41, 0)] = b"\x77"
    assert read(drv, 0x41) == b"\x77"


# --- replies that come late ----------------------------------------------------------------------
#
# A master that answers each request only once the driver has written the
# next (the peer's `behind`): each result is the value asked for or the
# time-out, never another request's value.

@pytest.fixture
def valued(connected):
    """The connected master, with a value of its own at indexes 0x40 and 0x41
    of ports 0 and 1, and no event polls between the requests."""
    drv, peer = connected
    for port in (0, 1):
        for index in (0x40, 0x41):
            peer.model.ports[port].device.isdu[(index, 0)] = value_of(port, index)
    drv.disableEventChecking()
    return drv, peer


def read_or_time_out(drv, port, index):
    try:
        return bytes(drv.read(port, index, 0, None, None))
    except serial.SerialTimeoutException:
        return TIMED_OUT


def test_a_master_that_answers_every_request_late_never_answers_another(valued):
    drv, peer = valued
    peer.behind = True
    reads = [(0, 0x40), (0, 0x41), (1, 0x40), (1, 0x41), (0, 0x40)]
    # Every answer comes only once the driver has written again: each
    # request has given up by then, and its answer is dropped as late.
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [TIMED_OUT] * len(reads)
    # The master answers in time again; its last late answer arrives before
    # the next request and is dropped.
    peer.behind = False
    peer.release()
    assert read_or_time_out(drv, 1, 0x40) == value_of(1, 0x40)
    assert not drv._threadLock.locked()


def test_a_lost_late_answer_costs_time_outs_never_a_value(valued):
    drv, peer = valued
    peer.behind = True
    results = [read_or_time_out(drv, 0, 0x40), read_or_time_out(drv, 0, 0x41)]
    peer.dropHeld()  # the answer held when the master catches up never comes
    peer.behind = False
    reads = [(0, 0x40), (1, 0x41), (0, 0x41)]
    results += [read_or_time_out(drv, port, index) for port, index in reads]
    # The master is heard again at the first request after it caught up.
    assert results == [TIMED_OUT, TIMED_OUT] + [value_of(port, index) for port, index in reads]


# A master that answers in order but one request late from the second read
# on: the late answer of a read is the value as it stood then, so it
# answers no later read, the same read asked again included, however long
# after it comes. Each result is the value asked for or the time-out.

def test_a_repeated_read_never_takes_the_late_answer_of_the_read_before(valued):
    drv, peer = valued
    values = peer.model.ports[0].device.isdu
    assert read_or_time_out(drv, 0, 0x40) == value_of(0, 0x40)
    peer.behind = True
    values[(0x40, 0)] = b"second"
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    values[(0x40, 0)] = b"third"
    # The second read's answer comes now: the repeat settles first, and
    # the settling request's answer is held in its turn.
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    peer.behind = False
    peer.release()
    values[(0x40, 0)] = b"fourth"
    assert read_or_time_out(drv, 0, 0x40) == b"fourth"


def test_a_late_answer_after_any_pause_never_answers_the_reads_after_it(valued, monkeypatch):
    drv, peer = valued
    clock = SteppedClock()
    monkeypatch.setattr(zm, "time", clock)
    assert read_or_time_out(drv, 0, 0x40) == value_of(0, 0x40)
    peer.behind = True
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    # A pause far beyond the request's wait, on the clock the driver keeps.
    clock.monotonic_step = 1000 * drv._timeout * drv._recvRetries
    reads = [(0, 0x41), (0, 0x40), (1, 0x41)]
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [TIMED_OUT] * len(reads)
    peer.behind = False
    peer.release()
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [value_of(*read) for read in reads]


# --- replies that are lost --------------------------------------------------------------------------
#
# A master that misses one request (noise on the line, a busy moment)
# answers the very next one: the requests after it get their own values at
# once, whatever their mix of indexes and ports, and never another
# request's. A reply carries no index, so the reply of a read of another
# index of the same port could pass for the lost one; the driver settles
# what is owed first, with one request of another kind.

AFTER_A_LOSS = [
    [(0, 0x41), (0, 0x40), (0, 0x41), (0, 0x40)],  # two indexes of one port in turn
    [(0, 0x41), (1, 0x40), (0, 0x40), (1, 0x41)],  # and of two ports
]


@pytest.mark.parametrize("reads", AFTER_A_LOSS, ids=["one port", "two ports"])
def test_a_lost_reply_costs_its_own_request_only(valued, reads):
    drv, peer = valued
    peer.model.fault("silence", ISDU_READ)
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    sent = len(peer.model.requests)
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [value_of(*read) for read in reads]
    # Each read sent once, and one settling request at most.
    after = peer.model.requests[sent:]
    assert [request[3] for request in after].count(ISDU_READ) == len(reads)
    assert len(after) <= len(reads) + 1


def write_or_time_out(drv, port, index):
    try:
        return drv.write(port, index, 0, b"\x09", None)
    except serial.SerialTimeoutException:
        return TIMED_OUT


# (the request whose reply comes late, the next one of its kind and port,
# what that one returns)
WAITING = [
    ("read", ISDU_READ, read_or_time_out, value_of(0, 0x41)),
    ("write", ISDU_WRITE, write_or_time_out, 0),
]


@pytest.mark.parametrize("command, ask, expected", [row[1:] for row in WAITING], ids=[row[0] for row in WAITING])
def test_a_late_reply_already_waiting_settles_what_is_owed_without_a_settling_request(valued, command, ask, expected):
    drv, peer = valued
    peer.late = True
    assert ask(drv, 0, 0x40) == TIMED_OUT
    peer.release()
    assert peer.lateSent.wait(WAIT)
    sent = len(peer.model.requests)
    assert ask(drv, 0, 0x41) == expected
    # The late reply was on the line before the request went out: the
    # request went out alone.
    assert [request[3:6] for request in peer.model.requests[sent:]] == [bytes([command, 0, 0x41])]


def test_a_master_back_from_silence_answers_at_once(valued):
    drv, peer = valued
    peer.model.fault("silence", count=1000)
    for index in (0x40, 0x41, 0x40, 0x41):
        assert read_or_time_out(drv, 0, index) == TIMED_OUT
    peer.model.faults.clear()
    reads = [(0, 0x40), (0, 0x41), (1, 0x40), (0, 0x40), (0, 0x41)]
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [value_of(*read) for read in reads]


class ModelLine:
    """A line to a TMG master model in this process: what the driver writes
    is answered at once, unless the master is `silent`; a read of an empty
    line returns nothing at once, so a silent master costs no waiting."""

    def __init__(self, model):
        self.model = model
        self.silent = True
        self.written = []
        self._waiting = b""
        self.timeout = 0.01

    @property
    def in_waiting(self):
        return len(self._waiting)

    def read(self, count):
        data, self._waiting = self._waiting[:count], self._waiting[count:]
        return data

    def write(self, data):
        self.written.append(bytes(data))
        if not self.silent:
            self._waiting += b"".join(self.model.handle(bytes(data)))
        return len(data)


# The requests of an application that keeps asking while its master is
# silent: reads of two ports, the master's identification, port modes.
ASKED_IN_SILENCE = ["0800020200400000", "0800020200410000", "0800020201400000", "0500026700", "0500020E00",
                    "0800020201410000", "0500020E01"]


def test_a_long_silence_owes_a_short_list_and_costs_one_settle_once_the_master_is_back(fake_line):
    master, _ = fake_line(retries=1)
    model = TmgMasterModel()
    model.plug(0, TmgDevice(params={(0x40, 0): b"p0", (0x41, 0): b"p0-41"}))
    model.plug(1, TmgDevice(params={(0x40, 0): b"p1", (0x41, 0): b"p1-41"}))
    twin = TmgMasterModel()
    twin.ports = model.ports
    master.handle = line = ModelLine(model)

    def ask(count):
        for i in range(count):
            with pytest.raises(serial.SerialTimeoutException):
                master._sendTMG(ASKED_IN_SILENCE[i % len(ASKED_IN_SILENCE)], None)

    ask(70)
    owed = len(master._outstandingReplies)
    ask(700)
    # The list does not grow with the silence: a silent master is asked the
    # same settling request again.
    assert len(master._outstandingReplies) == owed < 20
    line.silent = False
    for request in ASKED_IN_SILENCE:
        sent = len(line.written)
        assert master._sendTMG(request, None) == twin.handle(bytes.fromhex(request))[0]
        assert len(line.written) - sent <= 2
    assert master._outstandingReplies == []


# --- replies that come broken ---------------------------------------------------------------------
#
# What comes first in the place of a reply is broken, and the real reply
# follows late but in order, with the next request's. The request that got
# the broken answer fails with the error of what came; its real reply is
# dropped as late, never taken by the next read of the same port.

REPLY_0_40 = telegram(0x09, 0, bytes([len(value_of(0, 0x40))]) + value_of(0, 0x40))  # 10 bytes

BROKEN = [
    ("a lone length byte", b"\x30", r"not enough data received \(1/48\)"),
    ("a two-byte frame", b"\x02\x00", r"Received data too short: 02\.00"),
    ("a cut reply", REPLY_0_40[:6], r"not enough data received \(6/10\)"),
    ("a garbled reply", b"\x07\x00\xee\x09\x00\x01\x02", r"Invalid data format"),
    # The line cuts a frame by its first byte; the reply check reads the
    # length as two bytes, here 266.
    ("a reply declaring more than its frame holds", REPLY_0_40[:1] + b"\x01" + REPLY_0_40[2:],
     r"Wrong data length: 10/266 Bytes"),
]


@pytest.mark.parametrize("together", [False, True], ids=["as they come", "late reply and next answer read together"])
@pytest.mark.parametrize("broken, error", [row[1:] for row in BROKEN], ids=[row[0] for row in BROKEN])
def test_a_request_answered_broken_is_owed_its_late_reply(valued, broken, error, together):
    drv, peer = valued
    if together:
        # The late reply and the answer after it (a settling request's, the
        # master info) on the line before the driver reads either.
        drv.handle = AnswerFirst(drv.handle, peer)
    peer.brokenFirst = broken
    with pytest.raises(Kolbrand.DriverException, match=error):
        read_or_time_out(drv, 0, 0x40)
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)
    assert read_or_time_out(drv, 0, 0x40) == value_of(0, 0x40)
    assert not drv._threadLock.locked()


def test_a_read_whose_write_timed_out_after_its_telegram_went_out_is_owed_its_reply(valued):
    drv, peer = valued
    # The write returns (and fails) once the master has dealt with it.
    drv.handle = TimesOutAfterWriting(AnswerFirst(drv.handle, peer))
    peer.model.fault("late", ISDU_READ)  # the master answers it with the next request
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    sent = len(peer.model.requests)
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)
    # The late reply is settled by a request of another kind first.
    assert [request[3] for request in peer.model.requests[sent:]] == [MASTER_INFO, ISDU_READ]


class FragmentAfterAFailedWrite:
    """The master's port, whose next write fails with a serial error; the
    master then sends `fragment` (what it made of the part of the telegram
    that reached it) a moment later: just after the driver next looks at
    what waits on the line."""

    def __init__(self, port, peer, fragment):
        self.port, self.peer, self.fragment = port, peer, fragment
        self.failing, self.sending = True, False

    def __getattr__(self, name):
        return getattr(self.port, name)

    def write(self, data):
        if self.failing:
            self.failing, self.sending = False, True
            raise serial.SerialException("write failed")
        return self.port.write(data)

    @property
    def in_waiting(self):
        waiting = self.port.in_waiting
        if self.sending:
            self.sending = False
            self.peer.send(self.fragment)
        return waiting


def test_after_a_failed_write_a_fragment_the_master_sends_does_not_start_the_next_frame(valued):
    drv, peer = valued
    drv.handle = FragmentAfterAFailedWrite(drv.handle, peer, b"\x30")  # a lone length byte
    with pytest.raises(serial.SerialException, match="^write failed$"):
        read_or_time_out(drv, 0, 0x40)
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)
    assert drv.hasConnectionError() is False


# --- the reply code the caller names ------------------------------------------------------------
#
# `confCode` names the code of a request's reply: replies are sorted by it,
# for the request in hand and for its late reply once it has given up, and
# a request naming a code that an owed send's reply carries is settled
# first.

MODE_QUERY_PORT_1 = bytes.fromhex("0500020E01")
NAMED_REPLY = telegram(0x09, 1, b"\x00\x01")  # the reply the mode query names


def query_naming_its_code(drv):
    try:
        return drv._processTMG(MODE_QUERY_PORT_1, None, confCode=9)
    except serial.SerialTimeoutException:
        return TIMED_OUT


def late_named_reply(peer):
    """The mode query's reply comes with the next request's."""
    peer.model.fault("garbage", MODE_QUERY, data=NAMED_REPLY)
    peer.brokenFirst = b""


def lost_read_then_named_reply(peer):
    peer.model.fault("silence", ISDU_READ)
    peer.model.fault("garbage", MODE_QUERY, data=NAMED_REPLY)


def read_port_1(drv):
    return read_or_time_out(drv, 1, 0x40)


# (how the master answers, the first request and its outcome, the second
# request, its command and its outcome)
NAMED_CODES = [
    ("its code kept while it is owed", late_named_reply, query_naming_its_code, TIMED_OUT, read_port_1, ISDU_READ,
     value_of(1, 0x40)),
    ("a request naming an owed reply's code", lost_read_then_named_reply, read_port_1, TIMED_OUT,
     query_naming_its_code, MODE_QUERY, (b"\x01\x00\x01", 0x09, None)),
]


@pytest.mark.parametrize("stage, first, failed, second, command, answer", [row[1:] for row in NAMED_CODES],
                         ids=[row[0] for row in NAMED_CODES])
def test_a_late_reply_with_a_named_code_answers_no_later_request(valued, stage, first, failed, second, command,
                                                                 answer):
    drv, peer = valued
    stage(peer)
    assert first(drv) == failed
    sent = len(peer.model.requests)
    assert second(drv) == answer
    # What is owed is settled by a request of another kind first.
    assert [request[3] for request in peer.model.requests[sent:]] == [MASTER_INFO, command]


def test_a_settling_request_that_timed_out_leaves_a_read_of_another_port_to_go_out_alone(valued):
    drv, peer = valued
    peer.model.fault("silence", ISDU_READ)
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    sent = len(peer.model.requests)
    # The read of another index waits for a master info request that gets no
    # reply: it fails unsent, and the master info request is owed its reply.
    peer.model.fault("silence", MASTER_INFO)
    assert read_or_time_out(drv, 0, 0x41) == TIMED_OUT
    # No owed reply can pass for the answer of a read of another port.
    assert read_or_time_out(drv, 1, 0x40) == value_of(1, 0x40)
    assert [request[3:5] for request in peer.model.requests[sent:]] == [bytes([MASTER_INFO, 0]),
                                                                         bytes([ISDU_READ, 1])]


# --- the end of a request's wait -------------------------------------------------------------------


def connect_waiting(base, peers, timeout):
    """(master driver, peer): a master connected, with read time-outs of
    `timeout` and two receive retries from then on, no event polls between
    requests."""
    peer = peers()
    drv = made_master(base, peer.device, after={"timeout": timeout, "receiveRetries": 2})
    drv.disableEventChecking()
    return drv, peer


def pump_events(peer, stop, sent, period=0.02):
    """Send event telegrams of the four ports until `stop`, each in two
    writes a moment apart, so that now and then one has begun and not
    ended when a wait ends; every telegram sent whole goes to `sent`."""
    gap = threading.Event()  # never set: the pause inside a telegram
    count = 0
    while not stop.wait(period):
        frame = event_telegram(count % 4, 0x1800)
        peer.send(frame[:1])
        gap.wait(0.001)
        peer.send(frame[1:])
        sent.append(frame)
        count += 1


def test_events_arriving_past_a_silent_requests_wait_are_all_routed_and_it_times_out(base, peers):
    drv, peer = connect_waiting(base, peers, 0.5)
    peer.model.ports[0].device.isdu[(0x41, 0)] = value_of(0, 0x41)
    peer.model.fault("silence", ISDU_READ)
    routed = []
    process = drv._processEvent
    drv._processEvent = lambda frame: (routed.append(bytes(frame)), process(frame))[1]
    stop, sent = threading.Event(), []
    pump = threading.Thread(target=pump_events, args=(peer, stop, sent), name="event-pump")
    pump.start()
    try:
        with pytest.raises(serial.SerialTimeoutException, match="timed out"):
            bytes(drv.read(0, 0x40, 0, None, None))
    finally:
        stop.set()
        pump.join(WAIT)
    # The events still on the line are routed before the next request goes out.
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)
    assert routed == sent and len(sent) > 0


# (what the master sends in the middle of the wait, in the place of the answer)
STRAYS = [
    ("another kind", telegram(MODE_QUERY, 0, bytes(10))),
    ("another port", telegram(0x09, 1, b"\x01\x00")),
]


@pytest.mark.parametrize("stray", [row[1] for row in STRAYS], ids=[row[0] for row in STRAYS])
def test_a_reply_dropped_near_the_end_of_a_wait_does_not_start_another(base, peers, stray):
    drv, peer = connect_waiting(base, peers, 1.0)
    wait = drv._timeout * drv._recvRetries
    peer.strays = [(0.9 * wait, stray)]
    asked = time.monotonic()
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        read(drv)
    # The bound of any wait: a quarter of it for a frame begun at its end;
    # a loaded host may run the thread later than that, by far less than a
    # second wait, which the fault costs.
    assert time.monotonic() - asked < 1.6 * wait
    assert read(drv) == b"\x01\x02\x03"


def receive_of_its_own(drv):
    """An application's override of the master's receive, which reads the
    next frame by its length byte whenever it comes: it keeps no wait of
    the request's."""
    def receive(stat=None, readStream=False):
        line = drv.handle
        line.in_waiting  # noqa: B018 - a look at the line, as a reader makes
        head = line.read(1)
        if not head:
            raise serial.SerialTimeoutException("timed out")
        return head + line.read(head[0] - 1)

    vars(drv)["_recvTMG"] = receive


RECEIVES = {
    "the driver's receive": lambda drv: None,
    "a receive of the application's own": receive_of_its_own,
}


@pytest.mark.parametrize("receive", list(RECEIVES))
@pytest.mark.parametrize("stray", [row[1] for row in STRAYS], ids=[row[0] for row in STRAYS])
def test_a_master_that_keeps_sending_replies_of_other_requests_holds_no_request_past_its_wait(valued, stray,
                                                                                             receive):
    drv, peer = valued
    peer.model.fault("silence", ISDU_READ)
    line = drv.handle = KeepsSending(drv.handle, peer, stray)
    RECEIVES[receive](drv)
    outcome, ended = [], threading.Event()

    def request():
        outcome.append(outcomeHere(lambda: read(drv)))
        ended.set()

    thread = threading.Thread(target=request, name="flooded-request")
    thread.start()
    try:
        # The master never falls quiet while this waits: only the request's
        # own wait can end it.
        held = not ended.wait(WAIT)
    finally:
        line.stop()
        thread.join(WAIT)
    assert not held, "the request was held for as long as the master kept sending"
    (result,) = outcome
    assert isinstance(result.error, serial.SerialTimeoutException) and str(result.error) == "timed out"
    assert not drv._threadLock.locked()
    # The master quiet again, the next request gets its own value.
    vars(drv).pop("_recvTMG", None)
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)


def record_routed(drv):
    """The event telegrams the driver hands to its decoder, in order."""
    routed = []
    process = drv._processEvent
    drv._processEvent = lambda frame: (routed.append(bytes(frame)), process(frame))[1]
    return routed


# (where an event telegram is cut: its first bytes come just before the
# wait's end, the rest just after it)
@pytest.mark.parametrize("cut", [1, 6], ids=["length byte", "head"])
def test_an_event_begun_just_before_the_end_of_a_wait_is_read_to_its_end_and_routed(base, peers, cut):
    drv, peer = connect_waiting(base, peers, 1.0)
    wait = drv._timeout * drv._recvRetries
    event = event_telegram(3, 0x1800)
    routed = record_routed(drv)
    # The request's own answer never comes; the two parts of the event reach
    # the line on the host's clock, whenever its thread runs.
    peer.model.fault("silence", ISDU_READ)
    drv.handle = PacedByTheHost(drv.handle, peer, [(0.85 * wait, event[:cut]), (1.1 * wait, event[cut:])])
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        read(drv)
    assert routed == [event]


# --- a host thread that runs late -------------------------------------------------------------------
#
# The thread reading the line wakes up well after the request's deadline
# (a busy machine, a garbage collection): what came on the line meanwhile is
# judged as the line brought it, not by when the thread got to it.

EVENTS_AWAY = [event_telegram(port, 0x1800 + port) for port in range(3)]
LATER_EVENT = event_telegram(3, 0x1803)

# (what the line brings after the wait, while the thread is away; what
# follows once the request has ended; the events routed in the end)
AWAY = [
    ("whole events", b"".join(EVENTS_AWAY), b"", EVENTS_AWAY),
    ("whole events and the head of one more", b"".join(EVENTS_AWAY) + LATER_EVENT[:5], LATER_EVENT[5:],
     EVENTS_AWAY + [LATER_EVENT]),
    # The master stopped in the middle of a reply: the bytes of it stay
    # apart from the next request's answer.
    ("whole events and a cut reply", b"".join(EVENTS_AWAY) + REPLY_0_40[:6], b"", EVENTS_AWAY),
]


@pytest.mark.parametrize("away, after, events", [row[1:] for row in AWAY], ids=[row[0] for row in AWAY])
def test_events_a_late_thread_finds_behind_a_lost_reply_are_all_routed(valued, away, after, events):
    drv, peer = valued
    routed = record_routed(drv)
    peer.model.fault("silence", ISDU_READ)
    wait = drv._timeout * drv._recvRetries
    # Late by a read time-out: more than a frame begun at the deadline may
    # take (a quarter of the wait at most).
    drv.handle = LateThread(drv.handle, wait, late=drv._timeout, peer=peer, meanwhile=away)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        read(drv)
    assert routed == EVENTS_AWAY
    peer.send(after)
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)
    assert routed == events


# (what the thread looked at before it went away: everything, or the late
# reply alone, its own reply coming just after)
@pytest.mark.parametrize("both_seen", [True, False], ids=["both replies seen", "the late reply seen alone"])
def test_a_reply_in_time_behind_a_late_one_answers_a_thread_that_wakes_late(valued, both_seen):
    drv, peer = valued
    # The first read's answer goes out only with the next request's, just
    # before it: late, but in order.
    peer.brokenFirst = b""
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    # A read of another port goes out without settling first. Both replies
    # are on the line, well within its wait, by the thread's first look
    # (which may find the late one alone), and the thread wakes late.
    wait = drv._timeout * drv._recvRetries
    drv.handle = LateThread(AnswerFirst(drv.handle, peer), wait, late=drv._timeout,
                            seen=None if both_seen else len(REPLY_0_40))
    sent = len(peer.model.requests)
    assert read_or_time_out(drv, 1, 0x40) == value_of(1, 0x40)
    assert [request[3:5] for request in peer.model.requests[sent:]] == [bytes([ISDU_READ, 1])]


def test_a_telegram_the_line_took_whole_is_no_write_that_timed_out_however_late_the_thread_looks_again(
        valued, monkeypatch):
    drv, peer = valued
    # The host runs the thread late, past the port's write time-out, right
    # after the line took the telegram: the master has it, and its reply is
    # on the line by the time the thread looks again.
    host = AwayOnceWritten()
    host.install(monkeypatch, zm, drv.handle)
    # The answer the driver read last is counted: the next is the read's own.
    assert peer.waitIdle()
    answered = peer.answers + 1
    host.arm(lambda: peer.waitAnswers(answered), by=5 * drv.handle.write_timeout)
    assert read_or_time_out(drv, 0, 0x40) == value_of(0, 0x40)
    assert host.away and drv.hasConnectionError() is False
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)


class TimeoutSettings(PortDouble):
    """The master's port, keeping every value set as its read time-out."""

    def __init__(self, port):
        super().__init__(port)
        self.settings = []

    @PortDouble.timeout.setter
    def timeout(self, value):
        self.settings.append(value)
        self.port.timeout = value


# (how the master answers a request in time)
@pytest.mark.parametrize("answer", [{}, {"split": 3}, {"event": 2}], ids=["whole", "split", "after an event"])
def test_a_request_answered_in_time_leaves_the_ports_read_time_out_alone(valued, answer):
    drv, peer = valued
    port = drv.handle = TimeoutSettings(drv.handle)
    peer.split = answer.get("split", 0)
    if "event" in answer:
        peer.model.injectEvent(answer["event"], 0x1800)
    assert read_or_time_out(drv, 0, 0x40) == value_of(0, 0x40)
    # A port reconfiguration per read would cost every request its time.
    assert port.settings == []


# --- a signal during a send -------------------------------------------------------------------
#
# A signal whose handler raises (Ctrl-C, an alarm used as a time-out) comes
# in the short pause that follows a request's write: the caller gets the
# signal's exception at once, and the request's reply, still to come, is
# owed: it answers no later read. One that comes before the write, while
# the line is settled, ends a request the master never got: nothing is owed.

class Alarm(Exception):
    """What the application's handler of its alarm signal raises."""


def raise_alarm(signum, frame):
    raise Alarm("alarm")


# (the signal, the handler the application gave it, what the handler raises)
SIGNALS = [
    ("SIGINT", signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    ("an alarm", signal.SIGUSR1, raise_alarm, Alarm),
]


@pytest.fixture(params=[row[1:] for row in SIGNALS], ids=[row[0] for row in SIGNALS])
def application_signal(request):
    """(signum, raised): the signal, with the application's handler, which
    raises `raised`, in place for the test."""
    signum, handler, raised = request.param
    previous = signal.signal(signum, handler)
    yield signum, raised
    signal.signal(signum, previous)


@pytest.fixture
def signal_in_the_pause(application_signal, monkeypatch):
    """(arm, raised): `arm()` makes the signal come during the driver's next
    pause after a write, which then ends with the handler's exception."""
    signum, raised = application_signal
    armed = []
    real = zm.time.sleep

    def pause(seconds):
        if armed:
            armed.clear()
            signal.raise_signal(signum)
        real(seconds)

    monkeypatch.setattr(zm.time, "sleep", pause)
    yield (lambda: armed.append(True)), raised


# (the read after the interrupted one, and its value)
AFTER_THE_SIGNAL = [
    ("another index", (0, 0x41), value_of(0, 0x41)),
    ("the same read again", (0, 0x40), b"changed"),
]


@pytest.mark.parametrize("after, value", [row[1:] for row in AFTER_THE_SIGNAL],
                         ids=[row[0] for row in AFTER_THE_SIGNAL])
def test_a_signal_in_the_pause_after_a_send_leaves_its_reply_to_no_other_read(valued, signal_in_the_pause, after,
                                                                            value):
    drv, peer = valued
    arm, raised = signal_in_the_pause
    # The interrupted read's answer goes out only with the next request's,
    # just before it: late, but in order.
    peer.brokenFirst = b""
    answered = peer.answers
    arm()
    with pytest.raises(raised):
        drv.read(0, 0x40, 0, None, None)
    assert not drv._threadLock.locked()
    # The master has dealt with the interrupted read before its value changes.
    assert peer.waitAnswers(answered + 1)
    peer.model.ports[0].device.isdu[(0x40, 0)] = b"changed"
    assert read_or_time_out(drv, *after) in (value, TIMED_OUT)
    # The pauses go on undisturbed: the read gets its value, within the
    # usual wait, which a host that runs the peer's thread late still meets.
    set_time_outs(drv, USUAL)
    assert read_or_time_out(drv, *after) == value


class SignalInTheNextRead(PortDouble):
    """The master's port, whose next read meets the signal `signum`: it ends
    with the exception of the signal's handler, having read nothing."""

    def __init__(self, port, signum):
        super().__init__(port)
        self.signum = signum
        self.armed = True

    def read(self, count):
        if self.armed:
            self.armed = False
            signal.raise_signal(self.signum)
        return self.port.read(count)


def test_a_request_whose_settle_a_signal_ends_before_its_write_is_owed_no_reply(valued, application_signal):
    drv, peer = valued
    signum, raised = application_signal
    # An event waits on the line: the next request reads it before its
    # write, and the signal comes in that read.
    peer.send(event_telegram(1, 0x1800))
    drv.handle = SignalInTheNextRead(drv.handle, signum)
    sent = len(peer.model.requests)
    with pytest.raises(raised):
        drv.read(0, 0x40, 0, None, None)
    assert len(peer.model.requests) == sent and not drv._threadLock.locked()
    # The read never went out, so no reply of it can come: asked again, it
    # goes out alone, with nothing to settle first.
    assert read_or_time_out(drv, 0, 0x40) == value_of(0, 0x40)
    assert [request[3:6] for request in peer.model.requests[sent:]] == [bytes([ISDU_READ, 0, 0x40])]
    assert list(drv.eventOrder) == [1]


# --- a master that stops reading ----------------------------------------------------------------

# What a loaded host may add to a wait measured on the real clock.
HOST_ROOM = 1.0


def test_a_master_that_stops_reading_fails_a_write_within_the_wait(valued):
    drv, peer = valued
    wait = FAST["timeout"] * FAST["receiveRetries"]
    # A write's bound is the port's write time-out, which a connect opens it
    # with: the fast one, as a connect with the fast time-outs would have
    # set, for the stalled write alone.
    drv.handle.write_timeout = FAST["timeout"]
    peer.stopReading()
    peer.fillFrom(drv.handle)
    outcome, finished = [], threading.Event()

    def request():
        asked = time.monotonic()
        try:
            outcome.append(read_or_time_out(drv, 0, 0x40))
        except Exception as error:  # noqa: BLE001 - the outcome is checked below
            outcome.append(error)
        outcome.append(time.monotonic() - asked)
        finished.set()

    thread = threading.Thread(target=request, name="stalled-request")
    thread.start()
    try:
        assert finished.wait(WAIT), "the write blocked"
    finally:
        peer.resumeReading()
        thread.join(WAIT)
    assert outcome[0] == TIMED_OUT
    # Within the wait, with room for a host that runs the thread late; a
    # write with no bound of its own blocks until the master reads again.
    assert outcome[1] < 1.25 * wait + HOST_ROOM
    assert drv.hasConnectionError() is True
    assert not drv._threadLock.locked()
    drv.handle.write_timeout = USUAL["timeout"]
    # The master reads again: the next request gets its own value.
    assert read_or_time_out(drv, 0, 0x41) == value_of(0, 0x41)
    assert drv.hasConnectionError() is False


def write(drv, port, index, data=b"\x09"):
    return drv.write(port, index, 0, data, None)


def read_pd(drv, port):
    return bytes(drv.readProcessData(port, None))


# (the request whose reply comes again, its fault's command; the request
# during which the copy arrives, and what it must return)
COPIES = [
    ("a write's confirmation during a read", (write, 0, 0x40), ISDU_WRITE, (read_or_time_out, 0, 0x41),
     value_of(0, 0x41)),
    ("a read's reply during a write", (read_or_time_out, 0, 0x40), ISDU_READ, (write, 0, 0x41), 0),
    ("a process data reply during a read", (read_pd, 0), PD_READ, (read_or_time_out, 0, 0x41), value_of(0, 0x41)),
    ("another port's reply during a read", (read_or_time_out, 1, 0x40), ISDU_READ, (read_or_time_out, 0, 0x41),
     value_of(0, 0x41)),
]


@pytest.mark.parametrize("first, command, second, expected", [row[1:] for row in COPIES],
                         ids=[row[0] for row in COPIES])
def test_a_copy_of_the_last_reply_answers_no_other_request(valued, first, command, second, expected):
    drv, peer = valued
    peer.model.fault("copy", command)
    first[0](drv, *first[1:])
    assert second[0](drv, *second[1:]) == expected
    # The next request is answered as usual: the copy left nothing behind.
    assert read_or_time_out(drv, 1, 0x41) == value_of(1, 0x41)


# --- a copy ahead of an owed reply ----------------------------------------------------------------
#
# One thread, a 0.1 s time-out, one receive try: peers.copy_ahead.

COPY_SETTING = {"timeout": 0.1, "receiveRetries": 1}


def device_reads(drv, front):
    """Reads of ports 2 and 3, each through its own device driver."""
    devices = {}
    for port in (2, 3):
        devices[port] = zm.TmgUsbSerial(drv, port, front)
        fast_after(drv, devices[port].connect, {"portMode": "OPERATE"}, front)
    return lambda port, index: bytes(devices[port].read(index))


def held_lock_reads(drv, front):
    """Reads of the master's, made with noLock=True under its lock taken."""
    def read(port, index):
        with drv._threadLock:
            return bytes(drv.read(port, index, 0, None, None, noLock=True))
    return read


READ_PATHS = {"through a device driver": device_reads, "under the held lock with noLock=True": held_lock_reads}


@pytest.mark.parametrize("after", list(AFTER_THE_COPY))
@pytest.mark.parametrize("path", list(READ_PATHS))
def test_a_copy_taken_ahead_of_an_owed_reply_leaves_no_later_read_to_that_reply_or_its_own(base, peers, front, path,
                                                                                           after):
    peer = peers()
    for port in (2, 3):
        params = {(index, 0): value_of(port, index) for index in (0x40, 0x41)}
        peer.model.plug(port, TmgDevice(params={(0, 0): PAGE1, **params}))
    drv = made_master(base, peer.device)
    drv.disableEventChecking()
    read = READ_PATHS[path](drv, front)
    set_time_outs(drv, COPY_SETTING)
    # Each request returns from its write once the master has dealt with
    # it: only the reads whose reply the master holds wait out their time,
    # however late a loaded host runs the master.
    drv.handle = AnswerFirst(drv.handle, peer)

    def recover():
        peer.behind = False
        peer.release()

    # The master's stall: what it sends goes out once the driver writes again.
    assert readsAroundACopy(peer.model, read, serial.SerialTimeoutException, lambda: setattr(peer, "behind", True), recover,
                            after) == EXPECTED


@pytest.mark.parametrize("confCode", ["09", "0908", 9])
def test_the_code_the_caller_names_decides_which_reply_answers(connected, confCode):
    drv, peer = connected
    peer.model.fault("garbage", 0x0E, data=telegram(0x09, 2, b"\x00\x01"))
    assert drv._processTMG(bytes.fromhex("0500020E02"), None, confCode=confCode) == (b"\x02\x00\x01", 0x09, None)


def test_a_reply_glued_to_a_master_info_reply_is_not_trusted(connected):
    drv, peer = connected
    # Glued: the reply and the master info reply in one write, both on the
    # line before the driver looks at it.
    drv.handle = AnswerFirst(drv.handle, peer)
    peer.glue = telegram(0x67, 0, peer.model.masterIdentification())
    with pytest.raises(Kolbrand.DriverException, match="Receive failed: next = "):
        read(drv)
    assert read(drv) == b"\x01\x02\x03"


@pytest.mark.parametrize("knob, value", [("split", 3), ("burst", True)])
def test_split_and_bursting_answers_are_cut_right(connected, knob, value):
    drv, peer = connected
    peer.model.injectEvent(1, 0x1800)
    setattr(peer, knob, value)
    assert read(drv) == b"\x01\x02\x03"
    assert list(drv.eventOrder) == [1]


def test_unplugged_mid_exchange_fails_and_reconnects_under_a_new_name(base, peers, listed):
    model = usb_model()
    first = peers(model)
    drv = made_master(base, first.device)
    first.close()  # unplugged
    with pytest.raises(OSError):  # the serial package's errors are OSErrors too
        read(drv)
    listed.clear()
    second = peers(model)
    fast_after(drv, drv.reconnect)
    assert drv.handle.port == second.device
    assert drv.address == first.device
    assert read(drv) == b"\x01\x02\x03"


def test_a_master_not_listed_any_more_is_not_found_on_reconnect(connected, listed):
    drv, peer = connected
    listed.clear()
    with pytest.raises(Kolbrand.DriverException, match="Master not found: "):
        drv.reconnect()
    assert read(drv) == b"\x01\x02\x03"


def test_a_silent_master_fails_its_check_connect_with_its_own_error(base, peers, registry):
    peer = peers()
    peer.model.fault("silence", count=100)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        zm.TmgUsbSerialMasterDriver(base, peer.device, dict(UNANSWERED))
    assert not registry.checkMasterDriver(peer.device)


def test_with_the_port_closed_no_poll_goes_out_and_data_storage_refuses(connected):
    drv, peer = connected
    drv.disconnect()
    drv._lastEventCheckTime -= 5
    before = len(peer.model.requests)
    assert drv.readEvent() == (None, None)
    assert drv.getStatusEventAvailable() == [False] * 4
    assert len(peer.model.requests) == before
    with pytest.raises(Kolbrand.MasterNotConnectedException):
        drv.getDataStorage(0)
    with pytest.raises(Kolbrand.MasterNotConnectedException):
        drv.setDataStorage(0, 1, 2, 3, [], {}, None)
    assert drv.getMasterInfo() is None


# --- a line that fails, a driver that is closed ------------------------------------------------

def test_unplugged_master_sets_the_connection_error_and_fails_with_the_serial_error(connected):
    drv, peer = connected
    assert read(drv) == b"\x01\x02\x03" and drv.hasConnectionError() is False
    peer.close()  # unplugged: the line check before the next write fails with EIO
    with pytest.raises(serial.SerialException) as raised:
        read(drv)
    # The OS's own error of the line check, as the serial package's exception.
    assert type(raised.value) is serial.SerialException
    assert type(raised.value.__cause__) is OSError and raised.value.__cause__.errno == errno.EIO
    assert drv.hasConnectionError() is True
    assert not drv._threadLock.locked()


class FailingLine:
    """A line whose `in_waiting` fails as a vanished tty's does."""

    def __init__(self, handle, error):
        self.handle, self.error = handle, error

    def __getattr__(self, name):
        return getattr(self.handle, name)

    @property
    def in_waiting(self):
        raise self.error


@pytest.mark.parametrize("where", ["check", "write"])
@pytest.mark.parametrize("error", [OSError(5, "Input/output error"), serial.SerialException("write failed")])
def test_a_failure_of_the_line_sets_the_connection_error(fake_line, where, error):
    master, handle = fake_line()
    if where == "write":
        handle.writeError = error
    else:
        master.handle = FailingLine(handle, error)
    with pytest.raises(serial.SerialException) as raised:
        master._sendTMGdata("0500020A01")
    assert raised.value is error or raised.value.__cause__ is error
    assert master.hasConnectionError() is True
    if where == "write":
        handle.writeError = None
        master._sendTMGdata("0500020A01")
        assert master.hasConnectionError() is False


@pytest.mark.parametrize("close", ["disconnect", "close the base driver"])
def test_a_request_after_the_driver_closed_is_not_connected(base, connected, close):
    drv, peer = connected
    if close == "disconnect":
        drv.disconnect()
    else:
        base.close()
    for request in (lambda: read(drv), lambda: drv.readProcessData(0, None), lambda: drv._hasData()):
        with pytest.raises(Kolbrand.MasterNotConnectedException):
            request()
    assert drv.hasConnectionError() is False


def test_a_request_whose_port_is_closed_under_it_is_not_connected(connected):
    # A disconnect in another thread drops the port between a request's
    # write and its receive.
    drv, peer = connected

    def close():
        port, drv.handle = drv.handle, None
        port.close()

    failure = failureOfRequestClosedUnder(drv, lambda: read(drv), close)
    assert isinstance(failure, Kolbrand.MasterNotConnectedException), failure


# Where a request meets its port closed by another thread's close or
# reconnect: (the use of the port just before which it closes, which use).
CLOSED_AT = {
    "looking-at-the-line-before-the-write": ("in_waiting", 1),
    "writing": ("write", 1),
    "reading-the-reply": ("read", 1),
}


@pytest.mark.parametrize("place", list(CLOSED_AT))
def test_a_request_that_meets_its_port_closed_is_not_connected(connected, place):
    drv, peer = connected
    port = drv.handle = PortClosedAt(drv.handle, *CLOSED_AT[place])
    with pytest.raises(Kolbrand.MasterNotConnectedException, match=r"^Master not connected\.$"):
        read(drv)
    assert port.closed.is_set()
    # Not a failure of the line: the port was taken, not lost.
    assert drv.hasConnectionError() is False
