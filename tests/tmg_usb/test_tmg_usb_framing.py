"""Cutting TMG frames from the serial line, on a scripted line whose reads
are counted: frames split over reads, several in one read, events and stream
telegrams routed, the failures and what stays held after each; writing a
telegram; the stream buffer."""
import time

import pytest
import serial

from tarvix.base import Kolbrand

from peers.recording_front import Front
from peers.tmg_master import event_telegram, telegram

REPLY = telegram(0x09, 0, b"\x02\xab\xcd")                      # 8 bytes
REPLY2 = telegram(0x08, 1)                                     # 5 bytes
EVENT = event_telegram(2, 0x1800, mode=0xC0, source=1)         # 12 bytes
STREAM = telegram(0x20, 1, b"\x00\x03\x12\x34\x08")            # 10 bytes
INFO = telegram(0x67, 0, b"301\0\0\0\x00\x01\x02\x03\x04112\0")  # 20 bytes


@pytest.mark.parametrize("chunks, reads, frame, rest", [
    # one whole reply: one read of everything waiting
    ([REPLY], [8], REPLY, b""),
    # 20 bytes arriving as 3 then 17: the second read asks for exactly 17
    ([INFO[:3], INFO[3:]], [3, 17], INFO, b""),
    # a reply, an event and a reply in one read: the rest stays held
    ([REPLY + EVENT + REPLY2], [25], REPLY, EVENT + REPLY2),
    # a reply and the start of the next frame
    ([REPLY + REPLY2[:2]], [10], REPLY, REPLY2[:2]),
], ids=["whole", "split", "three-in-one", "partial-next"])
def test_a_frame_is_cut_by_its_length_byte(fake_line, chunks, reads, frame, rest):
    master, handle = fake_line(*chunks)
    assert master._recvTMG(None) == frame
    assert handle.reads == reads
    assert master.nextdata == rest


def test_held_frames_are_cut_without_reading_the_line(fake_line):
    master, handle = fake_line(REPLY + EVENT + REPLY2)
    assert master._recvTMG(None) == REPLY
    assert master._recvTMG(None) == REPLY2
    # the second call cut the event and the reply from what was held
    assert handle.reads == [25]
    assert master.nextdata == b""
    assert list(master.eventOrder) == [2]
    assert master.events[2][0][0] == 0x1800


def test_an_event_before_the_reply_goes_to_the_decoder(fake_line):
    master, handle = fake_line(EVENT, REPLY)
    assert master._recvTMG(None) == REPLY
    assert list(master.eventOrder) == [2]
    assert master.events[2][0][0] == 0x1800


@pytest.mark.parametrize("timer, readStream, returned, queued", [
    (None, False, REPLY, 0),        # no stream runs: dropped
    ("timer", False, REPLY, 1),     # a stream runs: queued
    (None, True, STREAM, 0),        # the stream reader asks for it: returned
])
def test_a_stream_telegram_is_dropped_queued_or_returned(fake_line, timer, readStream, returned, queued):
    master, handle = fake_line(STREAM, REPLY)
    master._pdTimer = timer
    assert master._recvTMG(None, readStream) == returned
    assert master._pdStreamBuffer.qsize() == queued


def test_statistics_get_one_sample_per_read_that_brought_bytes(fake_line, stat):
    master, handle = fake_line(INFO[:3], b"", INFO[3:])
    assert master._recvTMG(stat) == INFO
    assert len(stat.receiveDuration.samples) == 2
    assert stat.receiveRepeats.samples == [0, 1]


def test_a_silent_line_times_out_after_the_retries_without_statistics(fake_line, stat):
    master, handle = fake_line(retries=3)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        master._recvTMG(stat)
    assert handle.reads == [1, 1, 1]
    assert stat.receiveDuration.samples == []
    assert master.nextdata == b""


def test_a_truncated_frame_fails_and_its_bytes_are_dropped(fake_line):
    master, handle = fake_line(INFO[:7], retries=2)
    with pytest.raises(Kolbrand.DriverException) as failure:
        master._recvTMG(None)
    assert str(failure.value) == "TMG-USB /dev/ttyFAKE0: not enough data received (7/20)"
    assert master.nextdata == b""


@pytest.mark.parametrize("head", [b"\x02\x00", b"\x00\x05", b"\x03\x00\x02"])
def test_a_length_byte_below_a_head_drops_everything_held(fake_line, head):
    master, handle = fake_line(head + REPLY)
    with pytest.raises(Kolbrand.DriverException) as failure:
        master._recvTMG(None)
    frame = head[:head[0]]
    assert str(failure.value) == "Received data too short: " + frame.hex(".")
    assert master.nextdata == b""
    # the next exchange starts on a settled line and gets its own reply
    handle.answers.append(REPLY2)
    master._sendTMGdata(bytes.fromhex("0500020300"))
    assert master._recvTMG(None) == REPLY2


def test_a_reply_followed_by_a_master_info_reply_is_not_trusted(fake_line):
    master, handle = fake_line(REPLY + INFO)
    with pytest.raises(Kolbrand.DriverException) as failure:
        master._recvTMG(None)
    assert str(failure.value) == "Receive failed: next = %s" % (INFO,)
    assert master._recvTMG(None) == INFO


def test_a_flowing_stream_cannot_keep_a_receive_waiting(fake_line):
    class Streaming:
        """A line that always has another stream telegram."""
        reads = 0

        @property
        def in_waiting(self):
            return len(STREAM)

        def read(self, count):
            self.reads += 1
            return STREAM[:count]

    master, _ = fake_line(retries=2, timeout=0.05)
    master.handle = Streaming()
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        master._recvTMG(None)
    assert master.handle.reads > 2


@pytest.mark.parametrize("data", ["0500026700", "0500026700".lower(), bytes.fromhex("0500026700")])
def test_a_telegram_is_written_in_one_piece(fake_line, data):
    master, handle = fake_line()
    master._sendTMGdata(data)
    assert handle.written == [bytes.fromhex("0500026700")]
    assert master.hasConnectionError() is False


def test_a_failed_write_sets_the_connection_error_flag(fake_line):
    master, handle = fake_line()
    handle.writeError = serial.SerialException("gone")
    with pytest.raises(serial.SerialException):
        master._sendTMGdata("0500026700")
    assert master.hasConnectionError() is True
    handle.writeError = None
    master._sendTMGdata("0500026700")
    assert master.hasConnectionError() is False


def test_before_a_write_stale_replies_are_dropped_and_events_kept(fake_line):
    master, handle = fake_line(REPLY + EVENT)
    master._sendTMGdata("0500026700")
    assert handle.written == [bytes.fromhex("0500026700")]
    assert master.nextdata == b""
    assert list(master.eventOrder) == [2]
    handle.chunks.append(INFO)
    assert master._recvTMG(None) == INFO


def test_after_a_time_out_the_next_write_waits_for_the_late_reply_and_drops_it(fake_line):
    master, handle = fake_line(retries=2)
    with pytest.raises(serial.SerialTimeoutException):
        master._recvTMG(None)
    handle.chunks.extend([REPLY, b""])   # the late reply, then quiet
    handle.answers.append(REPLY2)
    master._sendTMGdata("0500020300")
    assert master._recvTMG(None) == REPLY2


# A flood of event telegrams waiting when the line is settled after a failed
# receive: far more than can be routed within the receive's wait.
FLOOD = 1_000_000


@pytest.fixture
def recording_front(monkeypatch):
    obj = Front()
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


def test_a_flood_during_the_settle_is_routed_within_its_bound_and_the_rest_dropped(fake_line, recording_front):
    front = recording_front
    timeout, retries = 0.05, 2
    master, handle = fake_line(retries=retries, timeout=timeout)
    with pytest.raises(serial.SerialTimeoutException):
        master._recvTMG(None)
    handle.chunks.extend([EVENT * FLOOD, b""])   # the flood, then quiet
    handle.answers.append(REPLY2)
    asked = time.monotonic()
    reply = master._sendTMG("0500020301", None)
    # The settle and the receive each keep to the receive's wait; a loaded
    # machine may add a margin, nothing like the time routing it all takes
    # (several seconds).
    assert time.monotonic() - asked < 2 * retries * timeout + 2.0
    assert reply == REPLY2
    warnings = [line for line in front._logger.texts("warning") if "telegrams dropped" in line]
    assert len(warnings) == 1
    dropped = int(warnings[0].split(": ")[1].split()[0])
    routed = sum(1 for text in front._logger.texts("debugSendRecv") if text.endswith("recv %r" % EVENT))
    assert 0 < dropped <= FLOOD and routed + dropped == FLOOD
    # The driver goes on.
    handle.answers.append(REPLY)
    assert master._sendTMG("0500020200", None) == REPLY


def test_has_data_reports_a_queued_stream_telegram_first(fake_line):
    master, handle = fake_line(b"12345")
    master._pdStreamBuffer.put(STREAM[:9])
    assert master._hasData() == (9, STREAM[:9])
    master.nextdata = b"abc"
    assert master._hasData() == (8, None)


def test_the_stream_stop_is_written_without_reading(fake_line):
    master, handle = fake_line()
    master._pdPort = 1
    master.streamProcessDataStopCmd()
    assert handle.written == [bytes.fromhex("0500021F01")]
    assert handle.reads == []


def test_clearing_the_stream_buffer_replaces_the_queue(fake_line):
    master, handle = fake_line()
    old = master.getStreamBuffer()
    old.put(b"x")
    master.clearStreamBuffer()
    assert master.getStreamBuffer() is not old and master.getStreamBuffer().empty()
