"""The TMG master model's answers to the commands the later protocol parts
send, through the in-process front and the product's reply check: what the
tests built on the model may rely on."""

import pytest

from peers.tmg_master import TmgDevice, telegram

H = bytes.fromhex


def exchange(master, request, **kwargs):
    kwargs.setdefault("retPort", True)
    return master._processTMG(request, None, **kwargs)


def test_configuration_block_round_trip(master):
    block = bytearray(32)
    block[0], block[1], block[2], block[3], block[4] = 2, 0, 0x1C, 0x11, 0x80
    block[8], block[9:11], block[11:14], block[30], block[31] = 2, H("06 07"), H("02 03 04"), 2, 1
    assert exchange(master, "2400020F" + block.hex().upper())[1] == 0x0F
    payload, code, port = exchange(master, "0500021002")
    assert (code, port, len(master.model.requests[-1]), payload) == (0x10, 2, 5, bytes(block))
    assert (master.model.ports[2].modeCQ, master.model.ports[2].modeDIO) == (12, 1)


@pytest.mark.parametrize("cq, switching, plugged, expected", [
    (12, False, True, (1, 0x1E, 0x0607, 0x020304)),   # IO-Link mode with a device: cycle time, ids
    (12, False, False, (1, 0, 0, 0)),                 # IO-Link mode, nobody there
    (0, False, True, (0, 0, 0, 0)),                   # inactive
    (3, True, False, (3, 0, 0, 0)),                   # a switching signal
])
def test_mode_query_reports_the_actual_state(master, cq, switching, plugged, expected):
    port = master.model.ports[3]
    port.modeCQ, port.switching = cq, switching
    if plugged:
        master.model.plug(3, TmgDevice())
    payload, code, _ = exchange(master, "0500020E03")
    assert code == 0x0E and len(payload) == 10
    assert (payload[1], payload[2], int.from_bytes(payload[5:7], "big"), int.from_bytes(payload[7:10], "big")) \
        == expected


def test_process_data_of_one_port_and_of_all(master):
    payload, _, port = exchange(master, "0500020A00")
    assert (port, payload) == (0, H("12 34 08"))
    payload, _, port = exchange(master, "0500020AFF")
    assert port == 0xFF
    assert payload == H("03 12 34 08") + H("03 12 34 08") + H("01 00") + H("01 00")


def test_process_data_out_written_and_read_back(master):
    assert exchange(master, "0700020B01AABB")[0] == H("00")
    assert exchange(master, "0500020D01")[0] == H("AA BB")
    assert exchange(master, "0600020C0177")[0] == H("12 34 08")
    assert master.model.ports[1].device.pdOut == bytearray(H("77"))


def test_port_command_confirms_with_one_byte(tmg_master):
    usb = tmg_master(usb=True)
    assert exchange(usb, "0700020101" + "0008", retPort=None)[0] == H("01 00")


def test_data_storage_upload_arrives_in_chunks(master):
    master.model.chunkSize = 4
    master.model.ports[0].device.dsImage = bytes(range(10))
    exchange(master, "0600021500" + "01")
    master._sendTMGdata("0500021600")
    chunks = [master._processTMGmsg(master._recvTMG(None), 0x16, True)[0] for _ in range(3)]
    assert chunks == [H("00 04 00 00 01 02 03"), H("01 04 00 04 05 06 07"), H("82 02 00 08 09")]


def test_data_storage_without_image_answers_a_short_payload(master):
    master._sendTMGdata("0500021601")
    assert len(master._processTMGmsg(master._recvTMG(None), 0x16, True)[0]) < 2


@pytest.mark.parametrize("every, confirmations", [(True, 3), (False, 1)])
def test_data_storage_download_in_chunks(master, every, confirmations):
    model = master.model
    model.confirmEveryChunk = every
    payload = exchange(master, "0500021801", noLock=True)[0]
    assert payload[1] | (payload[2] << 8) == model.maxChunk
    chunks = [(0, b"ab"), (1, b"cd"), (0x82, b"e")]
    replies = []
    for cnt, piece in chunks:
        replies.extend(model.handle(telegram(0x17, 1, bytes([cnt]) + len(piece).to_bytes(2, "little") + piece)))
    assert len(replies) == confirmations and model.ports[1].dsBuffer == b"abcde"


@pytest.mark.parametrize("usb, stop, sample", [(False, "0500021E00", H("12 34 08")),
                                               (True, "0500021F00", H("00 03 12 34 08"))])
def test_streaming_start_samples_and_stop(master, usb, stop, sample):
    model = master.model
    model.usbStream = usb
    assert exchange(master, "0900021e000A000000", noLock=True)[0] == H("00 0A")
    model.streamSamples(2)
    master._sendTMGdata(stop)
    sent = [master._recvTMG(None, readStream=True) for _ in range(3)]
    assert [master._processTMGmsg(t, 0x20, True)[0] for t in sent[:2]] == [sample, sample]
    assert sent[2][3] == (0x1F if usb else 0x1E)


def test_unknown_command_gets_a_master_error(zm, master):
    with pytest.raises(zm.Kolbrand.DriverException, match="Unexpected master error code tmg-inproc: 1"):
        exchange(master, "0500027702")


def test_late_reply_arrives_ahead_of_the_next_requests_reply(model):
    model.fault("late", command=0x67)
    first = model.handle(H("05 00 02 67 00"))
    second = model.handle(H("08 00 02 02 00 10 00 00"))
    assert first == []
    assert [t[3] for t in second] == [0x67, 0x09]


def test_late_reply_is_refused_as_the_answer_to_another_request(zm, master):
    master.model.fault("late", command=0x67)
    with pytest.raises(OSError):
        exchange(master, "0500026700")
    # the stale master info reply comes first and carries the wrong code
    with pytest.raises(zm.Kolbrand.IOLinkException):
        master.read(0, 16, stat=object())
