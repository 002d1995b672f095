"""Streams of TMG-IP masters on the shared socket: each master keeps its own
samples, a stream's start and its stop's last pass hold the socket, and a
stop confirmation that another master's receive read reaches its master."""
import importlib
import queue
import socket
import threading
import time

import pytest

from tarvix.standin import Velumet

from peers.races import SAMPLE_DECODER, DecoderAction, errorOf, refusedUnderLock
from peers.tmg_master import telegram
from peers.tmg_udp import UdpSender


zm = importlib.import_module("tarvix.base._Zentrope")

STREAM_START = 0x1E


def stream_samples(peer, count):
    peer.model.streamSamples(count)
    peer.sendUnasked(*peer.model.drain())


def test_two_masters_streaming_at_once_keep_their_own_samples(ipMasters, connect):
    a, b = ipMasters(2)
    a.model.ports[1].device.pdIn[:] = b"\xaa\xaa\xaa"
    b.model.ports[1].device.pdIn[:] = b"\xbb\xbb\xbb"
    masterA, masterB = connect(a), connect(b)
    masterA.streamProcessDataStart(1, sampleTimeMs=100)
    masterB.streamProcessDataStart(1, sampleTimeMs=100)
    for _ in range(4):
        stream_samples(a, 1)
        stream_samples(b, 1)
    tableA = masterA.streamProcessDataStop(maxNumber=4)
    tableB = masterB.streamProcessDataStop(maxNumber=4)
    assert [row[1] for row in tableA.rows] == [bytearray(b"\xaa\xaa\xaa")] * 4
    assert [row[1] for row in tableB.rows] == [bytearray(b"\xbb\xbb\xbb")] * 4
    assert masterA.baseDrv._eventCheckDisabled == 0


def test_busy_second_master_during_a_stream_start(ipMasters, connect):
    a, b = ipMasters(2)
    masterA, masterB = connect(a), connect(b)
    stop = threading.Event()
    values, errors = [], []

    def busy():
        while not stop.is_set():
            try:
                values.append(masterB.read(1, 16))
            except Exception as exc:  # reported below
                errors.append(exc)
                return

    worker = threading.Thread(target=busy)
    worker.start()
    try:
        for _ in range(5):
            masterA.streamProcessDataStart(1, sampleTimeMs=100)
            masterA.streamProcessDataStop()
    finally:
        stop.set()
        worker.join(30)
    assert errors == [], errors
    assert values and set(values) == {b"Tarvix Devices"}
    starts = [r for r in a.requests if r[3] == STREAM_START and len(r) == 9]
    assert len(starts) == 5


def test_stop_confirmation_read_by_another_masters_receive_reaches_its_master(ipMasters, connect, readable):
    a, b = ipMasters(2)
    masterA, masterB = connect(a), connect(b)
    masterB._pdPort = 1
    masterB.clearStreamBuffer()
    # B's last sample and its stop confirmation arrive while A is asked.
    b.sendUnasked(telegram(0x20, 1, b"\x12\x34\x56\x08"), telegram(STREAM_START, 1))
    readable(masterA.baseDrv._udp)
    assert masterA.read(1, 16) == b"Tarvix Devices"
    assert masterB.getStreamBuffer().qsize() == 1
    stops = [r for r in b.requests if r[3] == STREAM_START]
    assert masterB._commThreadLock.acquire(timeout=5)
    try:
        count, sample = masterB._hasData()
        assert masterB.parseStreamProcessDataCmd(sample, True) == bytearray(b"\x12\x34\x56")
        count, confirmation = masterB._hasData()
        # The last pass ends here, without waiting for a confirmation on the socket.
        assert masterB.parseStreamProcessDataCmd(confirmation, True) is None
    finally:
        masterB._commThreadLock.release()
    assert [r for r in b.requests if r[3] == STREAM_START] == stops


# The socket time-out of the tests' base driver, and what a loaded machine may
# add to a bound before a test calls it broken.
TIMEOUT = 0.2
MARGIN = 2.0
# A tick reads for 0.5 s at most; another master's exchange then takes every
# send try with every receive try at most.
TICK = 0.5
EXCHANGE = 4 * 2 * TIMEOUT
# A tick of a stream with a sample time of 100 ms (timer period 0.2 s) takes
# at most 16 samples, the final read of its stop at most 16 ticks' worth.
PERIOD = 0.2
TICK_SAMPLES = 16
FLOOD_SECONDS = 3.0
# A master's stream queue holds at most this many telegrams; the rest of a
# flood is dropped.
STREAM_QUEUE_BOUND = 1024


class PeakQueue(queue.Queue):
    """A stream queue that keeps the most it ever held."""

    def __init__(self):
        super().__init__()
        self.peak = 0

    def put(self, item, block=True, timeout=None):
        super().put(item, block, timeout)
        self.peak = max(self.peak, self.qsize())


@pytest.mark.parametrize("source", ["other-port", "master-port"])
def test_a_stream_flood_leaves_the_socket_to_other_masters(ipMasters, connect, net, front, source):
    a, b = ipMasters(2)
    masterA, masterB = connect(a), connect(b)
    masterA.streamProcessDataStart(1, sampleTimeMs=100)
    streamed = PeakQueue()
    masterA.baseDrv._pdStreamBuffer[a.ip] = streamed
    logged = front._logger
    sample = telegram(0x20, 1, b"\x12\x34\x56\x08")
    if source == "other-port":
        flood = UdpSender(sample, net.host, source=(a.ip, 1998), netns=net.netnsMasters)
    else:
        flood = UdpSender(sample, net.host, master=a)
    answers = []
    with flood:
        assert flood.seconds > FLOOD_SECONDS + TICK + EXCHANGE + MARGIN
        start = time.monotonic()
        while time.monotonic() - start < FLOOD_SECONDS:
            asked = time.monotonic()
            try:
                answers.append(masterB.read(1, 16))
            except socket.timeout:
                # Replies can be lost in a flood; the wait is what is bounded.
                answers.append(None)
            assert time.monotonic() - asked < TICK + EXCHANGE + MARGIN
        flooded = time.monotonic() - start
    assert b"Tarvix Devices" in answers
    debug = logged.texts("debug")
    if source == "other-port":
        # Nothing from a port other than the masters' reaches the queue...
        assert streamed.peak == 0
        # ... though the flood was heard (else that would say nothing).
        assert any("not the masters' port, dropped" in line for line in debug)
    else:
        # Not one telegram beyond the queue's bound...
        assert streamed.peak <= STREAM_QUEUE_BOUND
        # ... though the flood filled the queue to it (else that would say
        # nothing).
        assert streamed.peak == STREAM_QUEUE_BOUND
        assert any("stream queue full, telegram dropped" in line for line in debug)
    # The driver goes on. (This request also clears what the flood left on
    # the socket, which a stop confirmation would not find room behind.)
    assert masterB.read(1, 16) == b"Tarvix Devices"
    table = masterA.streamProcessDataStop()
    if source == "other-port":
        assert len(table.rows) == 0
    else:
        # Ticks and the final read keep their bounds (the final read drops
        # the rest on its way to the stop's confirmation). Twice that is far
        # from all of it.
        assert len(table.rows) <= 2 * (flooded / PERIOD + 16) * TICK_SAMPLES
    masterA.streamProcessDataStart(1, sampleTimeMs=100)
    stream_samples(a, 2)
    assert len(masterA.streamProcessDataStop(maxNumber=2).rows) == 2


# --- the stream's own sample decoder asking for lifecycle steps --------------------------


def test_a_decoder_that_stops_its_stream_ends_it_after_that_sample(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    front = Velumet()
    decoder = DecoderAction(front, 2, master.streamProcessDataStop)
    master.streamProcessDataStart(1, sampleTimeMs=100, iodd=front)
    timer = master._pdTimer
    # Four samples in one tick's read: the second one stops the stream.
    stream_samples(peer, 4)
    assert decoder.ran.wait(10), "the stream decoded no second sample"
    timer.join(10)

    assert not timer.is_alive() and decoder.outcome.error is None
    table = decoder.outcome.value
    assert decoder.decoded == 2 and [row[1:] for row in table.rows] == [[0x1234, True]] * 2
    assert master.isStreamingActive() is None and master.baseDrv._eventCheckDisabled == 0
    # The stop's confirmation was taken with the samples after the second:
    # the link answers the next request.
    assert master.read(1, 16) == b"Tarvix Devices"


def test_a_decoder_that_closes_the_base_driver_on_an_alarm_value_is_refused_naming_the_call(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    drv = master.baseDrv
    front = Velumet()
    decoder = DecoderAction(front, 1, drv.close)
    master.streamProcessDataStart(1, sampleTimeMs=100, iodd=front)
    stream_samples(peer, 1)
    assert decoder.ran.wait(10), "the stream decoded no sample"
    for _ in range(3):
        stream_samples(peer, 1)
    table = master.streamProcessDataStop(maxNumber=4)

    assert errorOf(decoder.outcome) == refusedUnderLock(type(drv).close, SAMPLE_DECODER)
    assert table.count == 4 and drv.isValid() and master.connected()
