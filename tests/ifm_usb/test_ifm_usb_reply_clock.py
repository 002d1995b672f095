"""The time a request gives its reply, on a scripted line and the test's own
clock, so each bound is met exactly: its wait, and for a frame begun within
it, a fifth of the wait and the line time of that frame's own bytes more.
What a dropped reply took never stretches it, nor do bytes that waited before
the write; a settling read's time comes out of a wait of its own, not the
request's. A host that runs the reading thread late costs no reply that was
on the line, and the request waits no longer for it."""
import json

import pytest
import serial

from ifm_usb_scripted_line import reply

PORT1 = "/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic"
PRODUCT = "deviceinfo/productcode/getdata"
TIMED_OUT = "timed out"


def request(cid, adr=PRODUCT, index=None):
    data = "" if index is None else ',"data":{"index":%d,"subindex":0}' % index
    return '{"code":"request","cid":%d,"adr":"%s"%s}' % (cid, adr, data)


def answer_of(master, text):
    try:
        return master._sendRcv(master.address, text, None)
    except serial.SerialTimeoutException:
        return TIMED_OUT


def wait_of(master):
    return master._timeout * master._recvRetries


# The request in hand has the "cid" 7; an earlier one with the "cid" 5 got no
# reply and is owed one. 16 KB replies take 1.4 s of line time.
OWED, ASKED = request(5), request(7)
OWN = reply(ASKED, "own")
LARGE_LATE = reply(OWED, "AB" * 8000)
LARGE_FOR_ANOTHER = reply(request(0), "AB" * 8000)

# Where a large reply that the request drops comes: what waits on the line
# before the write and what comes after it, each as (seconds, bytes).
DROPPED = {
    "late-reply-in-the-wait": ([], [(0.02, LARGE_LATE)]),
    "reply-for-another-request-in-the-wait": ([], [(0.02, LARGE_FOR_ANOTHER)]),
    "late-reply-waiting-before-the-write": ([(0, LARGE_LATE)], []),
    "late-reply-begun-before-the-write": ([(0, LARGE_LATE[:1000]), (0.02, LARGE_LATE[1000:])], []),
}


# The request's own reply comes in pieces: its header at 0.75 of the wait,
# part of its payload at 1.1 of the wait (within what a frame begun in the
# wait may take), and the rest either soon after or 0.1 s past what that
# frame may take: the wait, a fifth of it, and its own bytes' line time.
@pytest.mark.parametrize("rest_at, outcome", [
    (lambda wait: 1.15 * wait, OWN[12:]),
    (lambda wait: 1.2 * wait + 0.1, TIMED_OUT),
], ids=["own-reply-within-its-allowance", "own-reply-past-its-allowance"])
@pytest.mark.parametrize("where", list(DROPPED))
def test_a_dropped_reply_takes_its_line_time_with_it(master, scripted, where, rest_at, outcome):
    wait = wait_of(master)
    before, within = DROPPED[where]
    own = [(0.75 * wait, OWN[:12]), (1.1 * wait, OWN[12:30]), (rest_at(wait), OWN[30:])]
    line = scripted(lambda number, text: [] if number == 1 else within + own)
    assert answer_of(master, OWED) == TIMED_OUT
    for after, data in before:
        line.arrive(data, after)
    assert answer_of(master, ASKED) == outcome


def test_a_settling_read_takes_none_of_the_requests_own_wait(master, scripted):
    # One "cid" for every request, so the read of another index of the port
    # after a lost read waits for a settling read; the master takes 0.6 of
    # the wait for each reply.
    wait = wait_of(master)

    def answers(number, text):
        if number == 1:
            return []
        index = json.loads(text).get("data", {}).get("index")
        return [(0.6 * wait, reply(text, "index %s" % index))]

    line = scripted(answers)
    assert answer_of(master, request(5, PORT1, 16)) == TIMED_OUT
    asked = request(5, PORT1, 17)
    assert answer_of(master, asked) == reply(asked, "index 17")[12:]
    assert [b"deviceinfo/" in sent for sent in line.writes] == [False, True, False]


# A host that runs the reading thread late: the read named (the n-th after
# the request's write, looks without a wait included) returns a second late,
# long past the wait. What was on the line by then is read, and nothing is
# waited for after it.
@pytest.mark.parametrize("script, late_read, outcome", [
    ([], 1, TIMED_OUT),
    # The read that found nothing in its time returns late.
    ([(0.3, OWN)], 1, OWN[12:]),
    # So does the last header read the receive retries allow (the third
    # read: the first one's look comes between them); the reply reached the
    # line while its thread was away.
    ([(0.5, OWN)], 3, OWN[12:]),
    # The read of a late reply's header, or of its payload, returns late.
    ([(0.1, LARGE_LATE), (0.3, OWN)], 1, OWN[12:]),
    ([(0.1, LARGE_LATE), (0.3, OWN)], 2, OWN[12:]),
    # A payload read finds nothing in its time and returns late; the rest of
    # the reply came meanwhile, within what the begun frame may take (the
    # wait and a fifth of it).
    ([(0, OWN[:30]), (0.45, OWN[30:])], 3, OWN[12:]),
    # Its own reply comes only after the thread has looked: no wait for it.
    ([(0.1, LARGE_LATE), (1.5, OWN)], 2, TIMED_OUT),
], ids=["silent", "own-reply", "own-reply-while-the-last-header-read-was-away", "late-reply-header-then-own",
        "late-reply-payload-then-own", "rest-of-own-reply-while-an-empty-payload-read-was-away",
        "own-reply-after-the-look"])
def test_a_request_whose_thread_runs_late_reads_what_came_and_waits_no_longer(master, scripted, script, late_read,
                                                                              outcome):
    line = scripted(lambda number, text: [] if number == 1 else script)
    assert answer_of(master, OWED) == TIMED_OUT
    line.lateReads[(2, late_read)] = 1.0
    assert answer_of(master, ASKED) == outcome
    assert scripted.clock.now == line.returned[(2, late_read)]


# A late reply of the owed read is on its way when the next request is about
# to go out: its first part waits, and the rest comes over two reads, the
# second part past the first read's time-out. The late reply is read whole
# and dropped before the write, so the request's own reply, which the master
# sends after it, is all that follows. (A wait of five read time-outs leaves
# room for the settle before it.)
def test_a_late_reply_whose_rest_comes_over_two_reads_is_read_whole_before_the_write(master, scripted):
    master.refreshOptions({"receiveRetries": 5})
    read_timeout = master.handle.timeout
    line = scripted(lambda number, text: [] if number == 1 else [(0.75 * read_timeout, OWN)])
    assert answer_of(master, OWED) == TIMED_OUT
    for after, data in [(0, LARGE_LATE[:1000]), (0.1 * read_timeout, LARGE_LATE[1000:9000]),
                        (1.5 * read_timeout, LARGE_LATE[9000:])]:
        line.arrive(data, after)
    assert answer_of(master, ASKED) == OWN[12:]
