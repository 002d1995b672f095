"""The data storage image of a TMG master's port: its CRC, the writer and
the reader in both formats (pre-V3 and V3), and the download chunk
telegram."""

import random
import struct

import pytest

H = bytes.fromhex

# A reference content and its image in both formats: vendor id 01 23, device
# id 45 67 89, checksum 0A 0B 0C 0D, index 0x10 subindex 0 = 41 42 and index
# 0x40 subindex 1 = 07.
EXAMPLE = (0x0123, 0x456789, 0x0A0B0C0D, [(0x10, 0), (0x40, 1)], {0x10: {0: b"AB"}, 0x40: {1: b"\x07"}})
EXAMPLE_PRE_V3 = H("08 24 18 00 0A 0B 0C 0D 01 23 45 67 89 00 00 10 00 00 02 41 42 40 00 01 01 07")
EXAMPLE_V3 = H("90 F5 41 1F 01 0B 00 0A 0B 0C 0D 01 23 45 67 89 00 00 00 00 10 00 02 41 42 00 40 01 01 07")
EMPTY = (0, 0, 0, [], {}, 0)


@pytest.fixture
def T(zm):
    return zm.TmgMasterDriver


def crc(T, data, start):
    return T._crc16Xmodem(data, start)


def with_crc(T, body, isV3=False):
    """An image whose CRC field is right for `body` (everything after the CRC)."""
    covered = body[3:] if isV3 else body
    return struct.pack("<H", T._crc16Xmodem(covered, 0 if isV3 else 0xFFFF)) + body


def pre_v3(T, vid=0x0123, did=0x456789, chksum=0x0A0B0C0D, entries=b"", length=None):
    length = 13 + len(entries) if length is None else length
    body = struct.pack("<H", length) + struct.pack(">IH", chksum, vid) + did.to_bytes(3, "big") + b"\0\0" + entries
    return with_crc(T, body)


def v3(T, vid=0x0123, did=0x456789, chksum=0x0A0B0C0D, entries=b"", length=None):
    length = len(entries) if length is None else length
    body = (H("41 1F 01") + struct.pack("<H", length) + struct.pack(">IH", chksum, vid) + did.to_bytes(3, "big")
            + b"\0\0\0" + entries)
    return with_crc(T, body, isV3=True)


# --- CRC ---------------------------------------------------------------------

@pytest.mark.parametrize("data, start, expected", [
    (b"123456789", 0xFFFF, 0x29B1),       # CRC-16/CCITT-FALSE check value
    (b"123456789", 0, 0x31C3),            # CRC-16/XMODEM check value
    (b"", 0xFFFF, 0xFFFF),
    (b"", 0, 0),
    (b"", 0x12345, 0x2345),
    (b"123456789", 0x1FFFF, 0x29B1),      # a wider start acts as its low 16 bits
    (bytearray(b"123456789"), 0, 0x31C3),
    (list(b"123456789"), 0, 0x31C3),      # any indexable sequence of byte values
    (EXAMPLE_PRE_V3[2:], 0xFFFF, 0x2408),
    (EXAMPLE_V3[5:], 0, 0xF590),
])
def test_crc16_catalogue_values(T, data, start, expected):
    assert crc(T, data, start) == expected


def test_crc16_defaults_to_start_ffff(T):
    assert T._crc16Xmodem(b"123456789") == 0x29B1


# --- writer ------------------------------------------------------------------

@pytest.mark.parametrize("isV3, image", [(False, EXAMPLE_PRE_V3), (True, EXAMPLE_V3)])
def test_writer_builds_the_reference_images(T, isV3, image):
    assert T._genDataStorageData(*EXAMPLE, 0, isV3) == image


def test_writer_defaults_to_pre_v3_and_ignores_ds0(T):
    assert T._genDataStorageData(*EXAMPLE, "anything") == EXAMPLE_PRE_V3


def test_writer_takes_is_v3_by_its_truth_value(T):
    assert T._genDataStorageData(*EXAMPLE, 0, [1]) == EXAMPLE_V3


def test_writer_keeps_the_low_24_bits_of_the_device_id(T):
    image = T._genDataStorageData(1, 2 ** 24 + 1, 0, [], {}, None)
    assert image[10:13] == H("00 00 01")


@pytest.mark.parametrize("isV3", [False, True])
def test_writer_length_counts_only_the_entries_written(T, isV3):
    # A value the index list does not name adds nothing to the image, so the
    # image still reads back as written.
    vid, did, chksum, indexList, dsdata = EXAMPLE
    extra = {0x10: {0: b"AB", 5: b"unlisted"}, 0x40: {1: b"\x07"}, 0x41: {0: b"x"}}
    image = T._genDataStorageData(vid, did, chksum, indexList, extra, None, isV3)
    assert image == (EXAMPLE_V3 if isV3 else EXAMPLE_PRE_V3)


def test_writer_length_counts_a_repeated_pair_twice(T):
    image = T._genDataStorageData(1, 2, 3, [(0x10, 0), (0x10, 0)], {0x10: {0: b"AB"}}, None)
    assert struct.unpack_from("<H", image, 2)[0] == 13 + 2 * 6
    assert T._processDataStorageData(1, {0: image})[3] == [(0x10, 0), (0x10, 0)]


@pytest.mark.parametrize("args, error", [
    ((0x10000, 0, 0, [], {}), struct.error),
    ((-1, 0, 0, [], {}), struct.error),
    ((1, 2 ** 32, 0, [], {}), struct.error),
    ((1, 0, 2 ** 32, [], {}), struct.error),
    ((1, 0, 1.5, [], {}), struct.error),
    ((1, 0, 0, [(0x10000, 0)], {0x10000: {0: b""}}), struct.error),
    ((1, 0, 0, [(1, 256)], {1: {256: b""}}), struct.error),
    ((1, 0, 0, [(1, 0)], {1: {0: bytes(256)}}), struct.error),
    ((1, 0, 0, [(1, 0)] * 300, {1: {0: bytes(255)}}), struct.error),   # length above 0xFFFF
    ((1, 0, 0, [(1, 0)], {1: {}}), KeyError),
    ((1, 0, 0, [(1, 0)], {}), KeyError),
    ((1, 0, 0, [1], {}), TypeError),
    ((1, 0, 0, [(1, 0, 0)], {}), ValueError),
    ((1, 0, 0, [(1,)], {}), ValueError),
])
def test_writer_fails_on_values_that_do_not_fit(T, args, error):
    with pytest.raises(error):
        T._genDataStorageData(*args, None)


# --- reader: golden images and round trips -----------------------------------

@pytest.mark.parametrize("isV3, image", [(False, EXAMPLE_PRE_V3), (True, EXAMPLE_V3)])
def test_reader_reads_the_reference_images(T, isV3, image):
    assert T._processDataStorageData(1, {0: image}, isV3) == (*EXAMPLE, None)


@pytest.mark.parametrize("isV3, image", [(False, EXAMPLE_PRE_V3), (True, EXAMPLE_V3)])
def test_reader_joins_the_chunks_in_number_order(T, isV3, image):
    chunks = {2: image[20:], 0: image[:7], 1: bytearray(image[7:20]), 7: b"ignored"}
    assert T._processDataStorageData(3, chunks, isV3) == (*EXAMPLE, None)


def random_content(rng, isV3):
    pairs = set()
    while len(pairs) < rng.randint(1 if isV3 else 0, 12):
        pairs.add((rng.randint(1, 0xFFFF), rng.randint(0, 255)))
    indexList = list(pairs)
    rng.shuffle(indexList)
    dsdata = {}
    for index, sub in indexList:
        dsdata.setdefault(index, {})[sub] = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))
    return (rng.randint(1, 0xFFFF), rng.randint(0, 0xFFFFFF), rng.randint(0, 2 ** 32 - 1), indexList, dsdata)


@pytest.mark.parametrize("isV3", [False, True])
@pytest.mark.parametrize("seed", range(25))
def test_reader_gives_back_what_the_writer_wrote(T, isV3, seed):
    rng = random.Random(seed * 2 + isV3)
    content = random_content(rng, isV3)
    image = T._genDataStorageData(*content, None, isV3)
    # Cut into chunks as an upload delivers them.
    size = rng.randint(1, 64)
    chunks = {n: image[i:i + size] for n, i in enumerate(range(0, len(image), size))}
    assert T._processDataStorageData(len(chunks), chunks, isV3) == (*content, None)


# --- reader: empty content and the checks in their order -------------------------

def test_reader_with_no_chunks_gives_the_empty_content(T):
    result = T._processDataStorageData(0, {})
    assert result == EMPTY and result[5] == 0 and result[5] is not None


@pytest.mark.parametrize("make, isV3", [
    (lambda T: b"\xAA\xBB", False),                                       # length 0
    (lambda T: b"\xAA\xBB" + v3(T, length=0)[2:19], True),                # length 0, CRC not checked
    (lambda T: pre_v3(T, vid=0), False),                                  # vendor id 0
    (lambda T: b"\0\0" + pre_v3(T, vid=0)[2:], False),                    # ... whatever its CRC
    (lambda T: v3(T, vid=0, entries=H("00 10 00 01 07")), True),
    (lambda T: T._genDataStorageData(0x0123, 1, 2, [], {}, None, True), True),   # V3 without entries
])
def test_reader_gives_the_empty_content_for_length_or_vendor_id_zero(T, make, isV3):
    assert T._processDataStorageData(1, {0: make(T)}, isV3) == EMPTY


def test_reader_reads_a_header_only_pre_v3_image(T):
    assert T._processDataStorageData(1, {0: pre_v3(T)}) == (0x0123, 0x456789, 0x0A0B0C0D, [], {}, None)


def hexdump(data):
    return " ".join("%02X" % b for b in data)


def corrupt_crc(image):
    return bytes([image[0] ^ 0xFF]) + image[1:]


# Each case breaks one rule and also every later one, so the message shows
# which check comes first.
CHECK_ORDER = [
    ("chunk missing before the size is looked at",
     lambda T: (3, {0: EXAMPLE_PRE_V3[:2], 2: b""}, False), "Missing data storage chunk: 1"),
    ("size before CRC",
     lambda T: (1, {0: corrupt_crc(EXAMPLE_PRE_V3) + b"\0"}, False), "Wrong data storage size: 25/24"),
    ("empty image",
     lambda T: (1, {0: b""}, False), "Wrong data storage size: -2/0"),
    ("empty V3 image",
     lambda T: (1, {0: b""}, True), "Wrong data storage size: -19/0"),
    ("pre-V3 image read as V3",
     lambda T: (1, {0: EXAMPLE_PRE_V3}, True), "Wrong data storage size: 7/3083"),
    ("CRC before the V3 header",
     lambda T: (1, {0: corrupt_crc(EXAMPLE_V3[:2] + b"\x42" + EXAMPLE_V3[3:])}, True),
     "Data storage check failed. Please contact developer! V3 = True, data: "
     + hexdump(corrupt_crc(EXAMPLE_V3[:2] + b"\x42" + EXAMPLE_V3[3:]))),
    ("CRC before the entries",
     lambda T: (1, {0: corrupt_crc(pre_v3(T, entries=H("10 00 00 09 41")))}, False),
     "Data storage check failed. Please contact developer! V3 = False, data: "
     + "%s"),
    ("V3 header, which the CRC does not cover",
     lambda T: (1, {0: EXAMPLE_V3[:3] + b"\x1E" + EXAMPLE_V3[4:]}, True),
     "Data storage unknown header. Please contact developer! data: "
     + hexdump(EXAMPLE_V3[:3] + b"\x1E" + EXAMPLE_V3[4:])),
    ("entry running past the end",
     lambda T: (1, {0: pre_v3(T, entries=H("10 00 00 09 41"))}, False), "Data storage too short: 17/28 Bytes"),
    ("entry running past the end, V3",
     lambda T: (1, {0: v3(T, entries=H("00 10 00 02 41 42 00 11 00 05 01"))}, True),
     "Data storage too short: 27/34 Bytes"),
]


@pytest.mark.parametrize("case, make, message", CHECK_ORDER, ids=[c[0] for c in CHECK_ORDER])
def test_reader_checks_in_order_with_their_messages(zm, T, case, make, message):
    numChunks, chunks, isV3 = make(T)
    if "%s" in message:
        message = message % hexdump(b"".join(chunks[i] for i in range(numChunks)))
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        T._processDataStorageData(numChunks, chunks, isV3)
    assert info.value.args == (message,)


def test_reader_names_the_v3_flag_as_given(zm, T):
    image = corrupt_crc(EXAMPLE_PRE_V3)
    with pytest.raises(zm.Kolbrand.DriverException, match=r"V3 = 0, data: "):
        T._processDataStorageData(1, {0: image}, 0)


@pytest.mark.parametrize("tail", [
    H("00"), H("00 00"), H("00 00 00"),           # zero bytes counted by the length field
    H("00 00 07 01 02 40 00 01 01 07"),          # index 0, and an entry after it
])
def test_reader_ends_the_entries_at_index_zero(T, tail):
    image = pre_v3(T, entries=H("10 00 00 02 41 42") + tail)
    assert T._processDataStorageData(1, {0: image}) == (0x0123, 0x456789, 0x0A0B0C0D, [(0x10, 0)],
                                                         {0x10: {0: b"AB"}}, None)


@pytest.mark.parametrize("tail", [H("05"), H("05 00"), H("05 00 01")])
def test_reader_fails_on_an_entry_head_cut_by_the_end(T, tail):
    image = pre_v3(T, entries=H("10 00 00 01 41") + tail)
    with pytest.raises(IndexError):
        T._processDataStorageData(1, {0: image})


def test_reader_keeps_a_repeated_pair_twice_and_the_later_value(T):
    image = pre_v3(T, entries=H("10 00 00 01 41 10 00 00 01 42"))
    assert T._processDataStorageData(1, {0: image})[3:5] == ([(0x10, 0), (0x10, 0)], {0x10: {0: b"B"}})


def test_an_entry_written_with_index_zero_ends_the_entries_read_back(T):
    image = T._genDataStorageData(1, 2, 3, [(0x10, 0), (0, 1), (0x11, 0)],
                                  {0x10: {0: b"A"}, 0: {1: b"B"}, 0x11: {0: b"C"}}, None)
    assert T._processDataStorageData(1, {0: image})[3] == [(0x10, 0)]


@pytest.mark.parametrize("numChunks, chunks, error", [
    (1.0, {0: EXAMPLE_PRE_V3}, TypeError),
    (1, {0: "text"}, TypeError),
    (1, {0: 5}, TypeError),
])
def test_reader_refuses_what_is_no_chunk_list(T, numChunks, chunks, error):
    with pytest.raises(error):
        T._processDataStorageData(numChunks, chunks)


# --- the download chunk telegram ---------------------------------------------------

@pytest.mark.parametrize("port, cnt, data, text", [
    (1, 0x81, H("12 34 56"), "0B00021701810300123456"),
    (0, 0x00, b"", "0800021700000000"),
    (3, 0x7F, bytearray(b"\xab\xcd"), "0A000217037F0200ABCD"),
    (255, 0xFF, [0, 255], "0A000217FFFF020000FF"),
    (2, 1, bytes(300), "3401021702012C01" + "00" * 300),
])
def test_chunk_telegram_golden_text(T, port, cnt, data, text):
    assert T._genDataStorageChunk(port, cnt, data) == text


@pytest.mark.parametrize("port, cnt, data", [
    (256, 0, b""), (-1, 0, b""), (0, 256, b""), (0, -1, b""), ("1", 0, b""), (0, 0, [256]),
    (0, 0, bytes(0xFFFF - 7)),
])
def test_chunk_telegram_refuses_fields_that_do_not_fit(T, port, cnt, data):
    with pytest.raises(ValueError):
        T._genDataStorageChunk(port, cnt, data)
