"""Process-data streaming of a TMG master: the streaming limits, the stream
start with its fallback to timed sampling, and the decoding of stream
telegrams of both layouts, over the TMG master model."""

import socket
import time

import pytest

from peers.tmg_master import STREAM, STREAM_START, TmgDevice, telegram

H = bytes.fromhex


@pytest.fixture
def windows(zm, monkeypatch):
    """`windows(flag)`: the host's operating system seen as Windows or not."""
    def set_system(flag):
        monkeypatch.setattr(zm.platform, "system", lambda: "Windows" if flag else "Linux")
    set_system(False)
    return set_system


# --- streaming limits ---------------------------------------------------------------------

@pytest.mark.parametrize("usb, isWindows, limits", [
    (False, False, (5, 10, 255, 10.0)),
    (False, True, (5, 10, 255, 50.0)),
    (True, False, (10, 1, 255, 0.5)),
    (True, True, (10, 1, 255, 50.0)),
])
def test_streaming_limits_by_master_class_and_system(ds_master, windows, usb, isWindows, limits):
    windows(isWindows)
    result = ds_master(usb=usb).getStreamingSpec()
    assert result == limits
    assert [type(v) for v in result] == [int, int, int, float]


# --- stream start ---------------------------------------------------------------------------

def start_reply(payload, port=1):
    return telegram(STREAM_START, port, payload)


@pytest.mark.parametrize("usb, sampleTimeMs, request_dt, result", [
    (True, 100, 0x64, (0, 100)),
    (False, 100, 0x0A, (0, 100)),
    (False, 55, 0x05, (0, 50)),
    (True, 10, 0x0A, (0, 10)),
    (True, 255, 0xFF, (0, 255)),
    (False, 2550, 0xFF, (0, 2550)),
])
def test_start_sends_the_stream_start_telegram(ds_master, windows, usb, sampleTimeMs, request_dt, result):
    drv = ds_master(usb=usb)
    assert drv.streamProcessDataStartCmd(1, sampleTimeMs) == result
    assert drv.sent == [bytes([9, 0, 2, 0x1E, 1, request_dt, 0, 0, 0])]
    assert drv.stats == [("port stat", 1)]


def test_start_sends_without_the_lock_and_in_the_port_form(ds_master, windows):
    drv = ds_master()
    seen = []
    transport = drv._processTMG
    drv._processTMG = lambda *args, **kwargs: (seen.append((args, kwargs)), transport(*args, **kwargs))[1]
    drv.streamProcessDataStartCmd(2)
    assert seen == [(("0900021e020A000000", ("port stat", 2)), {"retPort": True, "noLock": True})]


@pytest.mark.parametrize("usb, payload, timedSampling, result", [
    (True, H("00 50"), None, (0, 80)),        # the master's choice of dt wins
    (False, H("00 07"), None, (0, 70)),
    (True, H("00"), None, (0, 100)),          # no dt in the reply: the one asked for
    (True, H("05"), False, (5, 100)),         # refused, timed sampling forbidden: the code goes back
    (True, H("05 20"), False, (5, 32)),
])
def test_start_reads_the_master_reply(ds_master, answer, windows, usb, payload, timedSampling, result):
    answer(start_reply(payload))
    drv = ds_master(usb=usb)
    assert drv.streamProcessDataStartCmd(1, 100, timedSampling) == result


@pytest.mark.parametrize("usb", [False, True])
def test_start_refused_with_the_choice_open_falls_back_to_timed_sampling(ds_master, answer, windows, logged, usb):
    answer(start_reply(H("05 0A")))
    drv = ds_master(usb=usb)
    code, sampleTime = drv.streamProcessDataStartCmd(1, 100)
    assert code == -1 and sampleTime == pytest.approx(100.0)
    assert logged("info") == ["tmg-inproc: PD streaming failed, switch to timed sampling"]


@pytest.mark.parametrize("usb, sampleTimeMs, timedSampling, result", [
    (False, 30, None, (-1, 30.0)),      # between the timer's and the master's shortest
    (True, 300, None, (-1, 300.0)),     # beyond the master's longest
    (True, 100, True, (-1, 100.0)),
    (False, 3000, None, (-1, 3000.0)),
])
def test_timed_sampling_sends_nothing_and_clears_the_buffer(ds_master, windows, usb, sampleTimeMs, timedSampling,
                                                          result):
    drv = ds_master(usb=usb)
    old = drv.getStreamBuffer()
    old.put(b"stale")
    code, sampleTime = drv.streamProcessDataStartCmd(1, sampleTimeMs, timedSampling)
    assert code == result[0] and sampleTime == pytest.approx(result[1])
    assert drv.sent == []
    assert drv.getStreamBuffer() is not old and drv.getStreamBuffer().empty()


@pytest.mark.parametrize("usb, sampleTimeMs, timedSampling, message", [
    (True, 300, False, "Too high sample time (max. is 255 ms, hw=True): tmg-inproc"),
    (True, 0.4, None, "Too low sample time (min. is 10 ms, hw=True): tmg-inproc"),
    (True, 0.4, True, "Too low sample time (min. is 0.5 ms, hw=False): tmg-inproc"),
    (False, 40, False, "Too low sample time (min. is 50 ms, hw=True): tmg-inproc"),
    (False, 3000, False, "Too high sample time (max. is 2550 ms, hw=True): tmg-inproc"),
])
def test_sample_time_out_of_range_raises_before_anything_happens(zm, ds_master, windows, usb, sampleTimeMs,
                                                                timedSampling, message):
    drv = ds_master(usb=usb)
    old = drv.getStreamBuffer()
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        drv.streamProcessDataStartCmd(1, sampleTimeMs, timedSampling)
    assert info.value.args[0] == message
    assert drv.sent == [] and drv.getStreamBuffer() is old


@pytest.mark.parametrize("usb", [False, True])
def test_start_reply_without_a_result_code_raises(zm, ds_master, answer, windows, usb):
    answer(start_reply(b""))
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        ds_master(usb=usb).streamProcessDataStartCmd(1)
    assert info.value.args == ("Failed reading stream data: 05 00 02 1E 01",)


def test_start_exchange_error_propagates_after_clearing_the_buffer(zm, ds_master, model, windows):
    model.fault("masterError", command=STREAM_START, error=4)
    drv = ds_master()
    old = drv.getStreamBuffer()
    with pytest.raises(zm.Kolbrand.DriverException, match="Unexpected master error code tmg-inproc: 4"):
        drv.streamProcessDataStartCmd(1)
    assert drv.getStreamBuffer() is not old


def test_start_refuses_a_port_that_does_not_fit_before_sending(ds_master, windows):
    drv = ds_master()
    with pytest.raises(ValueError):
        drv.streamProcessDataStartCmd(256)
    assert drv.sent == []


# --- stream telegrams ----------------------------------------------------------------------------

@pytest.mark.parametrize("usb, data", [
    (False, H("08 00 02 20 01 AA BB 08")),
    (True, H("0A 00 02 20 01 77 03 AA BB 08")),
    (True, H("0C 00 02 20 01 77 03 AA BB 08 EE EE")),     # bytes after the status byte are not read
    (True, bytearray(H("0A 00 02 20 01 77 03 AA BB 08"))),
])
def test_stream_telegram_gives_the_sample_and_the_port_status(ds_master, usb, data):
    drv = ds_master(usb=usb)
    sample = drv.parseStreamProcessDataCmd(data, False)
    assert sample == bytearray(H("AA BB")) and type(sample) is bytearray
    assert drv._status == [0, 8, 0, 0]


@pytest.mark.parametrize("usb, data", [
    (False, H("06 00 02 20 03 00")),
    (True, H("08 00 02 20 03 00 01 00")),
])
def test_stream_telegram_with_no_process_data(ds_master, usb, data):
    drv = ds_master(usb=usb)
    assert drv.parseStreamProcessDataCmd(data, False) == bytearray()
    assert drv._status == [0, 0, 0, 0]


@pytest.mark.parametrize("usb, data", [
    (True, H("05 00 02 1F 01")),
    (False, H("05 00 02 1E 01")),
])
def test_stop_confirmation_ends_the_last_pass(ds_master, usb, data):
    assert ds_master(usb=usb).parseStreamProcessDataCmd(data, True) is None


@pytest.mark.parametrize("usb, data", [
    (True, H("05 00 02 1F 01")),                       # a stop confirmation outside the last pass
    (False, H("05 00 02 1E 01")),
    (False, H("05 00 02 20 01")),                      # no status byte
    (True, H("06 00 02 20 01 00")),                    # no length byte
    (True, H("07 00 02 20 01 00 00")),                 # length 0: no status byte
    (True, H("09 00 02 20 01 00 04 AA BB")),           # claims more than it holds
    (True, H("0A 00 02 20 01 00 FF AA BB 08")),
])
def test_telegram_that_is_no_whole_stream_telegram_raises(zm, ds_master, usb, data):
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        ds_master(usb=usb).parseStreamProcessDataCmd(data, False)
    assert info.value.args == ("Failed reading stream data: " + data.hex(" ").upper(),)


@pytest.mark.parametrize("data, message", [
    (H("08 00 03 20 01 AA BB 08"), "Invalid data format: 08.00.03.20.01.AA.BB.08"),
    (H("09 00 02 20 01 AA BB 08"), "Wrong data length: 8/9 Bytes"),
    (H("01 00 02"), "Wrong data length: 3/5 Bytes"),
])
@pytest.mark.parametrize("finish", [False, True])
def test_malformed_telegram_fails_in_the_reply_check(zm, ds_master, data, message, finish):
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        ds_master(usb=True).parseStreamProcessDataCmd(data, finish)
    assert info.value.args == (message,)


def test_status_of_a_port_the_master_lacks_is_not_stored(ds_master):
    drv = ds_master()
    assert drv.parseStreamProcessDataCmd(H("07 00 02 20 09 AA 08"), False) == bytearray(b"\xAA")
    assert drv._status == [0, 0, 0, 0]


@pytest.mark.parametrize("data", [None, b"", bytearray()])
def test_no_telegram_given_takes_the_oldest_queued_one(ds_master, data):
    drv = ds_master()
    drv.getStreamBuffer().put(H("07 00 02 20 01 11 08"))
    drv.getStreamBuffer().put(H("07 00 02 20 01 22 08"))
    assert drv.parseStreamProcessDataCmd(data, False) == bytearray(b"\x11")
    assert drv.parseStreamProcessDataCmd(data, False) == bytearray(b"\x22")
    assert drv.sent == []


def test_no_telegram_queued_reads_the_link(ds_master, model):
    drv = ds_master()
    drv._pdPort = 1
    drv._inbox.append(H("07 00 02 20 01 33 08"))
    calls = []
    receive = drv._recvTMG
    drv._recvTMG = lambda stat, readStream=False: (calls.append((stat, readStream)), receive(stat, readStream))[1]
    assert drv.parseStreamProcessDataCmd(None, False) == bytearray(b"\x33")
    assert calls == [(("port stat", 1), True)]


def test_nothing_arriving_ends_with_the_receive_time_out(ds_master):
    drv = ds_master()
    drv._pdPort = 1
    with pytest.raises(socket.timeout):
        drv.parseStreamProcessDataCmd(None, True)


# --- a stream from the master model --------------------------------------------------------------

@pytest.mark.parametrize("usb", [False, True])
def test_stream_from_the_master_model_until_its_stop_confirmation(ds_master, model, windows, usb):
    """Start, samples queued while the driver waits for other replies, the
    stop and the last pass, as the generic driver runs them."""
    model.ports[1].device.pdIn[:] = H("01 02")
    drv = ds_master(usb=usb)
    assert drv.streamProcessDataStartCmd(1, 100) == (0, 100)
    drv._pdPort = 1
    samples = []
    for value in range(5):
        model.ports[1].device.pdIn[:] = bytes([value, value])
        model.streamSamples(1)
    drv.read(1, 16, stat=None)          # the samples arrive while a reply is awaited
    while not drv.getStreamBuffer().empty():
        samples.append(drv.parseStreamProcessDataCmd(None, False))
    model.streamSamples(2)
    drv._sendTMGdata(H("05 00 02 1F 01") if usb else H("05 00 02 1E 01"))
    while True:
        sample = drv.parseStreamProcessDataCmd(None, True)
        if sample is None:
            break
        samples.append(sample)
    assert samples == [bytearray([v, v]) for v in range(5)] + [bytearray(H("04 04"))] * 2
    assert drv._status[1] == 8


@pytest.mark.parametrize("data", [5, object()])
def test_telegram_that_is_no_byte_string_raises_type_error(ds_master, data):
    with pytest.raises(TypeError):
        ds_master().parseStreamProcessDataCmd(data, False)


@pytest.mark.parametrize("usb, unitMs", [(False, 10), (True, 1)])
def test_one_second_stream_from_the_master_model_into_the_table(ds_master, clocked_model, windows, usb, unitMs):
    clocked = clocked_model(unitMs)
    drv = ds_master(usb=usb, m=clocked)
    drv.streamProcessDataStart(1, sampleTimeMs=50)
    try:
        assert drv.isStreamingActive(1)
        time.sleep(1)  # the stream runs for a second of real time
    finally:
        table = drv.streamProcessDataStop()
    rows = table.rows
    # Every sample the master sent before its stop confirmation is a row,
    # however the ticks fell.
    assert clocked.streamed > 0 and len(rows) == clocked.streamed
    assert all(bytes(row[1]) == b"\x12\x34" for row in rows)
    assert drv._status[1] == 8
    assert drv.isStreamingActive() is None
    assert drv._eventCheckDisabled == 0
