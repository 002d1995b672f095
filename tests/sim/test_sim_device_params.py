"""Parameter read and write of a simulated device: checks against the
description, record items and array elements, empty parameters, length and
value checks, and what a write commands."""
import pytest

from tarvix.standin_sim import Description, array, item, record, variable


@pytest.fixture
def IOL(zm):
    return zm.Kolbrand.IOLinkException


@pytest.fixture
def zdev(connected, make_front):
    """A connected temperature sensor at port 2 whose empty parameters read as zero."""
    dev = make_front(driverOptions={}).createDevice(connected, 2)
    dev.connect()
    return dev


@pytest.mark.parametrize("index, subIdx, text", [
    (0x99, 0, "Index not available"),
    (0x42, 1, "Subindex not available"),
    (0x43, 0, "Access denied"),
    (0x40, 2, "Access denied"),
])
def test_read_refusals_carry_the_isdu_code(IOL, device, index, subIdx, text):
    with pytest.raises(IOL, match="^%s$" % text) as err:
        device.read(index, subIdx)
    assert err.value.code == device.iodd._getError(text)
    assert device.stat.receiveDuration.count == 0


def test_unchecked_read_of_write_only_values_and_missing_index(IOL, device, core):
    assert core.read(device, 0x43, 0, False) == b"\x00"
    assert core.read(device, 0x40, 2, False) == b"\x02"
    with pytest.raises(IOL, match="Index not available"):
        core.read(device, 0x99, 0, False, {0x99: b"\x01"})
    with pytest.raises(IOL, match="Subindex not available"):
        core.read(device, 0x42, 1, False)


def test_items_of_a_read_only_record_are_readable(device):
    assert device.read(0, 4) == b"\x0b"


@pytest.mark.parametrize("stored, subIdx, expected", [
    (b"\xab\xcd", 1, b"\xab"),
    (b"\xab\xcd", 2, b"\x0c"),
    (b"\xab\xcd", 3, b"\x0d"),
    # A value shorter than the record reads as if zero bits stood in front.
    (b"\xcd", 1, b"\x00"),
    (b"\xcd", 2, b"\x0c"),
])
def test_record_item_cut(device, core, stored, subIdx, expected):
    device.data[0x40] = stored
    assert core.read(device, 0x40, subIdx, False) == expected
    assert device.data[0x40] == stored


@pytest.mark.parametrize("subIdx, expected", [(1, b"\x11"), (2, b"\x22"), (3, b"\x33")])
def test_array_element_cut(device, subIdx, expected):
    device.data[0x41] = b"\x11\x22\x33"
    assert device.read(0x41, subIdx) == expected


def test_array_element_beyond_the_last(IOL, device):
    device.data[0x41] = b"\x11\x22\x33"
    with pytest.raises(IOL, match="Subindex not available"):
        device.read(0x41, 4)


def test_upper_nibble_of_a_one_byte_record(sim, make_front):
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 1}, variables={
        0x50: record("Nibbles", 8, [item("High", 1, "UIntegerT", 4, 4, rw="rw"), item("Low", 2, "UIntegerT", 0, 4)])})
    dev = make_front(d).createDevice(baseDrv=base)
    dev.data[0x50] = b"\xab"
    assert dev.core.read(0x50, 1) == b"\x0a" and dev.data[0x50] == b"\xab"


def test_dictionary_values_are_read_by_subindex(device, core):
    device.data[0x40] = {0: b"whole", 3: b"three"}
    assert (device.read(0x40), device.read(0x40, 3)) == (b"whole", b"three")


@pytest.mark.parametrize("flags, expected", [
    ((False, False), None),
    ((True, False), b"\x00\xfa"),
    ((False, True), b"\x00\x00"),
    ((True, True), b"\x00\x00"),
])
def test_empty_parameter_reads(device, flags, expected):
    device.readDefaultIfEmpty, device.readZeroIfEmpty = flags
    assert device.read(0x42) == expected
    assert device.stat.receiveDuration.count == 1


def test_subindex_of_an_empty_record_reads_the_item_default(device):
    assert device.read(0x40, 1) == b"\x28"


def test_data_views(device, core):
    device.data[0x42] = b"\x00\x01"
    assert core.read(device, 0x42, 0, True, {0x42: b"\x00\x02"}) == b"\x00\x02"
    # A view without the index counts as empty, whatever memory holds.
    assert core.read(device, 0x42, 0, True, {}) == b"\x00\xfa"
    assert core.read(device, 0x41, 2, True, b"\x01\x02\x03") == b"\x02"


def test_checksum_is_refreshed_only_for_whole_record_and_checksum(device, core, monkeypatch):
    calls = []
    monkeypatch.setattr(device, "_updateDSchecksum", lambda: calls.append(1))
    for sub in (1, 2, 3, 5):
        core.read(device, 3, sub, False)
    assert calls == []
    device.read(3, 4)
    device.read(3)
    assert calls == [1, 1]


def test_checksum_without_a_raw_value_is_refused_and_not_written(zm, device, monkeypatch):
    before = device.data[3]
    monkeypatch.setattr(device.iodd, "readRaw", lambda index, sub: None)
    with pytest.raises(zm.Kolbrand.DriverException, match="index 64"):
        device.read(3)
    assert device.data[3] == before


def test_sim_data_reads_the_pending_block(zm, device):
    pending = {0x42: b"\x00\x07"}
    reader = zm.SimData(device, pending)
    assert (reader._vlm, reader._blockdata) == (device.iodd, pending)
    assert reader.read(0x42) == 7 and reader.readRaw(0x42) == b"\x00\x07"
    pending[0x42] = b"\x00\x08"
    assert reader.read(device.iodd._getVar(0x42)) == 8
    seen = []
    device.iodd._readRawEx = lambda *args: seen.append(args)
    reader.readRaw()
    assert seen == [("??", 0, pending)]


# --- write ----------------------------------------------------------------------------------


@pytest.mark.parametrize("index, subIdx, data, text", [
    (0x99, 0, b"\x01", "Index not available"),
    (0x99, 0, None, "Index not available"),
    (0x42, 1, b"\x01", "Subindex not available"),
    (0x40, 4, b"\x01", "Subindex not available"),
    (0x42, -1, b"\x01", "Subindex not available"),
    (0, 0, bytes(16), "Access denied"),
    (0x40, 3, b"\x01", "Access denied"),
    (0x42, 0, b"\x01", "Parameter length underrun"),
    (0x42, 0, b"\x00\x01\x02", "Parameter length overrun"),
    (0x45, 0, b"123456789", "Parameter length overrun"),
])
def test_write_refusals_store_nothing(IOL, device, index, subIdx, data, text):
    before = dict(device.data)
    with pytest.raises(IOL, match="^%s$" % text):
        device.write(index, subIdx, data)
    assert device.data == before and device.stat.receiveDuration.count == 0


def test_unchecked_write_of_a_read_only_variable(device, core):
    assert core.write(device, 0x10, 0, b"abc", False) == 0
    assert device.data[0x10] == b"abc" + bytes(61)


def test_text_is_padded_to_its_length(device):
    device.write(0x45, 0, b"abc")
    assert device.data[0x45] == b"abc\0\0\0\0\0"


@pytest.mark.parametrize("stored, subIdx, data, expected", [
    (b"\xab\xcd", 2, b"\x05", b"\xab\x5d"),
    # Only the lower four bits of the byte count for a 4-bit item.
    (b"\xab\xcd", 2, b"\xf5", b"\xab\x5d"),
    (b"\xab\xcd", 1, b"\x99", b"\x99\xcd"),
])
def test_record_item_merge(device, stored, subIdx, data, expected):
    device.data[0x40] = stored
    assert device.write(0x40, subIdx, data) == 0
    assert device.data[0x40] == expected


def test_array_element_merge_and_beyond_the_last(IOL, device):
    device.data[0x41] = b"\x11\x22\x33"
    device.write(0x41, 2, b"\x99")
    assert device.data[0x41] == b"\x11\x99\x33"
    with pytest.raises(IOL, match="Subindex not available"):
        device.write(0x41, 4, b"\x01")


def test_whole_write_changes_only_the_writable_items(device):
    device.data[0x40] = b"\x11\x22"
    device.write(0x40, 0, b"\xaa\xbb")
    # Threshold (rw) and Hysteresis (wo) take the new bits; Mode (ro) keeps its own.
    assert device.data[0x40] == b"\xaa\xb2"


def test_whole_write_of_a_record_without_item_rights_replaces_it(device):
    device.write(0, 0, bytes(range(16)), False, False)
    assert device.data[0] == bytes(range(16))


def test_subindex_write_into_an_empty_record(zm, device, zdev):
    with pytest.raises(zm.Kolbrand.DriverException, match="^Cannot write sub index of empty record or array$"):
        device.write(0x40, 1, b"\x7f")
    zdev.write(0x40, 1, b"\x7f")
    assert zdev.data[0x40] == b"\x7f\x00" and zdev.read(0x40, 3) == b"\x00"


def test_none_stores_none_without_checks(device):
    device.write(0x40, 2, None)
    assert device.data[0x40] is None and device.stat.receiveDuration.count == 1


def test_value_check(device, core):
    with pytest.raises(Exception, match="out of range"):
        device.write(0x42, 0, b"\x03\xe9")
    assert 0x42 not in device.data
    core.write(device, 0x42, 0, b"\x03\xe9", True, False)
    assert device.data[0x42] == b"\x03\xe9"


def test_write_command_runs_after_the_store(IOL, device, core, zm):
    with pytest.raises(IOL, match="Function not available"):
        core.write(device, 2, 0, b"\x55", True, False)
    assert device.data[2] == b"\x55" and device.stat.receiveDuration.count == 0
    device.write(2, 0, b"\x03")
    assert device._blockparamState == zm.SimCore.ParamState.DOWNLOAD


def test_block_download_collects_apart(device):
    device.data[0x40] = b"\x11\x22"
    device.write(2, 0, b"\x03")
    device.write(0x42, 0, b"\x00\x05")
    device.write(0x40, 1, b"\x33")
    device.write(0x40, 3, b"\x01", False)
    assert device._blockWriteData == {0x42: b"\x00\x05", 0x40: b"\x33\x21"}
    assert 0x42 not in device.data and device.data[0x40] == b"\x11\x22"
    device.write(2, 0, b"\x04")
    assert device.data[0x42] == b"\x00\x05" and device.data[0x40] == b"\x33\x21"


def test_ds_command_only_with_data_storage_parameters(device, zm, sim, make_front):
    device.write(3, 1, b"\x01")
    assert device._dsState == zm.SimCore.ParamState.UPLOAD
    base = sim() if False else device.baseDrv
    d = Description(identity={"vendorId": 1, "deviceId": 1}, variables={3: record("DS", 16, [
        item("DS Command", 1, "UIntegerT", 8, 8, rw="rw"), item("Other", 2, "UIntegerT", 0, 8, rw="rw")])})
    other = make_front(d, driverOptions={}).createDevice(device.master, 5)
    other.connect()
    other.write(3, 1, b"\x01")
    assert other.data[3] == b"\x01\x00" and other._dsState == zm.SimCore.ParamState.INACTIVE


def test_process_data_selection(device, log_lines):
    device.write(0x44, 0, b"\x01")
    assert device.iodd._pdSelection == "Temperature and switch"
    device.write(0x44, 0, b"\x05", True, False)
    assert device.data[0x44] == b"\x05"
    assert ("WARNING", "Simulator process data selection variable set to invalid value: 5") in log_lines


def test_part_byte_record_keeps_whole_bytes(sim, make_front):
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 1}, variables={
        0x51: record("Twelve", 12, [item("High", 1, "UIntegerT", 4, 8, rw="rw"), item("Low", 2, "UIntegerT", 0, 4,
                                                                                    rw="rw")])})
    dev = make_front(d, driverOptions={}).createDevice(baseDrv=base)
    dev.core.write(0x51, 2, b"\x0f", True, False)
    assert dev.data[0x51] == b"\x00\xf0"
    assert dev.core.read(0x51, 2) == b"\x0f"


def test_short_item_data_is_refused_before_anything_is_stored(IOL, zdev):
    zdev.data[0x40] = b"\x11\x22"
    with pytest.raises(IOL, match="Parameter length underrun"):
        zdev.write(0x40, 1, b"")
    assert zdev.data[0x40] == b"\x11\x22"


# Places a description may hold that no IO-Link record has: offsets and lengths
# whose sum or product overflows 64 bits, and values longer than the 232 octets
# an ISDU carries. The cut and the merge refuse them with DriverException and
# leave the stored value as it was.
HUGE = 2 ** 63 - 8


def array_of_64_bits(elemBits, count):
    """An array variable of 64 bits whose element description says otherwise."""
    var = array("A", "UIntegerT", 8, 8)
    var["array"].update(bitLen=elemBits, count=count)
    return var


HOSTILE_PLACES = {
    "offset near 2**63": record("R", 64, [item("A", 1, "UIntegerT", HUGE, 8, rw="rw")]),
    "length near 2**63": record("R", 64, [item("A", 1, "UIntegerT", 8, HUGE, rw="rw")]),
    "negative offset": record("R", 64, [item("A", 1, "UIntegerT", -8, 8, rw="rw")]),
    "record beyond 232 octets": record("R", 1864, [item("A", 1, "UIntegerT", 0, 8, rw="rw")]),
    "element count near 2**62": array_of_64_bits(8, 2 ** 62),
    "element length near 2**62": array_of_64_bits(2 ** 62, 2),
}


@pytest.fixture(params=sorted(HOSTILE_PLACES))
def hostile(request, sim, make_front):
    d = Description(identity={"vendorId": 1, "deviceId": 1}, variables={0x52: HOSTILE_PLACES[request.param]})
    dev = make_front(d, driverOptions={}).createDevice(baseDrv=sim())
    dev.data[0x52] = bytes(range(8))
    return dev


def test_hostile_place_is_refused_by_the_cut(zm, hostile):
    with pytest.raises(zm.Kolbrand.DriverException, match="bits"):
        hostile.core.read(0x52, 1)
    assert hostile.data[0x52] == bytes(range(8))


def test_hostile_place_is_refused_by_the_merge_and_nothing_is_stored(zm, hostile):
    with pytest.raises(zm.Kolbrand.DriverException, match="bits"):
        hostile.core.write(0x52, 1, b"\x01", True, False)
    assert hostile.data[0x52] == bytes(range(8))
