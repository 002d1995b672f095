"""One request and its reply in the ifm serial frame, over a pseudo-terminal
to the ifm master model: the frame sent, the replies taken, the broken ones
refused without leaving bytes behind for the next request, the statistics,
the dump of the replies, the connection-error flag and the lock, which code
that takes it directly in a loop shares fairly with the driver's own
threads."""
import ast
import base64
import json
import threading

import pytest
import serial

from ifm_usb_doubles import FAST, TIMED_OUT, USUAL, expected, pdin_value, run
from peers.direct_holds import fairShare, readersShare
from peers.ifm_usb import frame
from peers.pty_front import AnswerFirst
from peers.races import PortClosedAt
from peers.secrets import forms
from peers.stepped_clock import AwayOnceWritten

PRODUCT = "deviceinfo/productcode/getdata"
SERIAL = "deviceinfo/serialnumber/getdata"


def request(adr=PRODUCT, cid=-1):
    return '{"code":"request","cid":%d,"adr":"%s"}' % (cid, adr)


def value(reply):
    return json.loads(reply)["data"]["value"]


def test_request_goes_out_as_one_frame_with_its_length_field(master, peer):
    template = request("", cid=9)
    text = request("a" * (43 - len(template)), cid=9)
    assert len(text) == 43
    assert json.loads(master._sendRcv(master.address, text, None))["code"] == 400  # no such path
    assert peer.frames[-1] == b"\x01\x01100000002B" + text.encode("ascii")


def test_a_request_left_at_cid_minus_one_goes_out_with_a_cid_of_the_drivers_own(master, peer):
    # The driver's numbers pass over the one an owed send holds.
    peer.knob("silence", count=1)
    with pytest.raises(serial.SerialTimeoutException):
        master._sendRcv(master.address, request(cid=5), None)
    master._lastCid = 4
    for _ in range(2):
        assert value(master._sendRcv(master.address, request(SERIAL), None)) == "000201234567"
    assert peer.frames[-2:] == [frame(request(SERIAL, cid).encode("ascii")) for cid in (6, 7)]


@pytest.mark.parametrize("knob", [None, "lower", "split"])
def test_well_framed_replies_are_taken(master, peer, knob):
    if knob:
        peer.knob(knob, count=1)
    assert value(master._sendRcv(master.address, request(), None)) == "AL1350"
    assert value(master._sendRcv(master.address, request(SERIAL), None)) == "000201234567"


class ReadLog:
    """The master's port, keeping what each read brought; `partial` is set by
    the first read that brings fewer bytes than it asked for."""

    def __init__(self, port):
        self.port = port
        self.reads = []
        self.partial = threading.Event()

    def __getattr__(self, name):
        return getattr(self.port, name)

    def read(self, count):
        data = self.port.read(count)
        self.reads.append((count, data))
        if 0 < len(data) < count:
            self.partial.set()
        return data


def test_header_in_pieces_slower_than_a_read_is_completed(zm, base, peer):
    # The rest of the header comes only after a read has ended with the
    # first piece alone; the receive retries leave that far more time than
    # the test takes.
    master = zm.IfmUsbSerialMasterDriver(base, peer.device, {"timeout": 0.2, "receiveRetries": 50}, True)
    port = master.handle = ReadLog(master.handle)
    peer.knob("split", count=1, pieces=2, hold=True)
    replies = []
    worker = threading.Thread(target=lambda: replies.append(master._sendRcv(master.address, request(), None)))
    worker.start()
    try:
        assert port.partial.wait(10)
        peer.release()
    finally:
        worker.join(10)
    assert value(replies[0]) == "AL1350"
    assert port.reads[0] == (12, b"\x01\x011000")


def invalid(data):
    return "Invalid header received: " + data.hex(".")


# knob, its parameters, the error and its text (a function of the model's
# reply body where the text shows received bytes)
BROKEN = [
    ("zero", {}, serial.SerialTimeoutException, lambda body: "timed out"),
    ("marker", {}, "DriverException", lambda body: invalid(b"\x02\x01" + b"1%09X" % len(body))),
    ("unframed", {}, "DriverException", lambda body: invalid(body[:12])),
    ("huge", {}, "DriverException", lambda body: invalid(b"\x01\x011FFFFFFFFF")),
    ("raw", {"data": b"\x01\x010000000000"}, "DriverException", lambda body: invalid(b"\x01\x010000000000")),
    ("raw", {"data": b"\x01\x01+00000002B"}, "DriverException", lambda body: invalid(b"\x01\x01+00000002B")),
    ("raw", {"data": b"\x01\x01100000002G"}, "DriverException", lambda body: invalid(b"\x01\x01100000002G")),
    ("raw", {"data": b"\x01\x011000"}, "DriverException", lambda body: invalid(b"\x01\x011000")),
    ("raw", {"data": b"\x01"}, "DriverException", lambda body: invalid(b"\x01")),
]


@pytest.mark.parametrize("knob, params, error, text", BROKEN,
                         ids=[row[0] + ("-" + str(row[1]["data"]) if row[1] else "") for row in BROKEN])
def test_broken_reply_fails_and_leaves_nothing_for_the_next_request(K, master, peer, knob, params, error, text):
    body = peer.model.handle(request(cid=5))[2]
    peer.knob(knob, count=1, **params)
    error = getattr(K, error) if isinstance(error, str) else error
    with pytest.raises(error) as caught:
        master._sendRcv(master.address, request(cid=5), None)
    assert str(caught.value) == text(body)
    assert value(master._sendRcv(master.address, request(SERIAL), None)) == "000201234567"
    assert master.hasConnectionError() is False


def test_a_silent_master_times_out_and_a_repeat_of_the_request_is_answered(master, peer):
    peer.knob("silence", count=1)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        master._sendRcv(master.address, request(), None)
    # The reply that never came is owed: the next reply, whichever of the two
    # sends it is for, answers the same request.
    assert value(master._sendRcv(master.address, request(), None)) == "AL1350"
    assert master.hasConnectionError() is False


def test_short_payload_times_out_and_leaves_nothing_behind(master, peer, stat):
    master.handle = AnswerFirst(master.handle, peer)  # the header is there at the first read
    peer.knob("short", count=1)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        master._getTlg(PRODUCT, stat)
    assert stat.receiveRepeats.values == [0]
    assert master._getTlgValue(SERIAL, None) == "000201234567"


def test_reply_after_the_time_out_is_not_the_next_answer(K, master, peer):
    # The reply goes out only after the request gave up.
    peer.knob("late", count=1)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        master._sendRcv(master.address, request(), None)
    peer.release()
    assert peer.late_sent.wait(5)
    assert value(master._sendRcv(master.address, request(SERIAL), None)) == "000201234567"


# --- replies that come late ------------------------------------------------------------------------
#
# A master that answers each request only once the driver has written the
# next (the peer's "behind"): no reply comes within its own request's wait,
# so each of those requests times out, and none takes another's reply.


def test_a_master_that_answers_every_request_late_never_answers_another(valued, peer):
    ops = [("pdin", port) for port in (0, 1, 2, 0, 3)]
    sent = len(peer.frames)
    peer.knob("behind")
    assert [run(valued, op) for op in ops] == [TIMED_OUT] * len(ops)
    # The master answers in time again; its last late answer waits on the
    # line before the next request and is dropped.
    peer.clear()
    peer.release()
    assert run(valued, ("pdin", 1)) == pdin_value(1)
    # Replies of other ports look like none of the owed ones: each request
    # went out once, and nothing else did.
    assert len(peer.frames) - sent == len(ops) + 1


@pytest.mark.parametrize("ops, sends", [
    ([("pdin", 0), ("pdin", 1), ("pdin", 2), ("pdin", 2)], 4),
    # The second read's reply would look like the first's: it waits for a
    # settling read of its own, which the master answers late and then
    # loses, so the read itself never goes out.
    ([("param", 0, 16), ("param", 0, 17), ("param", 0, 16), ("param", 0, 17)], 4),
], ids=["ports", "indexes"])
def test_a_lost_late_answer_costs_its_own_request_only(valued, peer, ops, sends):
    sent = len(peer.frames)
    peer.knob("behind", count=2)
    results = [run(valued, ops[0]), run(valued, ops[1])]
    peer.dropHeld()  # the answer to the second frame never comes
    results += [run(valued, op) for op in ops[2:]]
    assert results == [TIMED_OUT, TIMED_OUT] + [expected(peer.model, op) for op in ops[2:]]
    assert len(peer.frames) - sent == sends


def test_statistics_of_an_answered_exchange(master, peer, stat):
    master.handle = AnswerFirst(master.handle, peer)  # the reply is there at the first read
    master._sendRcv(master.address, request(), stat)
    assert stat.receiveRepeats.values == [0]
    assert len(stat.receiveDuration.values) == 1 and stat.receiveDuration.values[0] >= 0


@pytest.mark.parametrize("knob, recorded", [("silence", False), ("zero", True)])
def test_statistics_of_a_timed_out_exchange(master, peer, stat, knob, recorded):
    master.handle = AnswerFirst(master.handle, peer)  # what comes is there at the first read
    peer.knob(knob, count=1)
    with pytest.raises(serial.SerialTimeoutException):
        master._sendRcv(master.address, request(), stat)
    assert (stat.receiveRepeats.values, len(stat.receiveDuration.values)) == (([0], 1) if recorded else ([], 0))


def test_one_receive_retry_when_the_option_asks_for_none(zm, base, peer):
    drv = zm.IfmUsbSerialMasterDriver(base, peer.device, {"receiveRetries": 0}, True)
    assert drv._recvRetries == 1
    # The short read only now: the connect's requests had the usual one,
    # which a host that runs the peer's thread late still meets.
    drv.refreshOptions({"timeout": FAST["timeout"]})
    assert drv._recvRetries == 1
    peer.knob("silence", count=1)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        drv._sendRcv(drv.address, request(), None)


class FailingWrites:
    """The master's port, with writes that fail with a serial error."""

    def __init__(self, port):
        self.port = port

    def __getattr__(self, name):
        return getattr(self.port, name)

    def write(self, data):
        raise serial.SerialException("write failed")


def test_serial_errors_set_the_connection_error_flag_until_a_write_succeeds(master):
    assert master.hasConnectionError() is False
    port = master.handle
    master.handle = FailingWrites(port)
    try:
        with pytest.raises(serial.SerialException, match="write failed"):
            master._sendRcv(master.address, request(), None)
        assert master.hasConnectionError() is True
    finally:
        master.handle = port
    assert value(master._sendRcv(master.address, request(), None)) == "AL1350"
    assert master.hasConnectionError() is False


def request_serial_number(zm, base, peer):
    master = zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True)
    return (lambda: (value(master._sendRcv(master.address, request(SERIAL), None)), master)), [master.handle]


def connect_to_the_master(zm, base, peer):
    def connect():
        master = zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True)
        return master.connected(), master
    return connect, []


# What the late thread does, made ready before the host is armed: a request,
# or a connect (the first write is its first request's), and what it gives;
# with the ports open by then.
AFTER_A_LATE_WRITE = {
    "request": (request_serial_number, "000201234567"),
    "connect": (connect_to_the_master, True),
}


@pytest.mark.parametrize("step", list(AFTER_A_LATE_WRITE))
def test_a_frame_the_line_took_whole_is_no_write_that_timed_out_however_late_the_thread_looks_again(
        zm, base, peer, monkeypatch, step):
    # The host runs the thread late, past the port's write time-out, right
    # after the line took the frame: the master has it, and its reply is on
    # the line by the time the thread looks again.
    prepare, gives = AFTER_A_LATE_WRITE[step]
    act, ports = prepare(zm, base, peer)
    host = AwayOnceWritten()
    host.install(monkeypatch, zm, *ports)
    # Every frame so far is answered and counted: the next answer is the
    # request's own.
    answered = len(peer.frames) + 1
    assert peer.waitAnswers(answered - 1)
    host.arm(lambda: peer.waitAnswers(answered), by=5 * USUAL["timeout"])
    outcome, master = act()
    assert outcome == gives
    assert host.away and master.hasConnectionError() is False
    assert master._outstandingReplies == []


def test_request_on_a_closed_port(K, master):
    master.disconnect()
    assert master.handle is None
    with pytest.raises(K.MasterNotConnectedException):
        master._sendRcv(master.address, request(), None)
    with pytest.raises(K.MasterNotConnectedException):
        master.getMasterInfo()


# Where a request meets its port closed by another thread's close or
# reconnect: (the use of the port just before which it closes, which use of
# it, whether the request has a reply owed from before to settle first).
CLOSED_AT = {
    "settling-an-owed-reply": ("in_waiting", 1, True),
    "flushing-before-the-write": ("reset_input_buffer", 1, False),
    "writing": ("write", 1, False),
    "reading-the-header": ("read", 1, False),
    "reading-the-payload": ("read", 2, False),
}


@pytest.mark.parametrize("place", list(CLOSED_AT))
def test_a_request_whose_port_is_closed_under_it_is_not_connected(K, master, peer, place):
    step, nth, owed = CLOSED_AT[place]
    if owed:
        peer.knob("silence", count=1)
        with pytest.raises(serial.SerialTimeoutException):
            master._sendRcv(master.address, request(), None)
        assert master._outstandingReplies
    port = master.handle = PortClosedAt(master.handle, step, nth)
    with pytest.raises(K.MasterNotConnectedException, match=r"^Master not connected\.$"):
        master._sendRcv(master.address, request(), None)
    assert port.closed.is_set()
    # Not a failure of the line: the port was taken, not lost.
    assert master.hasConnectionError() is False
    with pytest.raises(K.MasterNotConnectedException, match=r"^Master not connected\.$"):
        master.readProcessData(0, None)


def test_request_text_outside_ascii_is_not_sent(K, master, peer):
    sent = len(peer.frames)
    # Refused by what it is, not with the encoder's error, whose arguments
    # would carry the whole request (credentials included).
    with pytest.raises(K.DriverException, match=r"the request text is not ASCII") as info:
        master._sendRcv(master.address, request("deviceinfo/\u00e9/getdata"), None)
    assert "deviceinfo" not in repr(info.value.args)
    assert value(master._sendRcv(master.address, request(), None)) == "AL1350"
    assert len(peer.frames) == sent + 1


def test_request_with_credentials_and_text_outside_ascii_goes_out_as_ascii(master, peer):
    # JSON carries any text: the request escapes it as the json module does,
    # so the frame's payload is ASCII and nothing is refused.
    reply = master._getTlg(PRODUCT, None, data='"note":"caf\u00e9 \U0001F600"', auth=("admin", "p\u00e4ss\u20ac"))
    assert reply["data"]["value"] == "AL1350"
    payload = peer.frames[-1][12:]
    assert payload.isascii()
    sent = json.loads(payload)
    assert sent["data"] == {"note": "caf\u00e9 \U0001F600"}
    assert base64.b64decode(sent["auth"]["passwd"]).decode("utf-8") == "p\u00e4ss\u20ac"


def test_no_lock_exchange_does_not_wait_for_the_master_lock(master):
    with master._threadLock:
        assert value(master._sendRcv(master.address, request(), None, noLock=True)) == "AL1350"


def test_locked_exchange_waits_for_the_master_lock(master):
    replies = []
    master._threadLock.acquire()
    worker = threading.Thread(target=lambda: replies.append(master._sendRcv(master.address, request(), None)))
    try:
        worker.start()
        worker.join(0.3)
        assert replies == []
    finally:
        master._threadLock.release()
        worker.join(5)
    assert value(replies[0]) == "AL1350"


def deviceReads(zm, master, front):
    device = zm.IfmUsbSerial(master, 0, front)
    device.connect()
    return device.readProcessData


# An application's readers: requests through the master driver, or process
# data through the device driver of a port.
READERS = {
    "master": lambda zm, master, front: lambda: master._getTlg(SERIAL, None),
    "device": deviceReads,
}


@pytest.mark.parametrize("reader", list(READERS))
def test_code_taking_the_master_lock_directly_beside_four_readers_gets_no_more_than_its_share(zm, master, front,
                                                                                              reader):
    def direct():
        # As the front package does: the lock held around requests that take
        # none of their own.
        with master._threadLock:
            master._getTlg(SERIAL, None, noLock=True)

    readers, taker = readersShare(READERS[reader](zm, master, front), direct, 300)
    assert fairShare(readers, taker), "readers %d, direct taker %d" % (readers, taker)


@pytest.mark.parametrize("wait", [0, -1, 0.01])
def test_any_pause_after_the_write(master, wait):
    assert value(master._sendRcv(master.address, request(), None, wait)) == "AL1350"


def test_reply_dump_names_the_driver_not_the_address_argument(master, capsys):
    capsys.readouterr()
    reply = master._sendRcv("ignored-address", request(), None)
    out = capsys.readouterr().out
    assert "ifm-USB %s: recv %r" % (master.address, reply) in out
    assert "ignored-address" not in out


def connect_and_read_the_identification(zm, base, peer, front):
    dev = zm.IfmUsbSerial(zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True), 0, front)
    dev.connect()
    dev.getDeviceInfo()
    dev.disconnect()


USER, PASSWORD = "admin", "s3cret-p\u00e4ss"


def request_with_credentials(zm, base, peer, front):
    master = zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True)
    master._getTlg(PRODUCT, None, auth=(USER, PASSWORD))


@pytest.mark.parametrize("session", [connect_and_read_the_identification, request_with_credentials])
def test_dump_level_shows_each_reply_in_turn_and_no_frame_sent(zm, base, peer, front, capsys, session):
    # The frames sent are not dumped: a request's may carry its credentials.
    capsys.readouterr()
    session(zm, base, peer, front)
    out = capsys.readouterr().out
    head = "ifm-USB %s: recv " % peer.device
    dumps = [json.loads(ast.literal_eval(line.split(head, 1)[1])) for line in out.splitlines() if head in line]
    asked = peer.model.requests()
    assert asked and [(d["cid"], d["adr"]) for d in dumps] == [(r["cid"], r["adr"]) for r in asked]
    assert '"request"' not in out
    assert [form for form in forms(USER, PASSWORD) if form in out] == []


def test_requests_through_the_data_tree_carry_the_defaults_and_a_cid_of_the_drivers_own(master, peer, stat):
    assert master._getTlgValue(PRODUCT, stat) == "AL1350"
    assert peer.model.requests()[-1] == {"code": "request", "cid": master._lastCid, "adr": PRODUCT}
    assert master._getTlgValue(PRODUCT, stat, cid=9) == "AL1350"
    assert peer.model.requests()[-1] == {"code": "request", "cid": 9, "adr": PRODUCT}


def test_refused_request_names_the_serial_device(K, master, peer):
    peer.model.fault(PRODUCT, code=400)
    with pytest.raises(K.DriverException) as caught:
        master._getTlg(PRODUCT, None)
    assert str(caught.value) == "Request failed for %s: Bad request (400)" % master.address


def test_request_over_the_frame_cap_is_refused_before_sending(master, peer):
    sent = len(peer.frames)
    with pytest.raises(ValueError, match="too long"):
        master._sendRcv(master.address, request("a" * (1 << 20)), None)
    assert value(master._sendRcv(master.address, request(), None)) == "AL1350"
    assert len(peer.frames) == sent + 1


def test_reply_without_a_front_object_to_dump_to(K, master, monkeypatch):
    monkeypatch.setattr(K.CommonDriverManager, "iodd", None)
    assert value(master._sendRcv(master.address, request(), None)) == "AL1350"
