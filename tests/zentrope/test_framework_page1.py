"""Direct Parameter page 1: decoding the page and its single octets, and
encoding a process-data length octet."""
from decimal import Decimal
import math

import pytest

EXAMPLE_PAGE = bytes.fromhex("00 00 23 11 11 02 01 00 8E 00 01 02 00 00 00 00")


@pytest.fixture
def Z(zm):
    return zm.Zentrope


def test_example_page_decodes_in_order(zm, Z):
    page, pdIn, pdOut = Z.parseDirectParameterPage(EXAMPLE_PAGE)
    assert (pdIn, pdOut) == (1, 1)
    assert list(page.items())[:7] == [
        ("Device ID", 258),
        ("Vendor ID", 142),
        ("IO-Link Version ID", "1.1"),
        ("Master Cycle Time", "none"),
        ("Min Cycle Time", "3.5ms"),
        ("Process Data Input Length", {"Type": "2 bits", "Byte Length": 1, "SIO Supported": False}),
        ("Process Data Output Length", {"Type": "1 bits", "Byte Length": 1}),
    ]
    assert list(page)[7:] == ["Frame Capability"]
    assert page["Frame Capability"] == zm.Kolbrand.parseMseqCapability(0x11, 1, 1)
    assert list(page["Process Data Input Length"]) == ["Type", "Byte Length", "SIO Supported"]


def test_frame_capability_gets_the_octet_lengths_of_the_process_data(zm, Z):
    page = bytearray(16)
    page[3], page[5], page[6] = 0x1B, 0x83, 0x00   # 4 octets in, nothing out
    decoded, pdIn, pdOut = Z.parseDirectParameterPage(bytes(page))
    assert (pdIn, pdOut) == (4, 0)
    assert decoded["Frame Capability"] == zm.Kolbrand.parseMseqCapability(0x1B, 4, 0)


def test_ids_are_big_endian_and_unsigned(Z):
    page = bytearray(16)
    page[7:9] = b"\xff\xfe"
    page[9:12] = b"\xff\x00\x01"
    decoded, _, _ = Z.parseDirectParameterPage(page)
    assert (decoded["Vendor ID"], decoded["Device ID"]) == (0xFFFE, 0xFF0001)


@pytest.mark.parametrize("convert", [bytes, bytearray, list, tuple, memoryview,
                                     lambda b: "".join(map(chr, b))])
def test_page_may_be_bytes_a_list_or_text(Z, convert):
    assert Z.parseDirectParameterPage(convert(EXAMPLE_PAGE)) == Z.parseDirectParameterPage(EXAMPLE_PAGE)


@pytest.mark.parametrize("length, vendor, device", [
    (7, 0, 0), (8, 0x01, 0), (9, 0x0102, 0), (10, 0x0102, 0x03), (11, 0x0102, 0x0304), (12, 0x0102, 0x030405),
])
def test_short_pages_decode_with_shorter_id_slices(Z, length, vendor, device):
    page = bytes(7) + bytes([1, 2, 3, 4, 5])
    decoded, _, _ = Z.parseDirectParameterPage(page[:length])
    assert (decoded["Vendor ID"], decoded["Device ID"]) == (vendor, device)


@pytest.mark.parametrize("page, subIdx", [(bytes(6), 0), (b"", 0), (b"", 5), ([], 1), ("", 2)])
def test_too_short_pages_raise_index_error(Z, page, subIdx):
    with pytest.raises(IndexError):
        Z.parseDirectParameterPage(page, subIdx)


@pytest.mark.parametrize("page", [[0] * 15 + [256], [-1] + [0] * 15, "\u0100" + "\0" * 15])
def test_values_that_are_no_octets_are_refused(Z, page):
    with pytest.raises(ValueError):
        Z.parseDirectParameterPage(page)


@pytest.mark.parametrize("page", [[0.0] * 16, [None] * 16, 5])
def test_pages_that_are_no_integers_are_refused(Z, page):
    with pytest.raises(TypeError):
        Z.parseDirectParameterPage(page)


@pytest.mark.parametrize("page, subIdx, expected", [
    (b"\x07", 1, 7),
    (b"\x23", 2, "3.5ms"),
    (b"\x7f", 3, "31.6ms"),
    (b"\x11", 5, "1.1"),
    ("\x11\x00", 5, "1.1"),
    (b"\x50\x99", 6, {"Type": "16 bits", "Byte Length": 2, "SIO Supported": True}),
    (b"\x50", 7, {"Type": "16 bits", "Byte Length": 2}),
    (b"\x83", 7, {"Type": "4 octets", "Byte Length": 4}),
    (b"\x05", 8, 5),
    (b"\xff", 16, 255),
    ([0x11], 5.0, "1.1"),
])
def test_single_octet_decodes_by_subindex(Z, page, subIdx, expected):
    result = Z.parseDirectParameterPage(page, subIdx)
    assert result == expected and type(result) is type(expected)


def test_single_octet_four_is_the_m_sequence_capability_without_process_data(zm, Z):
    assert Z.parseDirectParameterPage(b"\x1b", 4) == zm.Kolbrand.parseMseqCapability(0x1B, 0, 0)


@pytest.mark.parametrize("code, isPdIn, expected, bits", [
    (0x83, False, {"Type": "4 octets", "Byte Length": 4}, 32),
    (0x50, True, {"Type": "16 bits", "Byte Length": 2, "SIO Supported": True}, 16),
    (0x10, True, {"Type": "16 bits", "Byte Length": 2, "SIO Supported": False}, 16),
    (0x00, False, {"Type": "none", "Byte Length": 0}, 0),
    (0x40, True, {"Type": "none", "Byte Length": 0, "SIO Supported": True}, 0),
    (0x01, False, {"Type": "1 bits", "Byte Length": 1}, 1),
    (0x09, False, {"Type": "9 bits", "Byte Length": 2}, 9),
    (0x9F, False, {"Type": "32 octets", "Byte Length": 32}, 256),
    # The octet flag counts as it stands, reserved length fields included.
    (0x80, False, {"Type": "1 octets", "Byte Length": 1}, 8),
    (0x81, False, {"Type": "2 octets", "Byte Length": 2}, 16),
    # Bit 5 is not part of the length field.
    (0x21, False, {"Type": "1 bits", "Byte Length": 1}, 1),
])
def test_parse_pd_length(Z, code, isPdIn, expected, bits):
    assert Z.parsePdLength(code, isPdIn) == (expected, bits)


@pytest.mark.parametrize("bits, sio, code", [
    (16, False, 16), (16, True, 80), (32, False, 131), (20, False, 130), (17, False, 130), (24, False, 130),
    (1, False, 1), (8, True, 72), (256, False, 159), (0, True, 0), (0, False, 0), (None, True, 0),
])
def test_encode_pd_length(Z, bits, sio, code):
    assert Z.encodePdLength(bits, sio) == code


@pytest.mark.parametrize("bits", [-1, -16, 257, 1000])
def test_encode_pd_length_refuses_lengths_an_octet_cannot_hold(Z, bits):
    with pytest.raises(ValueError):
        Z.encodePdLength(bits)


def test_encode_pd_length_needs_an_integer(Z):
    with pytest.raises(TypeError):
        Z.encodePdLength(20.0)


@pytest.mark.parametrize("sio", [False, True])
def test_every_length_round_trips_to_its_octet_count(Z, sio):
    for bits in range(1, 257):
        code = Z.encodePdLength(bits, sio)
        assert 0 <= code <= 0xFF
        decoded, decodedBits = Z.parsePdLength(code, True)
        assert decoded["Byte Length"] == math.ceil(bits / 8), bits
        assert decoded["SIO Supported"] is sio
        assert decodedBits == (bits if bits <= 16 else 8 * math.ceil(bits / 8))


def test_every_length_octet_decodes_consistently(Z):
    for code in range(256):
        decoded, bits = Z.parsePdLength(code)
        assert decoded["Byte Length"] == math.ceil(bits / 8)
        if decoded["Byte Length"]:
            # Encoding the decoded length gives the same octet count back.
            again, _ = Z.parsePdLength(Z.encodePdLength(bits))
            assert again["Byte Length"] == decoded["Byte Length"]


@pytest.mark.parametrize("code, text", [
    (0x00, "none"), (0x01, "0.1ms"), (0x05, "0.5ms"), (0x23, "3.5ms"), (0x3F, "6.3ms"), (0x40, "6.4ms"),
    (0x7F, "31.6ms"), (0x80, "32.0ms"), (0xBF, "132.8ms"), (0xC0, "invalid (192)"), (0xC8, "invalid (200)"),
    (0xFF, "invalid (255)"),
])
def test_parse_cycle_time(Z, code, text):
    assert Z.parseCycleTime(code) == text


def _cycle_time_ms(code):
    base, multiplier = code >> 6, code & 0x3F
    start, step = [(Decimal(0), Decimal("0.1")), (Decimal("6.4"), Decimal("0.4")), (Decimal(32), Decimal("1.6"))][base]
    return start + step * multiplier


def test_every_cycle_time_code_follows_the_time_base_table(Z):
    for code in range(1, 0xC0):
        assert Z.parseCycleTime(code) == "%sms" % _cycle_time_ms(code).quantize(Decimal("0.1")), code
    for code in range(0xC0, 0x100):
        assert Z.parseCycleTime(code) == "invalid (%d)" % code


@pytest.mark.parametrize("code, text", [(0x10, "1.0"), (0x11, "1.1"), (0x21, "2.1"), (0x00, "0.0"),
                                        (0xFF, "15.15"), (0x1F3, "31.3")])
def test_parse_iol_rev(Z, code, text):
    assert Z.parseIolRev(code) == text


@pytest.mark.parametrize("op", ["parsePdLength", "parseCycleTime", "parseIolRev"])
def test_octet_decoders_need_integers(Z, op):
    with pytest.raises(TypeError):
        getattr(Z, op)(1.5)


def test_to_str_keeps_text_and_decodes_bytes(Z):
    text = "abc"
    assert Z.toStr(text) is text
    assert Z.toStr(b"abc") == "abc"
    assert Z.toStr(bytearray("Müller".encode())) == "Müller"
    with pytest.raises(UnicodeDecodeError):
        Z.toStr(b"\xff")
    with pytest.raises(AttributeError):
        Z.toStr(5)
