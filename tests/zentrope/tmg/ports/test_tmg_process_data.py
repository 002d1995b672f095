"""Process data of a TMG master: requests and replies, the port status byte,
and malformed replies, which fail cleanly and store nothing."""

import pytest

from tarvix.base import Kolbrand
from peers.tmg_master import TmgDevice, telegram

H = bytes.fromhex
STAT = object()


@pytest.fixture
def pd_master(master):
    """Devices on ports 0 (12 34), 1 (56) and 3 (9A BC DE, process data invalid)."""
    m = master.model
    m.ports[1].device.pdIn = bytearray(H("56"))
    m.plug(3, TmgDevice(pdIn=H("9ABCDE")))
    m.ports[3].pdValid = False
    return master


@pytest.mark.parametrize("ports, request_, result, status", [
    (2, "050002 0A02", bytearray(), [0, 0, 0, 0]),
    (0, "050002 0A00", bytearray(H("1234")), [8, 0, 0, 0]),
    (2.7, "050002 0A02", bytearray(), [0, 0, 0, 0]),
    (True, "050002 0A01", bytearray(H("56")), [0, 8, 0, 0]),
    (None, "050002 0AFF", [bytearray(H("1234")), bytearray(H("56")), bytearray(), bytearray(H("9ABCDE"))],
     [8, 8, 0, 0]),
    (255, "050002 0AFF", [bytearray(H("1234")), bytearray(H("56")), bytearray(), bytearray(H("9ABCDE"))],
     [8, 8, 0, 0]),
    ([3, 1], "050002 0AFF", [bytearray(H("9ABCDE")), bytearray(H("56"))], [8, 8, 0, 0]),
    ((1, 1), "050002 0AFF", [bytearray(H("56")), bytearray(H("56"))], [8, 8, 0, 0]),
    ([0] * 5, "050002 0AFF", [bytearray(H("1234"))] * 4, [8, 8, 0, 0]),
])
def test_read_process_data_in(pd_master, ports, request_, result, status):
    assert pd_master.readProcessData(ports, STAT) == result
    assert pd_master.model.requests == [H(request_)]
    assert pd_master._status == status
    assert pd_master.stats == [STAT]


@pytest.mark.parametrize("ports, stat", [(2, ("port stat", 2)), (None, ("port stat", -1)), ([1], ("port stat", -1))])
def test_read_without_statistics_charges_the_port_or_the_master(pd_master, ports, stat):
    pd_master._getStat = lambda port: ("port stat", port)
    pd_master.readProcessData(ports, None)
    assert pd_master.stats == [stat]


def test_read_under_the_callers_lock_is_sent_unlocked(pd_master, monkeypatch):
    monkeypatch.setattr(pd_master, "_sendTMG", lambda *a: pytest.fail("locked exchange"))
    assert pd_master.readProcessData(0, STAT, noLock=True) == bytearray(H("1234"))


@pytest.mark.parametrize("ports, request_, result", [
    (1, "0500020D01", bytearray(H("0A0B"))),
    (None, "0500020DFF", [bytearray(), bytearray(H("0A0B")), bytearray(), bytearray(H("0C"))]),
    ([3, 1], "0500020DFF", [bytearray(H("0C")), bytearray(H("0A0B"))]),
])
def test_read_back_process_data_out(pd_master, ports, request_, result):
    pd_master.model.ports[1].pdOut = bytearray(H("0A0B"))
    pd_master.model.ports[3].pdOut = bytearray(H("0C"))
    assert pd_master.getWriteProcessData(ports, STAT) == result
    assert pd_master.model.requests == [H(request_)]
    assert pd_master._status == [0, 0, 0, 0]


@pytest.mark.parametrize("ports, pdOut, requests, result", [
    (1, H("0102"), ["0700020B010102"], 0),
    ([1], H("0102"), ["0700020B010102"], [0]),
    (1.0, b"", ["0500020B01"], 0),
    ([0, 1], [H("01"), H("02")], ["0600020B0001", "0600020B0102"], [0, 0]),
    ([0, 1], H("07"), ["0600020B0007", "0600020B0107"], [0, 0]),
    (2, bytes(32), ["2500020B02" + "00" * 32], 0),
    (2, [[1, 2, 255]], ["0800020B020102FF"], 0),
    (2, bytearray(H("AB")), ["0600020B02AB"], 0),
])
def test_write_process_data_out(pd_master, ports, pdOut, requests, result):
    assert pd_master.writeProcessData(ports, pdOut, STAT) == result
    assert pd_master.model.requests == [H(r) for r in requests]


def test_write_result_is_the_byte_after_the_port(master, canned):
    canned(telegram(0x0B, 1, b"\x05\x06"))
    assert master.writeProcessData(1, b"\x01", STAT) == 5


def test_write_to_several_ports_charges_each_port(pd_master):
    pd_master._getStat = lambda port: ("port stat", port)
    pd_master.writeProcessData([0, 1], [H("01"), H("02")], None)
    assert pd_master.stats == [("port stat", 0), ("port stat", 1)]
    assert pd_master.model.ports[0].pdOut == bytearray(H("01"))


def test_too_long_value_is_refused_for_its_port_only(zm, pd_master):
    with pytest.raises(zm.Kolbrand.DriverException, match="^Process data length exceeded$"):
        pd_master.writeProcessData([0, 1], [H("01"), bytes(33)], STAT)
    assert pd_master.model.requests == [H("0600020B0001")]


@pytest.mark.parametrize("ports, pdOut, error", [
    (255, b"\x01", Kolbrand.DriverException),
    (4, b"\x01", Kolbrand.DriverException),
    ([0, -5], b"\x01", Kolbrand.DriverException),
    (0, [[300]], ValueError),
    (0, 5, TypeError),
    ([0, 1], [b"\x01"], IndexError),
])
def test_write_refusals(pd_master, ports, pdOut, error):
    with pytest.raises(error):
        pd_master.writeProcessData(ports, pdOut, STAT)
    assert len(pd_master.model.requests) <= 1


def test_transfer_writes_out_and_reads_in(pd_master):
    pd_master.model.plug(2, TmgDevice(pdIn=H("77")))
    assert pd_master.transferProcessData(2, H("05"), STAT) == bytearray(H("77"))
    assert pd_master.model.requests == [H("0600020C0205")]
    assert pd_master._status == [0, 0, 8, 0]


def test_transfer_to_several_ports_gives_a_list(pd_master):
    assert pd_master.transferProcessData([3, 0], H("05"), STAT) == [bytearray(H("9ABCDE")), bytearray(H("1234"))]
    assert pd_master._status == [8, 0, 0, 0]


def test_process_data_invalid_follows_the_status_byte(pd_master):
    assert [pd_master.getStatusPdInvalid(p) for p in range(4)] == [True] * 4
    pd_master.readProcessData(None, STAT)
    assert [pd_master.getStatusPdInvalid(p) for p in range(4)] == [False, False, True, True]
    pd_master.model.ports[0].pdValid = False
    pd_master.readProcessData(0, STAT)
    assert pd_master.getStatusPdInvalid(0) is True


@pytest.mark.parametrize("port", [4, -1])
def test_process_data_invalid_of_a_port_the_master_lacks(pd_master, port):
    with pytest.raises(IndexError):
        pd_master.getStatusPdInvalid(port)


# --- replies that are short, malformed or of another kind ------------------------

@pytest.mark.parametrize("call, reply, text", [
    # one port, process data in without its status byte
    (("readProcessData", 1), telegram(0x0A, 1), "Invalid process data length"),
    # a block that runs past the end of the reply
    (("readProcessData", None), telegram(0x0A, 0xFF, H("031234")), "Invalid process data length"),
    (("readProcessData", None), telegram(0x0A, 0xFF, H("021208") + H("05")), "Invalid process data length"),
    (("getWriteProcessData", None), telegram(0x0D, 0xFF, H("0201")), "Invalid process data length"),
    # transfer confirmation without a status byte
    (("transferProcessData", 1), telegram(0x0C, 1), "Invalid process data length"),
    # write confirmation that ends with the port byte
    (("writeProcessData", 1), telegram(0x0B, 1), "Failed to write process data: no result from port 1"),
    # another confirmation: the master's error
    (("readProcessData", 1), telegram(0x02, 1, b"\x07"), "Unexpected master error code tmg-inproc: 7"),
    (("writeProcessData", 1), telegram(0x02, 1, b"\x07"), "Unexpected master error code tmg-inproc: 7"),
    (("getWriteProcessData", 1), telegram(0x09, 1), "Unexpected response tmg-inproc: 09.01"),
])
def test_malformed_reply_is_a_driver_exception_and_stores_nothing(zm, master, canned, call, reply, text):
    name, ports = call
    canned(reply)
    args = (ports, b"\x05", STAT) if name in ("writeProcessData", "transferProcessData") else (ports, STAT)
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        getattr(master, name)(*args)
    assert str(info.value) == text
    assert master._status == [0, 0, 0, 0]


@pytest.mark.parametrize("ports, text", [([0, 2], "No process data of port 2")])
def test_listed_port_beyond_the_blocks_of_the_reply_is_refused(zm, master, canned, ports, text):
    canned(telegram(0x0A, 0xFF, H("021208") + H("023400")))
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master.readProcessData(ports, STAT)
    assert str(info.value) == text
    # the blocks that did arrive were genuine
    assert master._status == [8, 0, 0, 0]


def test_io_link_error_reply_is_an_io_link_exception(zm, master, canned):
    canned(telegram(0x03, 1, H("8011")))
    with pytest.raises(zm.Kolbrand.IOLinkException) as info:
        master.readProcessData(1, STAT)
    assert info.value.code == 0x8011
    assert master._status == [0, 0, 0, 0]


def test_all_ports_reply_with_fewer_blocks_gives_a_shorter_list(master, canned):
    canned(telegram(0x0A, 0xFF, H("021208") + H("00")))
    # an empty block reports its own length byte as status
    assert master.readProcessData(None, STAT) == [bytearray(H("12")), bytearray()]
    assert master._status == [8, 0, 0, 0]


def test_blocks_beyond_the_port_count_are_ignored(tmg_master, canned):
    drv = tmg_master(numPorts=2)
    drv.model.handle = lambda request: [telegram(0x0A, 0xFF, H("021208") + H("023408") + H("025608"))]
    assert drv.readProcessData(None, STAT) == [bytearray(H("12")), bytearray(H("34"))]


@pytest.mark.parametrize("ports, expected", [
    (3, 3), (True, 1), (2.9, 2), (None, 255), ([1, 2], 255), ((1,), 255), ("x", 255),
])
def test_port_byte_of_a_read(zm, ports, expected):
    got = zm.TmgMasterDriver._parsePdPorts(ports)
    assert got == expected and type(got) is int


def test_reply_entries_are_picked_in_the_order_asked(zm):
    pick = zm.TmgMasterDriver._processPDret
    assert pick([2, 0, 2], ["a", "b", "c"]) == ["c", "a", "c"]
    assert pick(None, ["a"]) == ["a"]
    assert pick(1, "value") == "value"


@pytest.mark.parametrize("usb", [False, True], ids=["tmg-ip", "tmg-usb"])
def test_result_bytes_are_read_after_the_port_byte_on_both_transports(tmg_master, usb):
    """Both transports settle on one reply layout: the result byte of a
    process-data write and of a port command follows the reply's port byte."""
    drv = tmg_master(numPorts=4, usb=usb)
    replies = iter([telegram(0x0B, 2, b"\x05"), telegram(0x01, 2, b"\x06"), telegram(0x0A, 2, H("3408"))])
    drv.model.handle = lambda request: [next(replies)]
    assert drv.writeProcessData(2, b"\x01", STAT) == 5
    assert drv._setCommand(2, 6) == 6
    assert drv.readProcessData(2, STAT) == bytearray(H("34"))
    assert drv._status[2] == 8


@pytest.mark.parametrize("call, ports, refused", [
    ("readProcessData", 4, 4),
    ("readProcessData", -1, -1),
    ("readProcessData", [0, 4], 4),
    ("readProcessData", [-1], -1),
    ("getWriteProcessData", 9, 9),
    ("writeProcessData", 4, 4),
    ("writeProcessData", [0, -5], -5),
    ("transferProcessData", [1, 7], 7),
])
def test_a_port_the_master_does_not_have_is_refused_before_anything_is_sent(pd_master, call, ports, refused):
    args = (ports, b"\x05", STAT) if call in ("writeProcessData", "transferProcessData") else (ports, STAT)
    with pytest.raises(Kolbrand.DriverException, match=r"^Master tmg-inproc has no port %s\.$" % refused):
        getattr(pd_master, call)(*args)
    assert pd_master.model.requests == []
