"""The master record: what it keeps, its read-only properties, its JSON text."""
import json

import pytest

VALUES = dict(address="192.168.1.10", mac="00:02:72:AA:BB:CC", vendorId=888, deviceId=0x050A, name="station-1",
              vendor="Balluff GmbH", productName="BNI IOL", productCode="BNI005H", fwVersion="1.2.0",
              serialNumber="SN-7")
PROPERTIES = ["address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode",
              "fwVersion", "serial", "special"]


@pytest.fixture
def record(zm):
    def make(*args, **kwargs):
        return zm.IoddMasterBridge(*args, **kwargs)
    return make


def test_record_keeps_every_argument_unchanged(record):
    base, master, special = object(), object(), {"USB VID": 0x2843}
    rec = record(base, *VALUES.values(), special, master)
    assert rec._base is base and rec._master is master
    got = [getattr(rec, name) for name in PROPERTIES]
    assert got == list(VALUES.values()) + [special]
    assert rec.special is special


def test_serial_is_the_serial_number(record):
    rec = record(None, **VALUES)
    assert rec.serial == "SN-7"
    assert not hasattr(rec, "serialNumber")


def test_record_with_eleven_arguments_has_no_extras(record):
    rec = record(None, *VALUES.values())
    assert rec.special is None and rec._master is None


@pytest.mark.parametrize("count", [10, 14])
def test_record_needs_eleven_to_thirteen_arguments(record, count):
    with pytest.raises(TypeError):
        record(*range(count))


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(record, name):
    rec = record(None, *VALUES.values())
    with pytest.raises(AttributeError):
        setattr(rec, name, "changed")


def test_records_compare_by_identity(record):
    first, second = record(None, *VALUES.values()), record(None, *VALUES.values())
    assert first != second and first == first


def test_repr_keeps_key_texts_order_and_values(record):
    special = {"USB VID": 0x2843, "USB PID": 0xE002, "USB Manufacturer": "Müller"}
    text = repr(record(object(), *VALUES.values(), special, object()))
    assert text == (
        '{\n'
        '    "IoddMasterBridge": {\n'
        '        "address": "192.168.1.10",\n'
        '        "MAC address": "00:02:72:AA:BB:CC",\n'
        '        "vendor ID": 888,\n'
        '        "device ID": 1290,\n'
        '        "name": "station-1",\n'
        '        "vendor": "Balluff GmbH",\n'
        '        "product name": "BNI IOL",\n'
        '        "product code": "BNI005H",\n'
        '        "firmware version": "1.2.0",\n'
        '        "serial number": "SN-7",\n'
        '        "special": {\n'
        '            "USB VID": 10307,\n'
        '            "USB PID": 57346,\n'
        '            "USB Manufacturer": "Müller"\n'
        '        }\n'
        '    }\n'
        '}')


def test_repr_of_an_empty_record_shows_null_everywhere(record):
    data = json.loads(repr(record(*[None] * 11)))
    assert list(data) == ["IoddMasterBridge"]
    fields = data["IoddMasterBridge"]
    assert len(fields) == 11 and set(fields.values()) == {None}


def test_repr_fails_for_a_value_json_cannot_render(record):
    with pytest.raises(TypeError):
        repr(record(None, *VALUES.values(), {"raw": b"\x01"}))
