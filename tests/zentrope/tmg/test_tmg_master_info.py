"""Master identification: the master info request, the 15-byte block decoded
into the TMG master info and the product table."""

import pytest

from peers.tmg_master import TmgMasterModel

H = bytes.fromhex
BLOCK = b"123" + H("00 00 00") + H("03 78") + H("51 50 42") + b"104" + H("00")


@pytest.fixture
def vendors(zm, monkeypatch):
    """The vendor-ID table, as `_vidToStr` answers from it: a name, else the
    default when one is given, else "vid <n>"."""
    table = {888: "Balluff GmbH", 26: "SICK AG", 1: "Pepperl+Fuchs"}
    calls = []

    def vidToStr(vid, default=""):
        calls.append((vid, default))
        return table.get(vid) or default or "vid %s" % vid

    monkeypatch.setattr(zm.IoddBaseDriver, "_vidToStr", staticmethod(vidToStr))
    return calls


def test_block_decodes_into_the_master_info_in_key_order(zm, vendors):
    info = zm.TmgIpBaseDriver._getMasterInfo(BLOCK, ("10.0.0.3", 1999))
    assert list(info.items()) == [
        ("Address", ("10.0.0.3", 1999)),
        ("Vendor ID", 888),
        ("Device ID", 5328962),
        ("Vendor", "Balluff GmbH"),
        ("Product Name", "BNI PNT-502-105-Z015"),
        ("Product Code", "BNI004U"),
        ("Firmware Version", "1.2.3"),
        ("Stack Version", "1.0.4"),
    ]
    assert vendors[0] == (888, "unknown")


def test_longer_block_decodes_like_its_first_15_bytes(zm, vendors):
    assert zm.TmgIpBaseDriver._getMasterInfo(BLOCK + b"\xff\xee", "a") == zm.TmgIpBaseDriver._getMasterInfo(BLOCK, "a")


@pytest.mark.parametrize("data", [BLOCK[:14], b"", bytearray(BLOCK[:3])])
def test_short_block_raises_master_exception_with_the_payload(zm, vendors, data):
    with pytest.raises(zm.Kolbrand.MasterException) as info:
        zm.TmgIpBaseDriver._getMasterInfo(data, "10.0.0.3")
    assert str(info.value) == "Master Error (10.0.0.3): " + ".".join("%02x" % b for b in data)


def test_invalid_utf8_version_raises_the_decoding_error(zm, vendors):
    with pytest.raises(UnicodeDecodeError):
        zm.TmgIpBaseDriver._getMasterInfo(b"\xff23" + BLOCK[3:], "a")


def test_multibyte_version_character_is_one_part(zm, vendors):
    info = zm.TmgIpBaseDriver._getMasterInfo("é3".encode() + BLOCK[3:], "a")
    assert info["Firmware Version"] == "é.3"


@pytest.mark.parametrize("vid, did, expected", [
    (1, 1, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (26, 3, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (888, 0x515042, ("BNI PNT-502-105-Z015", "BNI004U")),
    (888, 0x515342, ("BNI PNT-508-105-Z015", "BNI005H")),
    (888, 0x515445, ("BNI PNT-509-105-Z033", "BNI007M")),
    (26, 4, ("SICK AG, did 4", "")),
    (888, 1, ("Balluff GmbH, did 1", "")),
    (4242, 7, ("vid 4242, did 7", "")),
    (2 ** 80, 1, ("vid %d, did 1" % 2 ** 80, "")),
])
def test_product_table_and_its_fallback(zm, vendors, vid, did, expected):
    assert zm.TmgIpBaseDriver._didToNameCode(vid, did) == expected


def test_unknown_vendor_gives_unknown_vendor_and_fallback_name(zm, vendors):
    block = b"301" + H("00 00 00") + H("10 92") + H("00 00 07") + b"210" + H("00")
    info = zm.TmgIpBaseDriver._getMasterInfo(block, "x")
    assert (info["Vendor"], info["Product Name"], info["Product Code"]) == ("unknown", "vid 4242, did 7", "")
    assert info["Firmware Version"] == "3.0.1"


def test_master_info_over_the_model(zm, vendors, master):
    """The request the drivers send for the master info, and its reply decoded."""
    model = master.model
    payload, code, port = master._processTMG("0500026700", None, retPort=True)
    assert master.sent == [H("05 00 02 67 00")] and code == 0x67 and port == 0
    info = zm.TmgIpBaseDriver._getMasterInfo(payload, master.address)
    assert (info["Vendor ID"], info["Device ID"], info["Firmware Version"]) == (
        model.vendorId, model.deviceId, "1.2.3")


def test_master_info_of_a_usb_master_model(zm, vendors, tmg_master):
    model = TmgMasterModel(numPorts=2, vendorId=26, deviceId=3, firmware=b"301")
    drv = tmg_master(model, usb=True)
    payload, _, _ = drv._processTMG("0500026700", None, retPort=True)
    info = zm.TmgIpBaseDriver._getMasterInfo(payload, drv.address)
    assert (info["Product Name"], info["Firmware Version"]) == ("SICK SiLink 2 USB Master 2.0", "3.0.1")


def test_vendor_names_come_from_the_vendor_id_table(zm, vendor_env):
    """With the real vendor table behind _vidToStr: a known vendor by name,
    an unknown one as "unknown" in the info and "vid <n>" in the fallback."""
    vendor_env.write("package", vendor_env.xml(3, [(888, "Balluff GmbH"), (26, "SICK AG")]))
    info = zm.TmgIpBaseDriver._getMasterInfo(BLOCK, "a")
    assert (info["Vendor"], info["Product Name"]) == ("Balluff GmbH", "BNI PNT-502-105-Z015")
    assert zm.TmgIpBaseDriver._didToNameCode(26, 9) == ("SICK AG, did 9", "")
    unknown = b"123" + H("00 00 00") + H("10 92") + H("00 00 07") + b"104" + H("00")
    info = zm.TmgIpBaseDriver._getMasterInfo(unknown, "a")
    assert (info["Vendor"], info["Product Name"]) == ("unknown", "vid 4242, did 7")
