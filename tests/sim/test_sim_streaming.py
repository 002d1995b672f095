"""Process-data streaming of a simulated master: its limits, the start and
stop commands with the generator timer and its queue, and whole streams run
through the generic stream in both ways."""
import csv
import queue
import threading

import pytest

from peers.races import SAMPLE_DECODER, DecoderAction, LateStreamTick, errorOf, refusedUnderLock


def named(prefix):
    return [t.name for t in threading.enumerate() if t.name.startswith(prefix)]


@pytest.fixture
def stopped_after(connected):
    """The connected master; a generator a test leaves running is stopped."""
    yield connected
    if connected._pdStreamTimer is not None:
        connected.core.streamProcessDataStopCmd()


def test_streaming_spec(connected):
    assert connected.getStreamingSpec() == (1, 10, 2550, 0.5)


@pytest.mark.parametrize(
    "sampleTimeMs, timedSampling, answer, interval",
    [
        (100, None, (0, 100), 0.1),
        (15.7, None, (0, 15), 0.015),
        (2550, False, (0, 2550), 2.55),
        (5, None, (-1, 5.0), None),
        (3000, None, (-1, 3000.0), None),
        (100, True, (-1, 100.0), None),
        (0, None, (1, 0), None),
        (-3, True, (1, 0), None),
    ],
)
def test_start_command_answers_and_starts_a_generator_only_for_hardware_mode(stopped_after, sampleTimeMs,
                                                                              timedSampling, answer, interval):
    master = stopped_after
    assert master.streamProcessDataStartCmd(1, sampleTimeMs, timedSampling) == answer
    if interval is None:
        assert master._pdStreamTimer is None and named("StreamPD") == []
    else:
        assert master._pdStreamTimer.interval == interval and master._pdPort == 1
        assert named("StreamPD") == ["StreamPD (Sim: sim port 1)"]


@pytest.mark.parametrize(
    "sampleTimeMs, timedSampling, message",
    [
        (5, False, "Too low sample time (min. is 10 ms, hw=True): sim"),
        (3000, False, "Too high sample time (max. is 2550 ms, hw=True): sim"),
        (0.3, None, "Too low sample time (min. is 10 ms, hw=True): sim"),
        (0.3, True, "Too low sample time (min. is 0.5 ms, hw=False): sim"),
    ],
)
def test_start_command_refuses_sample_times_outside_the_limits(zm, connected, sampleTimeMs, timedSampling, message):
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        connected.streamProcessDataStartCmd(1, sampleTimeMs, timedSampling)
    assert str(info.value) == message
    assert connected._pdStreamTimer is None


def test_second_start_while_generating_is_answered_with_code_2(stopped_after):
    master = stopped_after
    master.streamProcessDataStartCmd(1, 1000)
    timer, data = master._pdStreamTimer, master._pdStreamData
    assert master.streamProcessDataStartCmd(2, 1000) == (2, 0)
    assert (master._pdStreamTimer, master._pdStreamData, master._pdPort) == (timer, data, 1)


def test_stop_command_queues_the_end_mark_and_the_samples_come_out_in_order(connected):
    connected.streamProcessDataStartCmd(1, 2550)
    connected._pdStreamData.put(b"\x01")
    connected._pdStreamData.put(b"\x02")
    connected.streamProcessDataStopCmd()
    assert connected._pdStreamTimer is None and connected._pdPort is None
    assert connected._hasData() == (True, None)
    taken = [connected.parseStreamProcessDataCmd(None, finish) for finish in (False, True, True)]
    assert taken == [b"\x01", b"\x02", None]
    assert connected._hasData() == (False, None)
    with pytest.raises(queue.Empty):
        connected.parseStreamProcessDataCmd(None, True)
    connected.streamProcessDataStopCmd()  # without a generator: nothing
    assert connected._hasData() == (False, None)


def test_master_that_never_streamed_has_no_data(connected):
    assert connected._hasData() == (False, None)


def test_generator_tick_reads_the_streamed_port(connected, device):
    device.setReadProcessData([b"\x00\x07", b"\x00\x08"])
    connected.streamProcessDataStartCmd(1, 2550)
    try:
        connected._pdGenStreamTimerCallback()
        connected._pdGenStreamTimerCallback()
    finally:
        connected.streamProcessDataStopCmd()
    samples = [connected.parseStreamProcessDataCmd(None, True) for _ in range(3)]
    assert samples == [b"\x00\x07", b"\x00\x08", None]


def test_failing_generator_logs_once_and_the_stream_still_stops(connected, device, front, log_lines, wait_for):
    def broken(ports, stat, noLock=False):
        raise RuntimeError("device gone")

    front._logger._logLevel = 3
    connected.streamProcessDataStart(1, None, 10)
    connected.readProcessData = broken
    assert wait_for(lambda: named("StreamPD") == [])
    table = connected.streamProcessDataStop()
    errors = [text for head, text in log_lines if head == "ERROR"]
    assert errors == ["PD stream generator stopped: sim port 1: device gone"]
    assert table.count == len(table.rows) and connected._pdTimer is None
    assert named("Stream") == []


# --- whole streams through the generic stream ------------------------------------------


def file_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f, dialect="excel-tab"))


def test_hardware_stream_of_a_simulated_port(connected, device, tmp_path, wait_for):
    device.setReadProcessData([bytes([0, k]) for k in range(1, 6)])
    path = tmp_path / "hw.tsv"
    connected.streamProcessDataStart(1, str(path), 10, format="%H:%M:%S.%f")
    assert sorted(named("Stream")) == ["StreamPD (Sim: sim port 1)", "StreamTimer (Sim: sim port 1)"]
    assert wait_for(lambda: connected._pdTable.count >= 3)
    table = connected.streamProcessDataStop()
    assert named("StreamTimer") == [] and wait_for(lambda: named("Stream") == [])
    assert connected.isStreamingActive() is None
    values = [row[1] for row in table.rows]
    # the device plays its values back in order, then repeats the last one
    assert values[:5] == [bytearray([0, k]) for k in range(1, 1 + min(5, len(values)))]
    assert all(v == bytearray([0, 5]) for v in values[5:])
    assert file_rows(path)[1:] == [[row[0].strftime("%H:%M:%S.%f"), "%02X %02X" % tuple(row[1])]
                                   for row in table.rows]


@pytest.mark.parametrize("limits", [{"maxNumber": 4}, {"maxDurationSecs": 0.04}])
def test_timed_stream_of_a_simulated_port_decoded_by_its_front(connected, device, tmp_path, limits):
    device.setReadProcessData([bytes([0, k]) for k in range(1, 40)])
    path = tmp_path / "timed.tsv"
    connected.streamProcessDataStart(1, str(path), 10, True, iodd=device.iodd)
    assert named("StreamPD") == []
    table = connected.streamProcessDataStop(**limits)
    assert table.field_names == ["time", "Temperature (IntegerT)"]
    assert table.count >= 4
    rows = file_rows(path)
    assert rows[0] == ["time", "Temperature (IntegerT)"]
    assert [r[1] for r in rows[1:]] == [str(row[1]) for row in table.rows]


# A stop right after the start, whose stream's tick the host runs late: the
# stop reads what came itself, as that tick would (all the generator queued;
# one sample of timed reading).
@pytest.mark.parametrize("stream, came", [("hardware", 3), ("timed", 1)])
def test_stop_right_after_the_start_keeps_what_came_before_a_late_tick(connected, device, wait_for, stream, came):
    device.setReadProcessData([bytes([0, k]) for k in range(1, 40)])
    with LateStreamTick(connected):
        connected.streamProcessDataStart(1, None, 10, STREAMS[stream])
        if stream == "hardware":
            assert wait_for(lambda: connected._pdStreamData.qsize() >= came)
        table = connected.streamProcessDataStop(maxNumber=came)
    values = [bytes(row[1]) for row in table.rows]
    # In the device's order, from its first value.
    assert len(values) >= came and values == [bytes([0, k]) for k in range(1, len(values) + 1)]
    assert connected.isStreamingActive() is None and named("StreamTimer") == []


def test_stop_after_a_forced_unplug_still_ends_the_stream(zm, connected, device, wait_for):
    connected.streamProcessDataStart(1, None, 10)
    connected.unplug(force=True)
    with pytest.raises(zm.Kolbrand.CommunicationFailedError):
        connected.streamProcessDataStop()
    assert connected.isStreamingActive() is None
    # the generator ends by itself once its master cannot be read, and
    # leaves its place to the next stream
    assert wait_for(lambda: named("Stream") == [])
    assert connected.core.streamProcessDataStartCmd(1, 2550) == (0, 2550)
    connected.core.streamProcessDataStopCmd()


def test_device_driver_streams_its_own_port(connected, device):
    device.setReadProcessData([b"\x00\x01", b"\x00\x02"])
    device.streamProcessDataStart(None, 10, True)
    assert device.isStreamingActive() is True
    assert connected.isStreamingActive(1) is True and connected.isStreamingActive(2) is False
    table = device.streamProcessDataStop(maxNumber=2)
    assert table.count >= 2 and device.isStreamingActive() is None


@pytest.mark.parametrize("port, leaving", [(1, "device"), (2, "master")])
def test_disconnect_stops_the_stream_of_its_port(connected, device, log_lines, wait_for, port, leaving):
    connected.streamProcessDataStart(port, None, 10)
    device.disconnect()
    assert (connected.isStreamingActive() is None) is (leaving == "device")
    connected.disconnect()
    assert connected.isStreamingActive() is None and named("StreamTimer") == []
    assert wait_for(lambda: named("Stream") == [])
    assert log_lines.count(("WARNING", "sim: Disconnecting while streaming active. Stopping it.")) == 1


# --- the stream's own sample decoder asking for lifecycle steps --------------------------


STREAMS = {"hardware": False, "timed": True}


@pytest.mark.parametrize("stream", list(STREAMS))
def test_a_decoder_that_stops_its_stream_ends_it_after_that_sample(connected, device, stream, wait_for):
    device.setReadProcessData([bytes([0, k]) for k in range(1, 40)])
    decoder = DecoderAction(device.iodd, 3, connected.streamProcessDataStop)
    connected.streamProcessDataStart(1, None, 10, STREAMS[stream], iodd=device.iodd)
    timer = connected._pdTimer
    assert decoder.ran.wait(10), "the stream decoded no third sample"
    timer.join(10)

    assert not timer.is_alive() and decoder.outcome.error is None
    table = decoder.outcome.value
    # The sample the decoder asked on is the stream's last.
    assert decoder.decoded == 3 and [row[1] for row in table.rows] == [1, 2, 3]
    assert connected.isStreamingActive() is None and connected._pdTimer is None
    assert wait_for(lambda: named("Stream") == [])
    # The master streams again.
    connected.streamProcessDataStart(1, None, 10, True)
    assert connected.streamProcessDataStop(maxNumber=1).count >= 1


def test_a_decoder_that_closes_the_base_driver_is_refused_naming_the_call_and_the_stream_runs_on(zm, connected,
                                                                                                  device):
    drv = connected.baseDrv
    decoder = DecoderAction(device.iodd, 2, drv.close)
    connected.streamProcessDataStart(1, None, 10, True, iodd=device.iodd)
    assert decoder.ran.wait(10), "the stream decoded no second sample"
    table = connected.streamProcessDataStop(maxNumber=4)

    assert errorOf(decoder.outcome) == refusedUnderLock(type(drv).close, SAMPLE_DECODER)
    assert table.count >= 4 and drv.isValid() and connected.connected()


def test_a_decoder_that_stops_another_masters_stream_is_refused_naming_the_call_and_both_streams_run_on(
        connected, device, make_front):
    other = connected.baseDrv.createSimMasterDriver("b", 4, "TMG", None)
    other.connect(None, True)
    sensor = make_front().createDevice(other, 1)
    sensor.connect()
    other.streamProcessDataStart(1, None, 10, True, iodd=sensor.iodd)
    decoder = DecoderAction(device.iodd, 2, other.streamProcessDataStop)
    connected.streamProcessDataStart(1, None, 10, True, iodd=device.iodd)
    assert decoder.ran.wait(10), "the stream decoded no second sample"
    table = connected.streamProcessDataStop(maxNumber=4)

    assert errorOf(decoder.outcome) == refusedUnderLock(type(other).streamProcessDataStop, SAMPLE_DECODER)
    assert table.count >= 4 and other.isStreamingActive(1) is True
    assert other.streamProcessDataStop(maxNumber=2).count >= 2
