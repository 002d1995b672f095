"""The data storage transfer of a TMG master: the data storage commands,
reading a port's buffer in chunks and writing it in chunks, over the TMG
master model."""

import struct
import threading

import pytest

from peers.tmg_master import DS_CHUNK, DS_DOWNLOAD, DS_READ, TmgDevice, telegram

H = bytes.fromhex
STAT = ("port stat", 1)


def chunk_reply(cnt, data, port=1, declared=None):
    declared = len(data) if declared is None else declared
    return telegram(DS_READ, port, bytes([cnt]) + struct.pack("<H", declared) + bytes(data))


# --- data storage commands -------------------------------------------------------------

@pytest.mark.parametrize("port, cmd, request_bytes", [
    (0, "CLEAR", H("06 00 02 15 00 03")),
    (0, 2, H("06 00 02 15 00 02")),
    (0, "DOWNLOAD", H("06 00 02 15 00 02")),
    (3, "UPLOAD", H("06 00 02 15 03 01")),
])
def test_data_storage_command_sends_its_telegram(zm, ds_master, port, cmd, request_bytes):
    drv = ds_master()
    if isinstance(cmd, str):
        cmd = zm.IoddMasterDriver.DataStorageCmd[cmd]
    assert drv.dataStorageCommand(port, cmd) is None
    assert drv.sent == [request_bytes]
    assert drv.stats == [("port stat", port)]


def test_data_storage_command_takes_the_lock_and_hands_the_front_on(ds_master):
    drv = ds_master()
    seen = []
    transport = drv._processTMG
    drv._processTMG = lambda *args, **kwargs: (seen.append(kwargs), transport(*args, **kwargs))[1]
    front = object()
    drv.dataStorageCommand(0, 1, front)
    assert seen == [{"iodd": front}]


def test_data_storage_commands_move_the_image_in_the_master(ds_master, model):
    model.ports[0].device.dsImage = b"device image"
    drv = ds_master()
    drv.dataStorageCommand(0, 1)
    assert model.ports[0].dsBuffer == b"device image"
    drv.dataStorageCommand(0, 3)
    assert model.ports[0].dsBuffer is None


def test_data_storage_command_error_reply_raises(zm, ds_master, model):
    model.fault("masterError", error=5)
    with pytest.raises(zm.Kolbrand.DriverException, match="Unexpected master error code tmg-inproc: 5"):
        ds_master().dataStorageCommand(0, 1)


@pytest.mark.parametrize("port, cmd", [(256, 1), (-1, 1), (0, 256), (0, None), ("0", 1)])
def test_data_storage_command_refuses_fields_before_sending(ds_master, port, cmd):
    drv = ds_master()
    with pytest.raises(ValueError):
        drv.dataStorageCommand(port, cmd)
    assert drv.sent == []


# --- receiving one chunk -------------------------------------------------------------------

@pytest.mark.parametrize("reply, expected", [
    (chunk_reply(0x00, b"ABC"), (H("00 03 00 41 42 43"), 0, 0, 3)),
    (chunk_reply(0x85, b"AB"), (H("85 02 00 41 42"), 5, 0x80, 2)),
    (chunk_reply(0x01, b"ABCDEF", declared=4), (H("01 04 00 41 42 43 44 45 46"), 1, 0, 4)),
    (chunk_reply(0x80, b""), (H("80 00 00"), 0, 0x80, 0)),
    (telegram(DS_READ, 1, b""), (b"", -1, True, 0)),          # no image
    (telegram(DS_READ, 1, b"\x80"), (b"", -1, True, 0)),
])
def test_read_chunk_splits_the_reply(ds_master, answer, reply, expected):
    answer(reply)
    drv = ds_master()
    drv._sendTMGdata(H("05 00 02 16 01"))
    assert drv._readDataStorageChunk(STAT) == expected


@pytest.mark.parametrize("payload, message", [
    (H("00 06 00 41 42 43 44"), "Wrong data storage length: 4/6 Bytes"),
    (H("00 05"), "Wrong data storage length: -1/5 Bytes"),
    (H("81 00 01"), "Wrong data storage length: 0/256 Bytes"),
])
def test_read_chunk_shorter_than_declared_raises(zm, ds_master, answer, payload, message):
    answer(telegram(DS_READ, 1, payload))
    drv = ds_master()
    drv._sendTMGdata(H("05 00 02 16 01"))
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        drv._readDataStorageChunk(STAT)
    assert info.value.args == (message,)


@pytest.mark.parametrize("usb", [False, True])
def test_read_chunk_with_another_code_raises_with_the_reply(zm, ds_master, answer, usb):
    answer(telegram(0x02, 1, b"\x07"))
    drv = ds_master(usb=usb)
    drv._sendTMGdata(H("05 00 02 16 01"))
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        drv._readDataStorageChunk(STAT)
    assert info.value.args == ("Failed to read data storage chunk: 02 01 07",)


# --- reading the buffer --------------------------------------------------------------------

@pytest.mark.parametrize("replies, expected", [
    ([chunk_reply(0x00, b"A"), chunk_reply(0x01, b"B"), chunk_reply(0x82, b"C")], (3, {0: b"A", 1: b"B", 2: b"C"})),
    ([chunk_reply(0x82, b"C"), chunk_reply(0x00, b"A"), chunk_reply(0x01, b"B")], (3, {0: b"A", 1: b"B", 2: b"C"})),
    # A repeated index replaces the earlier data and is held once.
    ([chunk_reply(0x81, b"B"), chunk_reply(0x01, b"b"), chunk_reply(0x00, b"A")], (2, {0: b"A", 1: b"b"})),
    ([chunk_reply(0x80, b"AB")], (1, {0: b"AB"})),
    ([chunk_reply(0x80, b"ABCD", declared=2)], (1, {0: b"AB"})),
    ([telegram(DS_READ, 1, b"")], (0, {})),
    ([telegram(DS_READ, 1, b"\x00")], (0, {})),
    ([chunk_reply(0x00, b"A"), telegram(DS_READ, 1, b"")], (0, {0: b"A"})),
    # An empty last chunk completes the read rather than waiting for ever.
    ([chunk_reply(0x00, b"A"), chunk_reply(0x81, b"")], (2, {0: b"A", 1: b""})),
    ([chunk_reply(0x80, b"")], (1, {0: b""})),
])
def test_read_collects_chunks_in_any_order(ds_master, answer, replies, expected):
    answer(*replies)
    drv = ds_master()
    assert drv._readDataStorage(1) == expected
    assert drv.sent == [H("05 00 02 16 01")]


def test_read_stops_once_the_announced_chunks_are_held(ds_master, answer):
    answer(chunk_reply(0x80, b"A"), chunk_reply(0x01, b"late"))
    drv = ds_master()
    assert drv._readDataStorage(1) == (1, {0: b"A"})
    assert len(drv._inbox) == 1


def test_read_charges_the_port_statistics(ds_master, answer):
    answer(chunk_reply(0x80, b"A"))
    drv = ds_master()
    calls = []
    read = drv._readDataStorageChunk
    drv._readDataStorageChunk = lambda stat, iodd=None: (calls.append((stat, iodd)), read(stat, iodd))[1]
    front = object()
    drv._readDataStorage(2, front)
    assert calls == [(("port stat", 2), front)]


def test_read_error_in_the_middle_raises(zm, ds_master, answer):
    answer(chunk_reply(0x00, b"A"), telegram(0x02, 1, b"\x07"))
    with pytest.raises(zm.Kolbrand.DriverException, match="Failed to read data storage chunk: 02 01 07"):
        ds_master()._readDataStorage(1)


def test_read_that_stalls_ends_with_the_receive_time_out(ds_master, answer):
    import socket
    answer(chunk_reply(0x00, b"A"))
    with pytest.raises(socket.timeout):
        ds_master()._readDataStorage(1)


@pytest.mark.parametrize("port", [256, -1, None])
def test_read_refuses_a_bad_port_before_sending(ds_master, port):
    drv = ds_master()
    with pytest.raises(ValueError):
        drv._readDataStorage(port)
    assert drv.sent == []


# --- writing the buffer --------------------------------------------------------------------

def chunk_size_reply(size, port=1):
    return telegram(DS_DOWNLOAD, port, b"\x00" + struct.pack("<H", size))


@pytest.mark.parametrize("length, chunkLen, counters", [
    (20, 8, [0x00, 0x01, 0x82]),
    (16, 8, [0x00, 0x81]),
    (5, 8, [0x80]),
    (8, 8, [0x80]),
    (9, 8, [0x00, 0x81]),
    (3, 1, [0x00, 0x01, 0x82]),
    (1024, 8, list(range(127)) + [0xFF]),            # 128 chunks: the counter's last index
    (0, 8, [0x80]),                                    # an empty image goes as one empty last chunk
])
def test_write_splits_the_image_at_the_master_chunk_size(ds_master, model, sleeps, length, chunkLen, counters):
    model.maxChunk = chunkLen
    image = bytes(i & 0xFF for i in range(length))
    drv = ds_master()
    assert drv._writeDataStorage(1, image) is None
    assert [c[1] for c in drv.chunkCalls] == counters
    assert b"".join(c[2] for c in drv.chunkCalls) == image
    assert all(len(c[2]) == chunkLen for c in drv.chunkCalls[:-1])
    assert {(c[0], c[3]) for c in drv.chunkCalls} == {(1, ("port stat", 1))}
    assert drv.sent[0] == H("05 00 02 18 01")
    assert model.ports[1].dsBuffer == image
    assert sleeps == [1]


def test_write_chunk_golden_bytes(ds_master, model, sleeps):
    model.maxChunk = 2
    drv = ds_master()
    drv._writeDataStorage(1, H("12 34 56"))
    assert drv.sent == [H("05 00 02 18 01"), H("0A 00 02 17 01 00 02 00 12 34"), H("09 00 02 17 01 81 01 00 56")]


def test_write_waits_before_the_first_chunk(ds_master, model, monkeypatch, zm):
    order = []
    drv = ds_master()
    monkeypatch.setattr(zm.time, "sleep", lambda s: order.append(("sleep", s, len(drv.sent))))
    drv._writeDataStorage(1, b"abc")
    assert order == [("sleep", 1, 1)]


def test_write_asks_for_the_chunk_size_without_the_lock(ds_master, model, sleeps):
    drv = ds_master()
    seen = []
    transport = drv._processTMG
    drv._processTMG = lambda *args, **kwargs: (seen.append(kwargs), transport(*args, **kwargs))[1]
    front = object()
    drv._writeDataStorage(1, b"abc", front)
    assert seen[0] == {"iodd": front, "retPort": True, "noLock": True}
    assert drv.chunkCalls[0][4] is front


@pytest.mark.parametrize("usb, replies_awaited", [(False, 3), (True, 1)])
def test_write_confirmations_per_transport(ds_master, model, sleeps, usb, replies_awaited):
    model.maxChunk = 4
    drv = ds_master(usb=usb)
    drv._writeDataStorage(1, bytes(10))
    waited = [s for s in drv.stats[1:]]
    assert len(waited) == replies_awaited
    assert model.ports[1].dsBuffer == bytes(10)


@pytest.mark.parametrize("reply", [chunk_size_reply(0), telegram(DS_DOWNLOAD, 1, b"\x00"), telegram(DS_DOWNLOAD, 1)])
def test_write_refuses_a_zero_chunk_size_before_any_chunk(zm, ds_master, answer, sleeps, reply):
    answer(reply)
    drv = ds_master()
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        drv._writeDataStorage(1, b"abc")
    assert info.value.args == ("Invalid data storage chunk size: 0",)
    assert drv.sent == [H("05 00 02 18 01")] and drv.chunkCalls == [] and sleeps == []


def test_write_refuses_more_than_128_chunks_before_any_chunk(zm, ds_master, model, sleeps):
    model.maxChunk = 8
    drv = ds_master()
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        drv._writeDataStorage(1, bytes(128 * 8 + 1))
    assert info.value.args == ("Data storage image too large",)
    assert drv.sent == [H("05 00 02 18 01")] and drv.chunkCalls == [] and sleeps == []


def test_write_refuses_an_image_no_chunk_size_can_carry_before_sending(zm, ds_master, sleeps):
    drv = ds_master()
    with pytest.raises(zm.Kolbrand.DriverException, match="^Data storage image too large$"):
        drv._writeDataStorage(1, bytes(128 * 0xFFFF + 1))
    assert drv.sent == []


def test_write_request_error_sends_no_chunk(zm, ds_master, model, sleeps):
    model.fault("masterError", command=DS_DOWNLOAD, error=3)
    drv = ds_master()
    with pytest.raises(zm.Kolbrand.DriverException, match="Unexpected master error code tmg-inproc: 3"):
        drv._writeDataStorage(1, b"abc")
    assert drv.chunkCalls == [] and sleeps == []


def test_write_stops_at_the_first_refused_chunk_on_tmg_ip(zm, ds_master, model, sleeps):
    model.maxChunk = 2
    model.fault("masterError", command=DS_CHUNK)
    drv = ds_master()
    with pytest.raises(zm.Kolbrand.DriverException):
        drv._writeDataStorage(1, bytes(6))
    assert [c[1] for c in drv.chunkCalls] == [0x00]


# --- the transfer end to end ------------------------------------------------------------------

CONTENT = (0x0123, 0x456789, 0x0A0B0C0D, [(0x10, 0), (0x40, 1), (0x41, 0)],
           {0x10: {0: b"AB"}, 0x40: {1: b"\x07"}, 0x41: {0: bytes(range(100))}})


@pytest.mark.parametrize("usb, isV3", [(False, False), (True, False), (True, True)])
def test_download_then_upload_gives_the_content_back(ds_master, model, sleeps, usb, isV3):
    model.maxChunk = 16
    model.chunkSize = 24
    drv = ds_master(usb=usb)
    drv.isV3 = isV3
    drv.setDataStorage(1, *CONTENT, None)
    assert model.ports[1].dsBuffer == drv._genDataStorageData(*CONTENT, None, isV3)
    assert drv.getDataStorage(1) == (*CONTENT, None)
    assert drv._eventCheckDisabled == 0


def test_upload_of_an_empty_buffer_gives_the_empty_content(ds_master):
    assert ds_master().getDataStorage(0) == (0, 0, 0, [], {}, 0)


def test_transfer_failure_restores_event_checking_and_the_lock(zm, ds_master, answer):
    answer(chunk_reply(0x00, b"A"), telegram(0x02, 1, b"\x07"))
    drv = ds_master()
    with pytest.raises(zm.Kolbrand.DriverException):
        drv.getDataStorage(1)
    assert drv._eventCheckDisabled == 0
    assert drv._commThreadLock.acquire(blocking=False)
    drv._commThreadLock.release()
