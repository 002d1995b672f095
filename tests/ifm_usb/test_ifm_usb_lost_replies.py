"""A master that misses requests: a lost reply costs the request that lost it
and at most one extra exchange, never the requests after it, whatever their
mix of indexes and ports and whoever numbers the requests; a first answer
that is broken costs no more than a lost one; a reply for another request
(a copy of an earlier reply) answers nothing; an owed reply stays owed
until a reply shows it answered or lost, however long that takes; a reply
that lacks what the request reads is refused by name. A host that runs the
driver's thread late costs no reply that was on the line in time.

Every write returns once the peer has dealt with the frame, so a reply the
peer sends is whole on the line before the driver reads: only a request
that gets none waits, and each outcome is the same on any machine."""
import itertools
import json

import pytest
import serial

from ifm_usb_doubles import TIMED_OUT, ReturnsLate, expected, run
from peers.pty_front import AnswerFirst
from peers.races import TimesOutAfterWriting
from peers.stepped_clock import SteppedClock

SETTLE = "an identification read of the driver's own"


@pytest.fixture
def answered(valued, peer):
    """The valued master, each write returning once the peer has answered,
    and one read time-out for the wait of a request."""
    valued.refreshOptions({"receiveRetries": 1})
    valued.handle = AnswerFirst(valued.handle, peer)
    return valued


@pytest.fixture(params=["driver", "one-cid", "own-cids"])
def numbering(request, answered, monkeypatch):
    """Who numbers the requests: the driver ("cid" left at -1), or a caller
    that gives every request the same "cid" of its own, or each one a "cid"
    of its own."""
    if request.param != "driver":
        cids = itertools.repeat(5) if request.param == "one-cid" else itertools.count(100)
        driver_get = type(answered)._getTlg

        def numbered(adr, stat, data=None, auth=None, cid=-1, noLock=False):
            return driver_get(answered, adr, stat, data, auth, next(cids) if cid == -1 else cid, noLock)

        monkeypatch.setattr(answered, "_getTlg", numbered)
    return request.param


def asked(peer, since):
    """What the frames from `since` on asked, as the ops of a row; SETTLE
    for an identification read."""
    ops = []
    for raw in peer.frames[since:]:
        request = json.loads(raw[12:])
        adr, data = request["adr"], request.get("data") or {}
        if adr.startswith("deviceinfo/"):
            ops.append(SETTLE)
            continue
        port = int(adr.split("[")[1].split("]")[0]) - 1
        ops.append(("param", port, data["index"]) if adr.endswith("iolreadacyclic") else ("pdin", port))
    return ops


R16, R17 = ("param", 0, 16), ("param", 0, 17)
PD0, PD1, PD2 = ("pdin", 0), ("pdin", 1), ("pdin", 2)


# After the first request's reply is lost: the ops that follow, and what goes
# out for all of them (the lost one included) when one "cid" is given to
# every request. With a "cid" of each request's own no reply looks like
# another's, and the ops go out as they are.
@pytest.mark.parametrize("ops, sends", [
    # Replies of two indexes of one port look alike: the owed one is settled
    # once, before the other index is read.
    ([R16, R17, R16, R17], [R16, SETTLE, R17, R16, R17]),
    ([PD0, PD1, PD0, PD1], [PD0, PD1, PD0, PD1]),
    ([PD0, R16, R17, PD1], [PD0, R16, R17, PD1]),
    # A repeat is settled first too: the owed read's late reply answered
    # the question as it stood then.
    ([R16, R16, R17, R16], [R16, SETTLE, R16, R17, R16]),
], ids=["indexes", "ports", "mixed", "repeat"])
def test_after_a_lost_reply_the_next_request_gets_its_own_value(answered, peer, numbering, ops, sends):
    since = len(peer.frames)
    peer.knob("silence", count=1)
    results = [run(answered, op) for op in ops]
    assert results == [TIMED_OUT] + [expected(peer.model, op) for op in ops[1:]]
    assert asked(peer, since) == (sends if numbering == "one-cid" else ops)


# While the master is silent every request times out; once it is back, every
# request gets its own value at once, for one settling read at most (sends:
# with one "cid" for every request).
@pytest.mark.parametrize("silent, back, sends", [
    ([R16, R17, R16, R17], [R16, R17, R16, R17], [SETTLE, R16, R17, R16, R17]),
    ([PD0, PD1, PD2], [PD0, PD1, PD2, PD0], [SETTLE, PD0, PD1, PD2, PD0]),
    ([R16, PD0, R17], [R17, PD0, R16, R17], [SETTLE, R17, PD0, R16, R17]),
], ids=["indexes", "ports", "mixed"])
def test_a_master_back_from_silence_answers_at_once(answered, peer, numbering, silent, back, sends):
    peer.knob("silence")
    assert [run(answered, op) for op in silent] == [TIMED_OUT] * len(silent)
    peer.clear()
    since = len(peer.frames)
    assert [run(answered, op) for op in back] == [expected(peer.model, op) for op in back]
    assert asked(peer, since) == (sends if numbering == "one-cid" else back)


# The first answer to a read is broken; the real reply follows late, in
# order, just before the next read's own. The broken read fails with its own
# error, and the next read of the same port gets its own value, whoever
# numbers the requests (with one "cid" for every request, the real reply
# looks like the next read's own).
@pytest.mark.parametrize("numbering", ["driver", "one-cid"], indirect=True)
@pytest.mark.parametrize("form, params, error", [
    ("marker", {}, "DriverException"),  # a header of noise
    ("raw", {"data": b"\x01\x01XYZ"}, "DriverException"),  # a header cut short by noise
    ("zero", {}, serial.SerialTimeoutException),  # a header announcing nothing
    ("short", {}, serial.SerialTimeoutException),  # a payload cut short
    ("garbled", {}, json.JSONDecodeError),  # a payload that is no JSON
], ids=["noise-header", "cut-header", "zero-length", "short-payload", "garbled-payload"])
def test_a_broken_first_answer_leaves_its_real_reply_to_no_other_request(K, answered, peer, numbering, form, params,
                                                                         error):
    peer.knob("broken", count=1, form=form, **params)
    with pytest.raises(getattr(K, error) if isinstance(error, str) else error):
        answered.read(*R16[1:])
    assert run(answered, R17) == expected(peer.model, R17)
    assert run(answered, R16) == expected(peer.model, R16)


# A read whose write timed out once its frame was on the line: the master
# answers it all the same, late, just before the next request's reply.
@pytest.mark.parametrize("numbering", ["one-cid"], indirect=True)
def test_a_read_whose_write_timed_out_after_its_frame_went_out_is_owed_its_reply(answered, peer, numbering):
    answered.handle = TimesOutAfterWriting(answered.handle)
    since = len(peer.frames)
    peer.knob("later", count=1)
    assert run(answered, R16) == TIMED_OUT
    assert run(answered, R17) == expected(peer.model, R17)
    assert asked(peer, since) == [R16, SETTLE, R17]


# A master slow to answer a read (its reply comes two requests later) while
# the reply of the request after it comes cut short, or announces nothing:
# what came shows nothing of its request and settles no owed send, so the
# slow reply, when it comes, is dropped as the read's and answers no other
# request.
@pytest.mark.parametrize("form", ["short", "zero"], ids=["cut-payload", "empty-payload"])
@pytest.mark.parametrize("numbering", ["one-cid"], indirect=True)
def test_a_payload_cut_short_or_empty_settles_no_owed_send(answered, peer, numbering, form):
    since = len(peer.frames)
    peer.knob("later", count=1, requests=2)
    peer.knob(form, count=1)
    assert [run(answered, op) for op in (R16, PD0)] == [TIMED_OUT, TIMED_OUT]
    assert run(answered, R17) == expected(peer.model, R17)
    assert asked(peer, since) == [R16, PD0, SETTLE, R17]


# The first request's reply comes twice, the copy while the second request
# waits for its own: by the "adr" or the "cid" it echoes it is no reply of
# the second, whether the driver or the caller numbers the requests.
@pytest.mark.parametrize("ops", [
    [("write", 0, 0x40, b"\x05"), R16],
    [R16, PD0],
    [PD0, R16],
    [PD0, PD1],
    [("info", "productcode"), ("info", "serialnumber")],
    [R16, R17],
], ids=["write-then-read", "parameter-then-process-data", "process-data-then-parameter", "another-port",
        "another-adr", "another-index"])
@pytest.mark.parametrize("numbering", ["driver", "own-cids"], indirect=True)
def test_a_copy_of_the_previous_reply_answers_no_other_request(answered, peer, numbering, ops):
    since = len(peer.frames)
    peer.knob("copy", count=1)
    assert [run(answered, op) for op in ops] == [expected(peer.model, op) for op in ops]
    assert len(peer.frames) - since == len(ops)


# A host that runs the driver's thread late: the read named (the n-th after
# the request's write, with at most `keep` bytes) returns long past the
# request's wait and what a frame begun in it may take. Both the reply of an
# earlier read, late, and the request's own were on the line before the
# request read anything; the late one alone answers nothing.
@pytest.mark.parametrize("late_reply, own_reply, nth, keep, outcome", [
    (True, True, 2, None, "own"),  # the late reply's payload read returns late
    (True, True, 1, None, "own"),  # the late reply's header read returns late
    (False, True, 1, None, "own"),  # its own reply's header read returns late
    (False, True, 1, 6, "own"),  # with half of that header
    (True, False, 2, None, TIMED_OUT),
], ids=["late-reply-read-late", "late-reply-begun-and-read-late", "own-reply-begun-and-read-late",
        "own-header-in-part", "late-reply-alone"])
def test_a_reply_on_the_line_in_time_answers_its_request_when_the_thread_runs_late(
        zm, answered, peer, monkeypatch, late_reply, own_reply, nth, keep, outcome):
    since = len(peer.frames)
    if late_reply:
        peer.knob("later", count=1)
        assert run(answered, R16) == TIMED_OUT
    if not own_reply:
        peer.knob("silence", count=1)
    clock = SteppedClock()
    monkeypatch.setattr(zm, "time", clock)
    answered.handle = ReturnsLate(answered.handle, clock, nth, keep=keep)
    assert run(answered, R17) == (expected(peer.model, R17) if outcome == "own" else outcome)
    assert run(answered, PD0) == expected(peer.model, PD0)
    assert asked(peer, since) == [R16] * late_reply + [R17, PD0]


# A lost reply stays owed however long ago the driver gave up on it: only a
# reply shows it answered or lost. The next read of another index of the
# port is settled first, whichever way either clock has moved since.
@pytest.mark.parametrize("monotonic_step, wall_step", [
    (0, 3600),
    (0, -3600),
    ("ten-waits", 0),
    ("an-hour", -3600),
], ids=["wall-ahead", "wall-back", "ten-waits", "an-hour-wall-back"])
@pytest.mark.parametrize("numbering", ["one-cid"], indirect=True)
def test_an_owed_reply_stays_owed_however_long_ago_it_was_given_up(
        zm, answered, peer, numbering, monkeypatch, monotonic_step, wall_step):
    clock = SteppedClock()
    monkeypatch.setattr(zm, "time", clock)
    peer.knob("silence", count=1)
    assert run(answered, R16) == TIMED_OUT
    wait = answered._timeout * answered._recvRetries
    clock.monotonic_step = {0: 0, "ten-waits": 10 * wait + 0.5, "an-hour": 3600}[monotonic_step]
    clock.wall_step = wall_step
    since = len(peer.frames)
    assert run(answered, R17) == expected(peer.model, R17)
    assert asked(peer, since) == [SETTLE, R17]


# A success that lacks what the request reads, on every way a reply is read.
@pytest.mark.parametrize("reply, call, what", [
    ({"code": 200}, lambda m: m.read(0, 16), 'no "data"'),
    ({"code": 200, "data": {}}, lambda m: m.read(0, 16), '"data" has no "value"'),
    ({"data": {"value": "00"}}, lambda m: m.read(0, 16), 'no "code"'),
    ({"code": 200}, lambda m: m._getTree(None, None), 'no "data"'),
    ({"code": 200, "data": {"Value": "AL1350"}}, lambda m: m.getMasterInfo(), '"data" has no "value"'),
], ids=["no-data", "no-value", "no-code", "data-of-the-tree", "identification"])
def test_a_reply_without_what_the_request_reads_is_refused_by_name(K, answered, peer, reply, call, what):
    peer.model.fault(reply=reply)
    with pytest.raises(K.DriverException) as info:
        call(answered)
    assert type(info.value) is K.DriverException
    assert info.value.args == ("Invalid reply from %s: %s" % (answered.address, what),)
