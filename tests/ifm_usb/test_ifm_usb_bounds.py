"""How long one request may hold the line and the master's lock, whatever the
master sends or fails to take: its wait, plus, for a frame begun within it, a
fifth of the wait and the line time of that one reply (what a dropped reply
took never stretches the wait); a master that keeps sending replies for
other requests is read past only so far; a master that stops reading the
line fails the write with the time-out, and the next request after it is
read again gets its own value.

Where a request is measured against the clock, the clock is the test's own,
on a scripted line (ifm_usb_scripted_line.py); the one real-time bound here is a
generous one."""
import json
import threading

import pytest
import serial

from ifm_usb_doubles import StallsMidFrame, expected
from peers.ifm_usb import frame
from peers.pty_front import WAIT

PRODUCT = "deviceinfo/productcode/getdata"
LINE_BYTES_PER_SECOND = 115200 / 10


def request(cid=-1):
    return '{"code":"request","cid":%d,"adr":"%s"}' % (cid, PRODUCT)


def reply(cid, value="AL1350"):
    return frame(json.dumps({"cid": cid, "adr": PRODUCT, "data": {"value": value}, "code": 200}).encode())


def wait_of(master):
    return master._timeout * master._recvRetries


def timed(scripted, call):
    """What `call()` gave ("timed out" for the time-out) and the time it took
    on the scripted line's clock."""
    start = scripted.clock.now
    try:
        return call(), scripted.clock.now - start
    except serial.SerialTimeoutException:
        return "timed out", scripted.clock.now - start


def allowance(wait, line_bytes):
    """What a request may take: its wait, and for a frame begun within it a
    fifth of the wait and the line time of `line_bytes` more (and the
    driver's pause of a ten-thousandth of a second after the write)."""
    return wait + wait / 5 + line_bytes / LINE_BYTES_PER_SECOND + 0.001


# cid 0 is no request's of the driver: replies for other requests.
STRAY = reply(0, "stray")
BIG = reply(7, "AB" * 8000)  # about 16 KB: 1.4 s at line speed
BIG_STRAY = reply(0, "AB" * 8000)


def in_pieces(data, size=1152):
    return [data[at:at + size] for at in range(0, len(data), size)]


# What the master sends instead of the reply, in chunks at a period, the
# outcome of a request with the "cid" 7, and the bytes whose line time the
# request may take beyond its wait: all that came, or one reply's.
@pytest.mark.parametrize("chunks, period, outcome, line_bytes", [
    # A reply for another request every 0.18 s, for longer than the wait.
    ([STRAY] * 12, 0.18, "timed out", None),
    # A header announcing a megabyte, then one byte every 0.18 s.
    ([frame(b"", length=1 << 20)] + [b"x"] * 20, 0.18, "timed out", None),
    # A real reply of 16 KB, at twice the line's speed: longer than the wait.
    (in_pieces(BIG), 0.05, BIG[12:], None),
    # Replies of 16 KB for other requests at line speed: the one begun
    # within the wait is read to its end, and dropped with its line time.
    (in_pieces(BIG_STRAY * 3), 0.1, "timed out", len(BIG_STRAY)),
], ids=["replies-for-others", "announced-length", "large-reply", "large-replies-for-others"])
def test_a_request_takes_its_wait_and_the_line_time_of_what_came(master, scripted, chunks, period, outcome,
                                                                 line_bytes):
    scripted(lambda number, text: [(at * period, chunk) for at, chunk in enumerate(chunks)])
    result, elapsed = timed(scripted, lambda: master._sendRcv(master.address, request(7), None))
    assert result == outcome
    assert elapsed <= allowance(wait_of(master), len(b"".join(chunks)) if line_bytes is None else line_bytes)


def test_a_header_begun_at_the_deadline_and_never_finished_ends_the_request_at_about_its_wait(K, master, scripted):
    # One read time-out is the whole wait here: a read that ran a whole read
    # time-out past the deadline would take the request to twice its wait.
    wait = 1.5
    master.refreshOptions({"timeout": wait, "receiveRetries": 1})
    line = scripted(lambda number, text: [(0.9 * wait, reply(7)[:6])])
    line.timeout = wait  # the port's own read time-out, as a connect opens it
    start = scripted.clock.now
    with pytest.raises(K.DriverException, match="^Invalid header received: 01.01.31.30.30.30$"):
        master._sendRcv(master.address, request(7), None)
    assert scripted.clock.now - start <= allowance(wait, 6)


class CountingPort:
    """The master's port, counting the bytes its reads brought."""

    def __init__(self, port):
        self.port = port
        self.taken = 0

    def __getattr__(self, name):
        return getattr(self.port, name)

    def read(self, count):
        data = self.port.read(count)
        self.taken += len(data)
        return data


def test_a_master_that_floods_replies_for_other_requests_is_read_past_only_so_far(master, peer):
    # Faster than their line time, a flood of replies would push the deadline
    # on for as long as it lasts.
    port = master.handle = CountingPort(master.handle)
    peer.knob("raw", count=1, data=STRAY * 100 + reply(7))
    with pytest.raises(serial.SerialTimeoutException):
        master._sendRcv(master.address, request(7), None)
    assert port.taken < 20 * len(STRAY)


def test_a_write_that_times_out_with_part_of_its_frame_on_the_line_leaves_none_of_it(valued, peer):
    # The line stops taking bytes a few kilobytes into the frame of a large
    # request: that part is queued when its write times out. Were it left
    # there, the master would read the next request as the rest of it.
    valued.handle = StallsMidFrame(valued.handle)
    large = '{"code":"request","cid":-1,"adr":"%s"}' % ("x" * 32768)
    with pytest.raises(serial.SerialTimeoutException, match="^Write timeout$"):
        valued._sendRcv(valued.address, large, None)
    assert valued.read(0, 17) == expected(peer.model, ("param", 0, 17))
    assert all(len(raw) < 1024 for raw in peer.frames)


def test_a_master_that_stops_reading_fails_the_write_within_its_wait(K, valued, peer):
    peer.stall()
    peer.fill(valued.handle)
    outcome = []
    done = threading.Event()

    def read():
        try:
            valued.read(0, 16)
            outcome.append(None)
        except Exception as error:  # noqa: BLE001 - the outcome is checked below
            outcome.append(error)
        done.set()

    worker = threading.Thread(target=read)
    worker.start()
    try:
        # The write fails by its own time-out, long before this bound: a
        # write without one would end only once the master reads again.
        ended = done.wait(WAIT)
    finally:
        peer.resume()  # a write that still blocks goes on now
        worker.join(WAIT)
    assert ended
    assert type(outcome[0]) is serial.SerialTimeoutException
    assert valued.hasConnectionError() is True
    # The lock is free and the master reads again.
    assert valued.read(0, 17) == expected(peer.model, ("param", 0, 17))
    assert valued.hasConnectionError() is False
