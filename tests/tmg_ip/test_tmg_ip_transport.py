"""The request path on the shared socket: retries, the one deadline of a
receive, the routing of what else arrives, and replies that come late."""
import importlib
import queue
import signal
import socket
import threading
import time
import types

import pytest
from peers.stepped_clock import SteppedClock
from peers.tmg_master import TmgDevice, TmgMasterModel
from peers.tmg_udp import UdpSender
from tmg_ip_doubles import event_telegram, telegram

from tarvix.base import Kolbrand

zm = importlib.import_module("tarvix.base._Zentrope")

INFO = bytes.fromhex("0500026700")


def values(stat):
    return list(stat.hist)


def test_silent_master_costs_send_tries_times_receive_tries(base, masters, counted, front, statistics):
    master, = masters(1)
    master.dropFirst = 100
    drv = base()
    sock = counted(drv)
    stat = drv._getStat(master.ip, 0)
    with pytest.raises(socket.timeout):
        drv._sendTMG(master.ip, INFO, stat)
    # Every try sends and its first receive waits out its time-out; a host
    # that stalls the thread may use up the time of the second (the exact
    # count is test_retry_counts_follow_the_options's, on the line's clock).
    assert len(sock.sent) == 4 and 4 <= sock.timeouts <= 8
    assert len(master.requests) == 4
    assert drv.hasConnectionError(master.ip) is True
    assert values(stat.sendRepeats) == []
    assert "TMG-IP: send timeout (%s): 0500026700" % master.ip in front._logger.texts("debug")


# A request to a silent master sends once per try, and each try waits out
# its receives until their time is up. On a real socket a host that stalls
# the thread uses up the time of a receive, which then never happens; on the
# test's line (tmg_ip_scripted_line) time passes only while the driver waits,
# so every receive the options allow happens, and each try, and the request,
# ends exactly at its bound.
@pytest.mark.parametrize("sendRetries, receiveRetries", [(1, 1), (2, 3)])
def test_retry_counts_follow_the_options(base, net, scripted, sendRetries, receiveRetries):
    timeout = 0.2
    drv = base(timeout=timeout, sendRetries=sendRetries, receiveRetries=receiveRetries)
    tryWait = receiveRetries * timeout
    line = scripted(drv, lambda data: [])
    with pytest.raises(socket.timeout):
        drv._sendTMG(net.masterIps[0], INFO, None)
    assert (len(line.sent), line.timeouts) == (sendRetries, sendRetries * receiveRetries)
    assert [at for at, _ in line.sent] == pytest.approx([n * tryWait for n in range(sendRetries)])
    assert line.clock.now == pytest.approx(sendRetries * tryWait)


def test_reply_on_the_second_try_counts_one_repeat(base, masters, statistics):
    master, = masters(1)
    master.dropFirst = 1
    drv = base()
    stat = drv._getStat(master.ip, 0)
    reply = drv._sendTMG(master.ip, INFO, stat)
    assert reply[3] == 0x67
    assert values(stat.sendRepeats) == [1]
    assert values(stat.sendReceiveDuration)[0] >= 2 * 0.2
    assert drv.hasConnectionError(master.ip) is False


def test_a_flowing_stream_does_not_stretch_the_wait_for_a_silent_master(base, masters, heard):
    silent, chatty = masters(2)
    silent.dropFirst = 100
    drv = base(sendRetries=1)
    heard(chatty.ip)
    drv._pdStreamBuffer[chatty.ip] = queue.Queue()
    stop = threading.Event()

    def stream():
        while not stop.wait(0.02):
            chatty.sendUnasked(telegram(0x20, 1, b"\x01\x08"))

    sender = threading.Thread(target=stream)
    sender.start()
    try:
        with pytest.raises(socket.timeout):
            drv._sendTMG(silent.ip, INFO, None)
    finally:
        stop.set()
        sender.join()
    assert drv._pdStreamBuffer[chatty.ip].qsize() > 0
    assert drv._udp.gettimeout() == 0.2


def test_events_mid_wait_are_filed_for_their_master(base, masters, heard, readable):
    a, b = masters(2)
    drv = base()
    heard(b.ip)
    drv.minEventcheckTime = 1e9
    b.sendUnasked(event_telegram(2, 0x1234))
    readable(drv._udp)  # b's event waits before the request goes out
    a.model.injectEvent(1, 0x5678)
    assert drv._sendTMG(a.ip, INFO, None)[3] == 0x67
    assert list(drv.events[a.ip]) == [1] and list(drv.events[b.ip]) == [2]
    assert drv.readEvent(b.ip)[1][0] == 0x1234


def test_events_of_a_stranger_are_ignored(base, masters):
    a, stranger = masters(2)
    drv = base()
    stranger.sendUnasked(event_telegram(2, 0x1234))
    a.model.injectEvent(1, 0x5678)
    drv._sendTMG(a.ip, INFO, None)
    assert stranger.ip not in drv.events and a.ip in drv.events


@pytest.mark.parametrize("datagram", [telegram(0x67, 0, b"spoofed"), event_telegram(1, 0x1234),
                                      telegram(0x20, 1, b"\x01\x08")], ids=["reply", "event", "stream"])
def test_a_datagram_from_a_masters_address_but_another_port_is_a_strangers(base, masters, net, heard, datagram):
    a, = masters(1)
    drv = base()
    heard(a.ip)
    drv.minEventcheckTime = 1e9
    with UdpSender(datagram, net.host, interval=10, source=(a.ip, 1998), netns=net.netnsMasters):
        a.sendUnasked(telegram(0x67, 0, b"genuine"))
        assert drv._recvTMG(a.ip, None) == (telegram(0x67, 0, b"genuine"), a.ip)
    assert drv.events == {} and drv._pdUnknownStreams == {} and drv._readBuffer == {}


def test_reply_from_another_masters_address_is_parked_for_it(base, masters, heard, statistics):
    a, b = masters(2)
    a.replyFrom = b.ip
    drv = base()
    heard(b.ip)
    stat = drv._getStat(a.ip, 0)
    assert drv._sendTMG(a.ip, INFO, stat)[3] == 0x67
    assert values(stat.sendRepeats) == [1]
    parked = drv._readBuffer[b.ip]
    assert drv._recvTMG(b.ip, None) == (parked, b.ip)
    assert b.ip not in drv._readBuffer


def test_reply_from_a_strangers_address_is_not_parked(base, masters):
    a, stranger = masters(2)
    a.replyFrom = stranger.ip
    drv = base()
    assert drv._sendTMG(a.ip, INFO, None)[3] == 0x67
    assert drv._readBuffer == {}


def test_second_foreign_reply_replaces_the_parked_one(base, masters, heard, readable):
    a, b = masters(2)
    drv = base()
    heard(b.ip)
    b.sendUnasked(telegram(0x67, 0, b"first"), telegram(0x67, 0, b"second"))
    a.dropFirst = 0
    readable(drv._udp)
    assert drv._sendTMG(a.ip, INFO, None)[3] == 0x67
    assert drv._readBuffer[b.ip].endswith(b"second")


def test_parked_reply_is_discarded_before_the_next_request(base, masters, heard):
    a, b = masters(2)
    drv = base()
    heard(b.ip)
    drv._readBuffer[b.ip] = telegram(0x67, 0, b"stale")
    reply = drv._sendTMG(b.ip, INFO, None)
    assert reply == telegram(0x67, 0, b.model.masterIdentification())


def isdu_read(port, index):
    return bytes([8, 0, 2, 2, port, index & 0xFF, index >> 8, 0])


def test_duplicate_reply_does_not_answer_the_next_request(base, masters, readable, front):
    master, = masters(1)
    master.model.plug(1)
    master.duplicate = True
    drv = base()
    assert drv._sendTMG(master.ip, INFO, None)[3] == 0x67
    readable(drv._udp)
    value, code, port = drv._processTMG(master.ip, isdu_read(1, 18), None, confCode=0x09)
    assert (value, code, port) == (b"\x06TD-100", 0x09, 1)
    assert any("late reply dropped" in line for line in front._logger.texts("debug"))


def test_late_reply_does_not_answer_the_next_request(base, masters, readable):
    master, = masters(1)
    master.model.plug(1)
    master.holdNext = True
    drv = base(sendRetries=1)
    with pytest.raises(socket.timeout):
        drv._sendTMG(master.ip, INFO, None)
    master.releaseHeld()
    readable(drv._udp)
    assert drv._processTMG(master.ip, isdu_read(1, 18), None, confCode=0x09) == (b"\x06TD-100", 0x09, 1)


def test_short_datagram_is_dropped_and_the_wait_goes_on(base, masters, front):
    master, = masters(1)
    master.shortFirst = True
    drv = base()
    assert drv._sendTMG(master.ip, INFO, None)[3] == 0x67
    assert any("datagram too short" in line for line in front._logger.texts("debug"))


def test_streams_of_two_masters_reach_only_their_own_reader(base, masters, heard, readable):
    a, b = masters(2)
    drv = base()
    heard(a.ip)
    heard(b.ip)
    drv._pdStreamBuffer[b.ip] = queue.Queue()
    b.sendUnasked(telegram(0x20, 1, b"\xbb\x08"))
    readable(drv._udp)
    a.sendUnasked(telegram(0x20, 2, b"\xaa\x08"))
    data, sender = drv._recvTMG(a.ip, None, readStream=True)
    assert (data, sender) == (telegram(0x20, 2, b"\xaa\x08"), a.ip)
    assert drv._pdStreamBuffer[b.ip].get_nowait() == telegram(0x20, 1, b"\xbb\x08")


def test_stream_of_a_master_without_a_queue_notes_its_port(base, masters, heard, readable):
    a, b = masters(2)
    drv = base()
    heard(b.ip)
    b.sendUnasked(telegram(0x20, 3, b"\x01\x08"))
    readable(drv._udp)
    a.sendUnasked(telegram(0x67, 0, b"x"))
    assert drv._recvTMG(a.ip, None) == (telegram(0x67, 0, b"x"), a.ip)
    assert drv._pdUnknownStreams == {b.ip: 3}


def test_recv_without_address_returns_the_first_heard_reply(base, masters, heard, readable):
    a, = masters(1)
    drv = base()
    heard(a.ip)
    a.sendUnasked(event_telegram(0, 0x10), telegram(0x67, 0, b"x"))
    readable(drv._udp)
    drv.minEventcheckTime = 1e9
    assert drv._recvTMG(None, None) == (telegram(0x67, 0, b"x"), a.ip)
    assert drv._hasConnErr == {}


@pytest.mark.parametrize("request_, confCode", [("0500026700", None), (INFO, None), (INFO, 0x67), (INFO, "67")])
@pytest.mark.parametrize("retPort", [None, False, True])
def test_process_tmg_splits_off_the_port_whatever_ret_port(base, masters, request_, confCode, retPort):
    master, = masters(1)
    drv = base()
    data, code, port = drv._processTMG(master.ip, request_, None, confCode=confCode, retPort=retPort)
    assert (data, code, port) == (master.model.masterIdentification(), 0x67, 0)


@pytest.mark.parametrize("kind, params, error, text", [
    ("masterError", {"error": 7}, Kolbrand.DriverException, "Unexpected master error code {ip}: 7"),
    ("ioLinkError", {"pair": (0x80, 0x11)}, Kolbrand.IOLinkException, None),
    ("garbage", {}, Kolbrand.DriverException, "Invalid data format: 07.00.EE.09.00.01.02"),
])
def test_process_tmg_maps_error_replies(base, masters, kind, params, error, text):
    master, = masters(1)
    master.model.plug(1)
    master.model.fault(kind, **params)
    drv = base()
    with pytest.raises(error) as caught:
        drv._processTMG(master.ip, isdu_read(1, 18), None, confCode=0x09)
    if text:
        assert str(caught.value) == text.format(ip=master.ip)


def test_process_tmg_error_text_and_no_raise(base, masters):
    master, = masters(1)
    master.model.fault("masterError", count=2)
    drv = base()
    with pytest.raises(Kolbrand.DriverException, match="^custom$"):
        drv._processTMG(master.ip, INFO, None, errStr="custom")
    assert drv._processTMG(master.ip, INFO, None, raiseErr=False) == (None, b"\x02\x00\x07", None)


def test_send_data_sends_hex_text_and_bytes_alike(base, masters, readable):
    master, = masters(1)
    drv = base()
    drv._sendTMGdata(master.ip, "0500026700")
    drv._sendTMGdata(master.ip, INFO)
    for _ in range(2):
        readable(drv._udp)
        assert drv._recvTMG(master.ip, None)[1] == master.ip
    assert master.requests == [INFO, INFO]


def test_stream_reader_without_address_hears_only_known_masters(base, masters, heard, readable):
    known, stranger = masters(2)
    drv = base()
    heard(known.ip)
    stranger.sendUnasked(telegram(0x20, 1, b"\x01\x08"))
    readable(drv._udp)
    known.sendUnasked(telegram(0x20, 2, b"\x02\x08"))
    assert drv._recvTMG(None, None, readStream=True) == (telegram(0x20, 2, b"\x02\x08"), known.ip)
    assert drv._pdUnknownStreams == {}


# --- replies that come late ---------------------------------------------------------------------
#
# Masters whose replies come only after the driver stopped waiting for them:
# each result is the value the request asked for or the time-out, never the
# value of another request. The peer holds every reply and lets it go when
# the next datagram comes (see `late` in peers.tmg_udp), so when it arrives
# does not depend on how threads are scheduled.

TIMED_OUT = "timed out"


def valued_model(tag):
    """A master whose ports 0 and 1 hold a value of their own at indexes 0x40
    and 0x41: b"<tag><port>-<index>"."""
    model = TmgMasterModel()
    for port in (0, 1):
        model.plug(port, TmgDevice(params={(index, 0): b"%s%d-%X" % (tag, port, index) for index in (0x40, 0x41)}))
    return model


def value_of(tag, port, index):
    value = b"%s%d-%X" % (tag, port, index)
    return bytes([len(value)]) + value


def read_or_time_out(drv, master, port, index):
    try:
        payload, code, replyPort = drv._processTMG(master.ip, isdu_read(port, index), None, confCode=0x09)
    except socket.timeout:
        return TIMED_OUT
    assert (code, replyPort) == (0x09, port)
    return bytes(payload)


def late_masters(masters, base, count, late):
    tags = [b"A", b"B"][:count]
    made = masters(count, models={i: valued_model(tag) for i, tag in enumerate(tags)})
    for master in made:
        master.late = late
    return base(receiveRetries=1), dict(zip(tags, made))


# (the peer's `late`, the reads in order: master, port, index; whether
# each gets its value)
LATE = [
    # every reply comes once its request has given up: none is answered
    ("request", [(b"A", 0, 0x40), (b"A", 0, 0x41), (b"A", 1, 0x40), (b"A", 0, 0x40)], False),
    # every reply comes once the driver has sent again: each is answered by
    # a resend's reply
    ("send", [(b"A", 0, 0x40), (b"A", 0, 0x41), (b"A", 1, 0x41), (b"A", 1, 0x40), (b"A", 0, 0x41)], True),
    # two masters, each reply coming once the driver has sent to either
    ("any", [(b"A", 0, 0x40), (b"A", 0, 0x41), (b"B", 0, 0x40), (b"A", 1, 0x41), (b"B", 1, 0x40),
             (b"B", 0, 0x41), (b"A", 0, 0x40)], True),
]


@pytest.mark.parametrize("late, reads, answered", LATE, ids=[row[0] for row in LATE])
def test_a_late_reply_never_answers_another_request(base, masters, readable, late, reads, answered):
    drv, byTag = late_masters(masters, base, len({tag for tag, _, _ in reads}), late)
    results = [read_or_time_out(drv, byTag[tag], port, index) for tag, port, index in reads]
    assert results == [value_of(*read) if answered else TIMED_OUT for read in reads]
    # Once the masters answer in time again, each request gets its value at
    # the first try, whatever late replies are still on their way.
    for master in byTag.values():
        master.late = None
        master.releaseHeld()
    readable(drv._udp)
    for tag, master in byTag.items():
        assert read_or_time_out(drv, master, 1, 0x41) == value_of(tag, 1, 0x41)


def test_a_lost_late_reply_costs_time_outs_never_a_value(base, masters):
    drv, byTag = late_masters(masters, base, 1, "request")
    master = byTag[b"A"]
    results = [read_or_time_out(drv, master, 0, 0x40), read_or_time_out(drv, master, 0, 0x41)]
    master.dropHeld()  # the replies held when the master catches up never come
    master.late = None
    reads = [(b"A", 0, 0x40), (b"A", 1, 0x40), (b"A", 0, 0x41)]
    results += [read_or_time_out(drv, master, port, index) for _, port, index in reads]
    # The master is heard again at the first request after it caught up.
    assert results == [TIMED_OUT, TIMED_OUT] + [value_of(*read) for read in reads]


# A master that answers in order but one datagram late from the second read
# on, one send per request: the late reply of a read is the value as it
# stood then, so it answers no later read, the same read asked again
# included, however long after it comes. Each result is the value asked
# for or the time-out.

def one_behind(masters, base):
    """(base driver, master): one send per request, and a master whose ports
    hold their values."""
    made = masters(1, models={0: valued_model(b"A")})
    return base(receiveRetries=1, sendRetries=1), made[0]


def test_a_repeated_read_never_takes_the_late_reply_of_the_read_before(base, masters, readable):
    drv, master = one_behind(masters, base)
    values = master.model.ports[0].device.isdu
    assert read_or_time_out(drv, master, 0, 0x40) == value_of(b"A", 0, 0x40)
    master.late = "send"
    values[(0x40, 0)] = b"second"
    assert read_or_time_out(drv, master, 0, 0x40) == TIMED_OUT
    values[(0x40, 0)] = b"third"
    # The second read's reply comes now: the repeat settles first, and the
    # settling request's reply is held in its turn.
    assert read_or_time_out(drv, master, 0, 0x40) == TIMED_OUT
    master.late = None
    master.releaseHeld()
    readable(drv._udp)
    values[(0x40, 0)] = b"fourth"
    assert read_or_time_out(drv, master, 0, 0x40) == b"\x06fourth"


def test_a_late_reply_after_any_pause_never_answers_the_reads_after_it(base, masters, readable, monkeypatch):
    drv, master = one_behind(masters, base)
    clock = SteppedClock()
    monkeypatch.setattr(zm, "time", clock)
    assert read_or_time_out(drv, master, 0, 0x40) == value_of(b"A", 0, 0x40)
    master.late = "send"
    assert read_or_time_out(drv, master, 0, 0x40) == TIMED_OUT
    # A pause far beyond the request's wait, on the clock the driver keeps.
    clock.monotonic_step = 1000 * drv._timeout * drv._recvRetries * drv._sendRetries
    reads = [(b"A", 0, 0x41), (b"A", 0, 0x40), (b"A", 1, 0x41)]
    assert [read_or_time_out(drv, master, port, index) for _, port, index in reads] == [TIMED_OUT] * len(reads)
    master.late = None
    master.releaseHeld()
    readable(drv._udp)
    assert [read_or_time_out(drv, master, port, index) for _, port, index in reads] == \
        [value_of(*read) for read in reads]


# --- replies that are lost --------------------------------------------------------------------------
#
# A master that misses one request answers the very next one: the requests
# after it get their own values at once, whatever their mix of indexes and
# ports, never another request's, and each costs no wait. A reply carries no
# index, so the reply of a read of another index of the same port could
# pass for the lost one; the driver settles what is owed first, with one
# request of another kind.

def isdu_reads(sent):
    return sum(1 for data, _ in sent if data[3] == 0x02)


AFTER_A_LOSS = [(b"A", 0, 0x41), (b"A", 0, 0x40), (b"A", 1, 0x41), (b"A", 0, 0x41), (b"A", 0, 0x40)]


@pytest.mark.parametrize("sendRetries", [1, 4], ids=["one send", "resends"])
def test_a_lost_reply_costs_its_own_request_only(base, masters, counted, sendRetries):
    drv, byTag = late_masters(masters, base, 1, None)
    drv._sendRetries = sendRetries
    master = byTag[b"A"]
    master.model.fault("silence", 0x02)
    first = read_or_time_out(drv, master, 0, 0x40)
    assert first == (TIMED_OUT if sendRetries == 1 else value_of(b"A", 0, 0x40))
    sock = counted(drv)
    assert [read_or_time_out(drv, master, port, index) for _, port, index in AFTER_A_LOSS] == \
        [value_of(*read) for read in AFTER_A_LOSS]
    # No wait, each read sent once, one settling request at most.
    assert sock.timeouts == 0
    assert isdu_reads(sock.sent) == len(AFTER_A_LOSS)
    assert len(sock.sent) <= len(AFTER_A_LOSS) + 1


# A receive time-out no answering master comes near, however late the host
# runs the peer's thread: a time-out counted with it is a wait for a reply
# that never comes.
ROOM = 5.0


def test_a_master_back_from_silence_answers_at_once(base, masters, counted):
    drv, byTag = late_masters(masters, base, 1, None)
    master = byTag[b"A"]
    master.model.fault("silence", count=1000)
    for index in (0x40, 0x41, 0x40, 0x41):
        assert read_or_time_out(drv, master, 0, index) == TIMED_OUT
    master.model.faults.clear()
    drv.refreshOptions({"timeout": ROOM})
    sock = counted(drv)
    assert [read_or_time_out(drv, master, port, index) for _, port, index in AFTER_A_LOSS] == \
        [value_of(*read) for read in AFTER_A_LOSS]
    assert sock.timeouts == 0


def isdu_write(port, index, data):
    return bytes([9 + len(data), 0, 2, 3, port, index & 0xFF, index >> 8, 0, len(data)]) + data


def read_value(drv, master, port, index):
    return read_or_time_out(drv, master, port, index)


def write_value(drv, master, port, index):
    payload, code, replyPort = drv._processTMG(master.ip, isdu_write(port, index, b"\x09"), None, confCode=0x08)
    return code, replyPort


def read_pd(drv, master, port, index):
    payload, code, replyPort = drv._processTMG(master.ip, bytes([5, 0, 2, 0x0A, port]), None)
    return code, replyPort


# (the request whose reply comes again, its command; the request during
# which the copy arrives, and what that one returns)
COPIES = [
    ("a write's confirmation during a read", (write_value, 0, 0x40), 0x03, (read_value, 0, 0x41),
     value_of(b"A", 0, 0x41)),
    ("a read's reply during a write", (read_value, 0, 0x40), 0x02, (write_value, 0, 0x41), (0x08, 0)),
    ("a process data reply during a read", (read_pd, 0, None), 0x0A, (read_value, 0, 0x41), value_of(b"A", 0, 0x41)),
    ("another port's reply during a read", (read_value, 1, 0x40), 0x02, (read_value, 0, 0x41),
     value_of(b"A", 0, 0x41)),
]


@pytest.mark.parametrize("first, command, second, expected", [row[1:] for row in COPIES],
                         ids=[row[0] for row in COPIES])
def test_a_copy_of_the_last_reply_answers_no_other_request(base, masters, counted, first, command, second, expected):
    drv, byTag = late_masters(masters, base, 1, None)
    master = byTag[b"A"]
    master.model.fault("copy", command)
    first[0](drv, master, *first[1:])
    sock = counted(drv)
    assert second[0](drv, master, *second[1:]) == expected
    assert read_or_time_out(drv, master, 1, 0x41) == value_of(b"A", 1, 0x41)
    assert sock.timeouts == 0


# A reply the reply check refuses fails its request, and its request is
# owed its real reply as after a time-out: should that still come, in the
# next exchange, it answers no other request.
BROKEN = [
    ("garbage", b"\x07\x00\xee\x09\x00\x01\x02", "Invalid data format"),
    ("cut short", telegram(0x09, 0, value_of(b"A", 0, 0x40))[:7], r"Wrong data length: 7/11 Bytes"),
]


@pytest.mark.parametrize("broken, text", [row[1:] for row in BROKEN], ids=[row[0] for row in BROKEN])
def test_a_request_failed_by_a_broken_reply_is_owed_its_real_one(base, masters, broken, text):
    drv, byTag = late_masters(masters, base, 1, None)
    master = byTag[b"A"]
    master.ahead = [broken]
    master.holdNext = "next"
    with pytest.raises(Kolbrand.DriverException, match=text):
        read_or_time_out(drv, master, 0, 0x40)
    reads = [(b"A", 0, 0x41), (b"A", 0, 0x40)]
    assert [read_or_time_out(drv, master, port, index) for _, port, index in reads] == \
        [value_of(*read) for read in reads]


def test_a_copy_of_an_io_link_error_reply_does_not_answer_master_info(base, masters, counted):
    # An IO-Link error reply carries the read's own code 0x02, as a master
    # error does; only its length tells it from one, which may answer any
    # request, master info included.
    drv, byTag = late_masters(masters, base, 1, None)
    master = byTag[b"A"]
    master.model.fault("copy", 0x02)  # the copy arrives ahead of the next reply
    with pytest.raises(Kolbrand.IOLinkException):
        drv._processTMG(master.ip, isdu_read(0, 0x99), None, confCode=0x09)
    sock = counted(drv)
    assert drv.getMasterInfo(master.ip, None)["Vendor ID"] == 888
    assert sock.timeouts == 0


def test_another_masters_late_replies_during_an_exchange_settle_that_master(base, masters, heard, counted):
    drv, byTag = late_masters(masters, base, 2, None)
    drv._sendRetries = 1
    a, b = byTag[b"A"], byTag[b"B"]
    heard(a.ip)
    heard(b.ip)
    b.late = "any"  # each of B's replies goes out at the next datagram to any master
    assert read_or_time_out(drv, b, 0, 0x40) == TIMED_OUT
    b.dropHeld()  # that reply is lost
    assert read_or_time_out(drv, b, 0, 0x41) == TIMED_OUT
    b.late = None
    # What B still sends arrives while A is asked: it is dropped as B's, not
    # kept for B's next request.
    assert read_or_time_out(drv, a, 0, 0x40) == value_of(b"A", 0, 0x40)
    assert drv._readBuffer == {}
    sock = counted(drv)
    reads = [(b"B", 0, 0x40), (b"B", 0, 0x41), (b"B", 0, 0x40)]
    assert [read_or_time_out(drv, b, port, index) for _, port, index in reads] == [value_of(*read) for read in reads]
    assert sock.timeouts == 0


def stream_start(port, sampleTime=10):
    return bytes([9, 0, 2, 0x1E, port, sampleTime, 0, 0, 0])


def interrupt_once_out(drv, text):
    """The driver's send of the hex text `text` goes out, and then a
    KeyboardInterrupt stops the driver (a signal, a log handler's error)."""
    send = drv._sendTMGdata

    def sendThenInterrupt(address, data, wait=0):
        send(address, data, wait)
        if data == text:
            raise KeyboardInterrupt

    drv._sendTMGdata = sendThenInterrupt


@pytest.mark.parametrize("confirmation", ["late", "lost", "late, its stop interrupted once out"])
def test_an_unasked_streams_stop_confirmation_answers_no_stream_command(base, masters, heard, readable, counted,
                                                                        confirmation):
    a, b = masters(2)
    drv = base(receiveRetries=1, sendRetries=1)
    heard(b.ip)
    if confirmation.startswith("late"):
        b.holdNext = "next"  # it comes in the next exchange with B
    else:
        b.dropFirst = 1
    b.sendUnasked(telegram(0x20, 2, b"\x01\x08"))
    readable(drv._udp)
    if confirmation == "late, its stop interrupted once out":
        interrupt_once_out(drv, "0500021e02")
        with pytest.raises(KeyboardInterrupt):
            drv._sendTMG(a.ip, bytes.fromhex("0500026700"), None)
    else:
        assert drv._sendTMG(a.ip, bytes.fromhex("0500026700"), None)[3] == 0x67
    assert b.waitRequests(1)  # the stop of port 2
    sock = counted(drv)
    # The stream command's own confirmation carries its sample time.
    assert drv._processTMG(b.ip, stream_start(2), None) == (bytes([0, 10]), 0x1E, 2)
    assert sock.timeouts == 0


# A wall clock stepped back far during a receive (an NTP correction, an
# administrator): the receive still ends at its own deadline. The master is
# silent but chatters events, so only the deadline can end the wait.
STEP_BACK = 1e6


def test_a_step_of_the_wall_clock_does_not_stretch_a_receive(base, masters, net, counted, monkeypatch):
    master, = masters(1)
    master.dropFirst = 1000
    drv = base(receiveRetries=2, sendRetries=1)
    sock = counted(drv)
    stepped = threading.Event()
    real = time.time
    clock = types.SimpleNamespace(**{name: getattr(time, name) for name in dir(time) if not name.startswith("__")})
    clock.time = lambda: real() - (STEP_BACK if stepped.is_set() else 0)
    monkeypatch.setattr(zm, "time", clock)
    outcome = []
    reader = threading.Thread(target=lambda: outcome.append(read_or_time_out(drv, master, 0, 0x40)))
    reader.start()
    assert sock.sending.wait(10)
    with UdpSender(event_telegram(1, 0x1234), net.host, 0.02, master=master):
        stepped.set()  # while the receive waits
        # The receive's own wait is 0.4 s; a hang is caught, never waited out.
        reader.join(20)
        ended = not reader.is_alive()
    reader.join(20)
    assert ended, "the receive waited for the wall clock"
    assert outcome == [TIMED_OUT]


# --- a thread that runs late ------------------------------------------------------------------------
#
# The master sends something else and then the request's own reply, both
# within the wait; the thread that waits runs late and gets the first only
# after its deadline. The reply waiting behind it came in time and answers
# the request; what came ahead of it goes where it belongs. One send, one
# receive try: a reply left unread would show as the time-out.

def sends_first(master, sender, datagram):
    """When `master` gets its next datagram, `sender` sends `datagram` to the
    host before `master` answers."""
    answer = master.answer

    def first(request):
        del master.answer  # once
        sender.sendUnasked(datagram)
        return answer(request)

    master.answer = first


AHEAD_EVENT = event_telegram(1, 0x1234)
AHEAD_STREAM = telegram(0x20, 1, b"\x01\x08")
AHEAD_REPLY = telegram(0x67, 0, b"B's own")


def owed_late_reply(drv, a, b):
    # A master info request gives up; its reply comes in the next exchange.
    a.holdNext = "next"
    with pytest.raises(socket.timeout):
        drv._sendTMG(a.ip, INFO, None)


# (what comes ahead of the reply: how it is made to come, and where it is
# found afterwards)
AHEAD = [
    ("an owed send's late reply", owed_late_reply, lambda drv, a, b: drv._outstandingReplies == {}),
    ("an event of the master", lambda drv, a, b: sends_first(a, a, AHEAD_EVENT),
     lambda drv, a, b: drv.readEvent(a.ip)[1][0] == 0x1234),
    ("a stream telegram of the master", lambda drv, a, b: sends_first(a, a, AHEAD_STREAM),
     lambda drv, a, b: drv._pdStreamBuffer[a.ip].get_nowait() == AHEAD_STREAM),
    ("another master's reply", lambda drv, a, b: sends_first(a, b, AHEAD_REPLY),
     lambda drv, a, b: drv._readBuffer == {b.ip: AHEAD_REPLY}),
    ("another master's event", lambda drv, a, b: sends_first(a, b, AHEAD_EVENT),
     lambda drv, a, b: drv.readEvent(b.ip)[1][0] == 0x1234),
    ("another master's stream telegram", lambda drv, a, b: sends_first(a, b, AHEAD_STREAM),
     lambda drv, a, b: drv._pdStreamBuffer[b.ip].get_nowait() == AHEAD_STREAM),
]


@pytest.mark.parametrize("ahead, found", [row[1:] for row in AHEAD], ids=[row[0] for row in AHEAD])
def test_a_reply_that_came_in_time_answers_its_request_though_the_thread_wakes_late(base, masters, heard,
                                                                                   wakesLate, ahead, found):
    drv, byTag = late_masters(masters, base, 2, None)
    drv._sendRetries = 1
    a, b = byTag[b"A"], byTag[b"B"]
    heard(a.ip)
    heard(b.ip)
    drv.minEventcheckTime = 1e9
    for master in (a, b):
        drv._pdStreamBuffer[master.ip] = queue.Queue()
    sock = wakesLate(drv)
    ahead(drv, a, b)
    sock.armed = True
    assert read_or_time_out(drv, a, 0, 0x40) == value_of(b"A", 0, 0x40)
    assert sock.woke.is_set()  # the request's wait was over when the thread ran
    assert found(drv, a, b)


# --- a signal in the pause after a send ---------------------------------------------------------------
#
# A signal whose handler raises (Ctrl-C, an alarm used as a time-out) during
# the short pause after a request goes out: the exception reaches the caller
# at once, and the request's reply, which comes all the same, answers no
# later request.

class Alarm(Exception):
    pass


def raise_alarm(signum, frame):
    raise Alarm("alarm")


# (the signal, its handler, what the caller gets)
SIGNALS = [
    ("KeyboardInterrupt raised in the pause", None, None, KeyboardInterrupt),
    ("SIGINT", signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    ("a handler that raises", signal.SIGUSR1, raise_alarm, Alarm),
]


class InterruptedPause:
    """The driver module's `time`, whose next pause is cut short by the
    signal `signum` (None: KeyboardInterrupt raised there and then); later
    pauses are not slept."""

    def __init__(self, signum):
        self.signum = signum
        self.interrupted = False

    def sleep(self, seconds):
        if self.interrupted:
            return
        self.interrupted = True
        if self.signum is None:
            raise KeyboardInterrupt
        signal.raise_signal(self.signum)

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.fixture
def handler():
    """`handler(signum, function)` installs a signal handler for the test."""
    installed = []

    def install(signum, function):
        installed.append((signum, signal.signal(signum, function)))

    yield install
    for signum, previous in reversed(installed):
        signal.signal(signum, previous)


@pytest.mark.parametrize("signum, function, raised", [row[1:] for row in SIGNALS], ids=[row[0] for row in SIGNALS])
def test_a_read_interrupted_after_its_send_never_answers_the_next_read(base, masters, counted, handler, monkeypatch,
                                                                       signum, function, raised):
    master, = masters(1, models={0: valued_model(b"A")})
    drv = base(receiveRetries=1, sendRetries=1)
    if signum is not None:
        handler(signum, function)
    pause = InterruptedPause(signum)
    monkeypatch.setattr(zm, "time", pause)
    # The interrupted read's reply comes in the next exchange with the master.
    master.holdNext = "next"
    sock = counted(drv)
    with pytest.raises(raised):
        drv._processTMG(master.ip, isdu_read(0, 0x40), None, confCode=0x09, wait=0.001)
    assert pause.interrupted and len(sock.sent) == 1  # straight to the caller, no resend
    # Its own value or the time-out, never the interrupted read's (A0-40);
    # then the master answers each read with its own value again.
    assert read_or_time_out(drv, master, 0, 0x41) in (value_of(b"A", 0, 0x41), TIMED_OUT)
    assert read_or_time_out(drv, master, 1, 0x41) == value_of(b"A", 1, 0x41)


# --- the reply code the caller names ----------------------------------------------------------------
#
# `confCode` names the code of the request's reply: replies are sorted by it,
# not by the request's own command, for the request in hand and for its late
# reply once it has given up.

MODE_QUERY_PORT_2 = bytes.fromhex("0500020E02")
NAMED_REPLY = telegram(0x09, 2, b"\x00\x01")


@pytest.mark.parametrize("confCode", ["09", "0908", 9])
def test_the_code_the_caller_names_decides_which_reply_answers(base, masters, confCode):
    master, = masters(1)
    master.model.fault("garbage", 0x0E, data=NAMED_REPLY)
    drv = base(sendRetries=1)
    assert drv._processTMG(master.ip, MODE_QUERY_PORT_2, None, confCode=confCode) == (b"\x00\x01", 0x09, 2)


def test_a_late_reply_with_the_named_code_answers_no_later_request(base, masters):
    model = valued_model(b"A")
    model.plug(2, TmgDevice(params={(0x40, 0): b"A2-40"}))
    master, = masters(1, models={0: model})
    master.model.fault("garbage", 0x0E, data=NAMED_REPLY)
    master.holdNext = "next"  # the reply comes in the next exchange with the master
    drv = base(sendRetries=1, receiveRetries=1)
    with pytest.raises(socket.timeout):
        drv._processTMG(master.ip, MODE_QUERY_PORT_2, None, confCode=9)
    # A read of the same port expects the same code: the late reply is not
    # its answer.
    assert read_or_time_out(drv, master, 2, 0x40) == value_of(b"A", 2, 0x40)


# --- a request's wait ---------------------------------------------------------------------------------
#
# Whatever the master sends, a request ends within its tries' waits: a reply
# that is dropped (another kind, another port, a late one) leaves the rest of
# the try's wait to the receives after it, never a whole wait of their own.
# The line is the test's (tmg_ip_scripted_line): every wait is on its clock, so the
# time a request takes is the driver's own accounting, exact to the
# rounding of its sums.

ROUNDING = 1e-9


def slow_replies(reply, sends, delay, kind=None):
    """A line's answer: each of the first `sends` datagrams (of the command
    `kind` only, when given) is answered with `reply` only `delay` seconds
    after it; nothing else is ever answered."""
    answered = []

    def answer(data):
        if (kind is None or data[3] == kind) and len(answered) < sends:
            answered.append(data)
            return [(delay, reply)]
        return []

    return answer


TRY_TIMEOUT = 0.3  # the socket's time-out: with 2 receive tries, a try waits 0.6 s

# (the dropped reply, the request, the number of sends)
DROPPED = [
    ("another kind", INFO, telegram(0x09, 0, b"\x01x"), 1),
    ("another kind, resent", INFO, telegram(0x09, 0, b"\x01x"), 3),
    ("another port, resent", isdu_read(1, 0x40), telegram(0x09, 2, b"\x01x"), 3),
]


@pytest.mark.parametrize("request_, reply, sends", [row[1:] for row in DROPPED], ids=[row[0] for row in DROPPED])
def test_a_dropped_reply_late_in_a_try_does_not_stretch_the_request(base, net, scripted, request_, reply, sends):
    drv = base(timeout=TRY_TIMEOUT, receiveRetries=2, sendRetries=sends)
    tryWait = 2 * TRY_TIMEOUT
    line = scripted(drv, slow_replies(reply, sends, 0.95 * tryWait))
    start = line.clock.now
    with pytest.raises(socket.timeout):
        drv._sendTMG(net.masterIps[0], request_, None)
    took = line.clock.now - start
    assert len(line.sent) == sends and line.handed == [reply] * sends  # every try had its dropped reply
    assert took <= sends * tryWait + ROUNDING



FLOOD = 20000


def test_a_flood_behind_a_dropped_reply_is_read_past_the_wait_only_so_far(base, net, scripted):
    # A reply of another kind comes late in the try, and the thread that
    # reads it runs late, past the try's wait; meanwhile a flood came behind
    # it, datagrams of another master and replies of this one of no use to
    # the request. What already waits is read without waiting, but a sender
    # that never pauses holds the request for a bounded part of it, whatever
    # the pattern.
    drv = base(timeout=TRY_TIMEOUT, receiveRetries=2, sendRetries=1)
    tryWait = 2 * TRY_TIMEOUT
    own, other = net.masterIps[0], net.masterIps[1]
    dropped = telegram(0x09, 0, b"\x01x")

    def answer(data):
        if data[3] != INFO[3]:
            return []
        flood = [(0.95 * tryWait, dropped)]
        for i in range(FLOOD):
            flood.append((0.96 * tryWait, dropped if i % 100 == 99 else telegram(0x67, 0, b"x"), own if i % 100 == 99
                          else other))
        return flood

    line = scripted(drv, answer)
    hand = line._hand

    def handLate(size):
        handed = hand(size)
        if len(line.handed) == 1:
            line.clock.now += tryWait
        return handed

    line._hand = handLate
    with pytest.raises(socket.timeout):
        drv._sendTMG(own, INFO, None)
    assert 1 < len(line.handed) < FLOOD // 4

INFO_REPLY = telegram(0x67, 0, TmgMasterModel().masterIdentification())


def test_settling_what_is_owed_comes_out_of_the_requests_wait(base, net, scripted):
    drv = base(timeout=TRY_TIMEOUT, receiveRetries=2, sendRetries=1)
    tryWait = 2 * TRY_TIMEOUT
    # Reads are never answered; a master info request only late in its try.
    line = scripted(drv, slow_replies(INFO_REPLY, 1, 0.95 * tryWait, kind=0x67))
    address = net.masterIps[0]
    with pytest.raises(socket.timeout):
        drv._processTMG(address, isdu_read(0, 0x40), None, confCode=0x09)
    # The read of another index goes out once a master info request has
    # settled the lost reply; that one is answered late, the read never.
    start = line.clock.now
    with pytest.raises(socket.timeout):
        drv._processTMG(address, isdu_read(0, 0x41), None, confCode=0x09)
    took = line.clock.now - start
    assert [data[3] for _, data in line.sent] == [0x02, 0x67, 0x02] and line.handed == [INFO_REPLY]
    assert took <= tryWait + ROUNDING


def test_no_try_goes_out_once_settling_has_used_up_the_requests_wait(base, net, scripted):
    drv = base(timeout=TRY_TIMEOUT, receiveRetries=2, sendRetries=2)
    tryWait = 2 * TRY_TIMEOUT
    # The settling master info request is answered in its second try (its
    # first reply comes half a try late): the read's first try gets what is
    # left of the request's wait, and no second try goes out after it.
    line = scripted(drv, slow_replies(INFO_REPLY, 1, 1.5 * tryWait, kind=0x67))
    address = net.masterIps[0]
    with pytest.raises(socket.timeout):
        drv._processTMG(address, isdu_read(0, 0x40), None, confCode=0x09)
    start = line.clock.now
    first = len(line.sent)
    with pytest.raises(socket.timeout):
        drv._processTMG(address, isdu_read(0, 0x41), None, confCode=0x09)
    took = line.clock.now - start
    assert [data[3] for _, data in line.sent[first:]] == [0x67, 0x67, 0x02] and line.handed == [INFO_REPLY]
    assert took <= 2 * tryWait + ROUNDING


# --- a thread that runs late, on the line's clock -----------------------------------------------------
#
# The master answers within the try's wait, and the thread that reads the
# first of what it sent runs late, past the wait (the line's clock jumps as
# that datagram is handed over). What waits behind it is read without
# waiting: the request's own reply answers it, and when none waits the
# request times out as any other does. Either way the master answered, so it
# shows no connection error, and the socket keeps its time-out.

DROPPED_REPLY = telegram(0x09, 0, b"\x01x")  # a read's reply: no answer to master info


def late_on(line, datagram, lag):
    """The thread that reads `datagram` from `line` runs `lag` seconds late:
    the clock moves on by that as the datagram is handed over, once."""
    hand = line._hand

    def handLate(size):
        handed = hand(size)
        if handed[0] == datagram and line._hand is handLate:
            line._hand = hand
            line.clock.now += lag
        return handed

    line._hand = handLate


# (the datagrams the master sends, in order, within the try's wait; what
# the request returns)
LATE_THREAD = [
    ("the reply behind a dropped reply", [DROPPED_REPLY, INFO_REPLY], INFO_REPLY),
    ("the reply behind an event", [AHEAD_EVENT, INFO_REPLY], INFO_REPLY),
    ("nothing behind a dropped reply", [DROPPED_REPLY], TIMED_OUT),
    ("an event behind a dropped reply", [DROPPED_REPLY, AHEAD_EVENT], TIMED_OUT),
]


@pytest.mark.parametrize("sent, returned", [row[1:] for row in LATE_THREAD], ids=[row[0] for row in LATE_THREAD])
def test_a_thread_that_runs_late_ends_on_what_waits_and_leaves_the_socket_and_the_master_as_answered(
        base, net, scripted, heard, sent, returned):
    drv = base(timeout=TRY_TIMEOUT, receiveRetries=2, sendRetries=1)
    tryWait = 2 * TRY_TIMEOUT
    address = net.masterIps[0]
    heard(address)
    drv.minEventcheckTime = 1e9

    def answer(data):
        return [(0.5 * tryWait + 0.01 * i, datagram) for i, datagram in enumerate(sent)]

    line = scripted(drv, answer)
    late_on(line, sent[0], tryWait)
    try:
        outcome = drv._sendTMG(address, INFO, None)
    except socket.timeout:
        outcome = TIMED_OUT
    assert outcome == returned
    assert line.handed == sent  # read to the last, though the wait was over
    assert drv._udp.gettimeout() == TRY_TIMEOUT
    assert drv.hasConnectionError(address) is False
