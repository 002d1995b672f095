"""The simulated device as an object: construction, registration and the
factory state built from the front object's description."""
import zlib

import pytest

from tarvix.base import Kolbrand
from tarvix.standin_sim import Description, temperatureSensor


def page(device):
    return device.data[0]


def test_device_without_description_gets_the_iodd_less_factory_state(sim, make_front):
    base = sim()
    front = make_front(Description())
    dev = front.createDevice(baseDrv=base)
    p = page(dev)
    assert (p[2], p[3], p[4], p[5], p[6]) == (0x18, 0x01, 0x11, 0x50, 0x10)
    assert p[7:12] == bytes(5)
    assert dev.vendorId is None and dev.deviceId is None
    assert {i: dev.data[i] for i in (16, 17, 18, 23)} == {
        16: b"Tarvix UG", 17: b"Brivel", 18: b"IODD-less Simulator", 23: b"1.5.0"}
    assert (front._pdInLen, front._pdOutLen, dev.pdInByteLength, dev.pdOutByteLength) == (16, 16, 2, 2)
    assert 3 not in dev.data


def test_identity_profile_and_process_data_fill_page_one(sim, make_front):
    base = sim()
    dev = make_front().createDevice(baseDrv=base)
    p = page(dev)
    # 10 ms minimum cycle time, M-sequence 0x0B, revision 1.1, PD in 16 bits
    # with SIO, PD out 8 bits, vendor 0x0607, device 0x020304.
    assert p.hex() == "0000490b115008060702030400000000"
    assert (dev.vendorId, dev.deviceId) == (0x0607, 0x020304)
    assert 16 not in dev.data


@pytest.mark.parametrize("minCycleUs, byte", [
    (2400, 0x18), (10000, 0x49), (40000, 0x85), (6360, 0x40), (31900, 0x80),
    # Beyond the longest expressible time the octet stays a valid cycle time,
    # however long the time: no conversion overflows on the way.
    (500000, 0xBF), (10 ** 21, 0xBF), (1e21, 0xBF), (1e300, 0xBF), (float("inf"), 0xBF),
    pytest.param(10 ** 400, 0xBF, id="10**400-191"),
])
def test_min_cycle_time_encoding(sim, make_front, minCycleUs, byte):
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 2}, minCycleTimeUs=minCycleUs)
    assert page(make_front(d).createDevice(baseDrv=base))[2] == byte


@pytest.mark.parametrize("minCycleUs, why", [
    (float("nan"), "not a number"), (-1, "negative"), (-1e-3, "negative"), (float("-inf"), "negative"),
    pytest.param(-10 ** 400, "negative", id="-10**400-negative"),
])
def test_min_cycle_time_that_is_no_time_is_refused(sim, make_front, minCycleUs, why):
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 2}, minCycleTimeUs=minCycleUs)
    with pytest.raises(Kolbrand.DriverException,
                       match=r"^Invalid minCycleTime .* in the device description: the minimum cycle time is %s$" % why):
        make_front(d).createDevice(baseDrv=base)
    d = Description(identity={"vendorId": 1, "deviceId": 2}, minCycleTimeUs=2400)
    assert page(make_front(d).createDevice(baseDrv=base))[2] == 0x18


def test_identity_without_profile_keeps_default_cycle_time_and_no_sio(sim, make_front):
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 2}, pdInBits=8)
    p = page(make_front(d).createDevice(baseDrv=base))
    assert (p[2], p[5]) == (0, 8)


@pytest.mark.parametrize("bits, code", [(24, 0x82), (20, 0x82), (32, 0x83), (256, 0x9F), (0, 0)])
def test_process_data_length_octets(sim, make_front, bits, code):
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 2}, minCycleTimeUs=1000, sioSupported=True,
                    pdInBits=bits, pdOutBits=bits)
    p = page(make_front(d).createDevice(baseDrv=base))
    assert p[6] == code and p[5] == (code + 64 if code else 0)


def test_data_storage_record_lists_the_indexes(sim, make_front):
    from tarvix.standin_sim import array, variable
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 2}, dsIndexes=[(0x1234, 0), (64, 200)],
                    variables={0x1234: variable("Word", "UIntegerT", 16), 64: array("Bytes", "UIntegerT", 8, 200)})
    front = make_front(d)
    dev = front.createDevice(baseDrv=base)
    record = front._decode(front._getVar(3), __import__("bitstring").BitArray(dev.data[3]))
    assert record["Index List"] == bytes.fromhex("12340000" "40C8" "0000")
    assert record["Data Storage Size"] == 2 + 1 and record["Parameter Checksum"] == 0


def test_empty_data_storage_list_leaves_index_3_out(sim, make_front):
    base = sim()
    d = Description(identity={"vendorId": 1, "deviceId": 2})
    assert 3 not in make_front(d).createDevice(baseDrv=base).data


def test_set_pd_len_from_a_definition(sim, make_front):
    base = sim()
    dev = make_front().createDevice(baseDrv=base)
    dev._setPdLen({"in": {"bitLen": 9}, "out": None})
    assert (dev.pdInByteLength, dev.pdOutByteLength, dev.pdIn, dev.pdOut) == (2, 0, [bytearray(2)], None)
    dev._setPdLen()
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (2, 1)


def test_content_device_is_neither_registered_nor_plugged_in(zm, sim, make_front):
    base = sim()
    master = base.getSimMasterDrivers("sim")
    dev = zm.Sim(master, 3, make_front(), None, True)
    assert not dev.pluggedin() and dev not in base._simUnassignedDeviceDrivers
    assert 3 not in master._simDeviceDrivers


def test_device_without_port_waits_unattached(sim, make_front):
    base = sim()
    dev = make_front().createDevice(baseDrv=base)
    assert dev in base._simUnassignedDeviceDrivers and not dev.pluggedin()
    assert dev.hasIolink() == -1 and dev.core.hasIolink() == 2


def test_reset_returns_to_the_factory_values(device, zm):
    factory = dict(device.data)
    device.write(0x42, 0, b"\x00\x07")
    device.write(2, 0, b"\x03")  # block download: pending data
    device.write(0x41, 0, b"\x01\x02\x03")
    device.write(2, 0, b"\x80")
    assert device.data == factory and device._blockWriteData == {}
    assert device._blockparamState == zm.SimCore.ParamState.INACTIVE


def test_checksum_is_crc32_of_the_raw_values_in_list_order(connected, make_front):
    device = make_front(driverOptions={}).createDevice(connected, 2)
    device.connect()
    device.write(0x40, 0, b"\x01\x02")
    device.write(0x41, 0, b"\x03\x04\x05")
    device.write(0x42, 0, b"\x00\x06")
    # Only the record's writable items take the whole write: 0x40 holds 01 00.
    assert device.read(0x40) == b"\x01\x00"
    record = device.read(3)
    assert record[6:10] == zlib.crc32(bytes([1, 0, 3, 4, 5, 0, 6])).to_bytes(4, "big")
    assert device.read(3, 4) == record[6:10]
