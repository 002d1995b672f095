"""File, XML and device-description functions of Kolbrand."""
import hashlib
import inspect
import xml.etree.ElementTree as ET

import pytest

from tarvix.base import Kolbrand as K


@pytest.mark.parametrize(
    "func, signature",
    [
        (K.find_line_data, "(lines, name, addLines, prefix, suffix, maxLines=3)"),
        (K.filesha256, "(filename, blockSize=1048576)"),
        (K.getRootNamespace, "(element, /)"),
        (K.getRootSchema, "(element, /)"),
        (K.parseMseqCapability, "(mSeqCap, pdIn, pdOut)"),
        (K._convertToAscii, "(aName, /)"),
        (K._convertMatlabFieldName, "(aName, subIdx=None)"),
    ],
)
def test_signatures(func, signature):
    assert str(inspect.signature(func)) == signature
    assert func.__module__ == "tarvix.base.Kolbrand"


@pytest.mark.parametrize("func, kw", [(K.getRootNamespace, "element"), (K.getRootSchema, "element"),
                                      (K._convertToAscii, "aName")])
def test_one_argument_functions_refuse_keywords(func, kw):
    with pytest.raises(TypeError):
        func(**{kw: ET.Element("a") if kw == "element" else "a"})


# --- parseMseqCapability ------------------------------------------------------

PREOPERATE = {
    0: {"type": "TYPE_0", "IsduByteLength": 1, "MinRecoveryBitTime": 100},
    1: {"type": "TYPE_1_2", "IsduByteLength": 2, "MinRecoveryBitTime": 100},
    2: {"type": "TYPE_1_V", "IsduByteLength": 8, "MinRecoveryBitTime": 210},
    3: {"type": "TYPE_1_V", "IsduByteLength": 32, "MinRecoveryBitTime": 550},
}


def test_capability_example():
    result = K.parseMseqCapability(0x31, 2, 0)
    assert result == {"IsduSupport": True,
                      "Operate": {"type": "TYPE_2_2", "IsduByteLength": 1},
                      "Preoperate": PREOPERATE[3]}
    assert list(result) == ["IsduSupport", "Operate", "Preoperate"]
    assert list(result["Operate"]) == ["type", "IsduByteLength"]
    assert list(result["Preoperate"]) == ["type", "IsduByteLength", "MinRecoveryBitTime"]
    assert K.parseMseqCapability(0x31, 2, 0) is not result


@pytest.mark.parametrize("code", [0, 1, 2, 3])
def test_capability_preoperate_and_isdu(code):
    for isdu in (0, 1):
        result = K.parseMseqCapability(code << 4 | isdu, 1, 0)
        assert result["Preoperate"] == PREOPERATE[code]
        assert result["IsduSupport"] is bool(isdu)


@pytest.mark.parametrize(
    "pdIn, pdOut, operate",
    [
        (1, 0, ("TYPE_2_1", 1)),
        (2, 0, ("TYPE_2_2", 1)),
        (0, 1, ("TYPE_2_3", 1)),
        (0, 2, ("TYPE_2_4", 1)),
        (1, 1, ("TYPE_2_5", 1)),
        (4, 0, ("TYPE_1_1/1_2", 2)),
        (0, 3, ("TYPE_1_1/1_2", 2)),
        (32, 32, ("TYPE_1_1/1_2", 2)),
    ],
)
def test_capability_operate_with_process_data(pdIn, pdOut, operate):
    for cap in (0x00, 0xC0, 0x0E):  # bits 6 and 7 (and the OPERATE code) change nothing here
        result = K.parseMseqCapability(cap, pdIn, pdOut)["Operate"]
        assert (result["type"], result["IsduByteLength"]) == operate


@pytest.mark.parametrize(
    "operateCode, operate",
    [
        (0, ("TYPE_0", 1)),
        (1, ("TYPE_1_2", 2)),
        (2, (None, 0)),
        (5, (None, 0)),
        (6, ("TYPE_1_V", 8)),
        (7, ("TYPE_1_V", 32)),
    ],
)
def test_capability_operate_without_process_data(operateCode, operate):
    # The OPERATE code sits in bits 1 to 3; the other bits do not disturb it.
    for extra in (0x00, 0x31, 0xF1):
        result = K.parseMseqCapability(extra | operateCode << 1, 0, 0)["Operate"]
        assert (result["type"], result["IsduByteLength"]) == operate


@pytest.mark.parametrize("args", [(0, None, 1), (0, "1", 0), (None, 1, 0), ("x", 0, 0)])
def test_capability_bad_arguments(args):
    with pytest.raises(TypeError):
        K.parseMseqCapability(*args)


# --- find_line_data -------------------------------------------------------------

PAGE = ["<tr>", "<td>Order Code</td>", "<td class=x>12345</td>", "<td>Serial</td>", "<td>",
        "  SN-0042  ", "</td>"]


@pytest.mark.parametrize(
    "lines, name, addLines, prefix, suffix, maxLines, expected",
    [
        (["Order Code", "td class=x>12345</td>"], "Order Code", 1, ">", "</td>", 3, "12345"),
        (["Order Code", "td>1234", "5</td>"], "Order Code", 1, ">", "</td>", 3, "12345"),
        # The value on the second line of the block: continuation from that line on.
        (["Name", "no value here", "v=ab", "cd;", "x"], "Name", 1, "v=", ";", 3, "abcd"),
        # Whitespace around the value is stripped, inside it stays.
        (["Name", "v=  a b  ;"], "Name", 1, "v=", ";", 3, "a b"),
        (PAGE, "Order Code", 1, ">", "</td>", 3, "12345"),
        (PAGE, "Serial", 1, "<td>", "</td>", 3, "SN-0042"),
        # addLines 0: the value may be on the name's own line.
        (["Code: 7;"], "Code", 0, ":", ";", 3, "7"),
        # The empty name is found in every line.
        (["a", "v=1;"], "", 1, "v=", ";", 3, "1"),
        (["Order Code", "x>1"], "Missing", 1, ">", "<", 3, None),
        (["Name", "a", "b", "c", "v=1;"], "Name", 1, "v=", ";", 3, None),
    ],
)
def test_find_line_data(lines, name, addLines, prefix, suffix, maxLines, expected):
    assert K.find_line_data(lines, name, addLines, prefix, suffix, maxLines) == expected


@pytest.mark.parametrize(
    "lines",
    [
        ["header", "Order Code"],                        # nothing below the name at all
        ["Order Code", "nothing"],                       # block runs past the last line
        ["Order Code", "td>1234", "5"],                  # suffix missing, lines run out
        ["x", "Order Code", "td>12"],                    # name near the end
    ],
)
def test_find_line_data_stops_at_the_last_line(lines):
    assert K.find_line_data(lines, "Order Code", 1, ">", "</td>", 3) is None


def test_find_line_data_by_keyword_and_default():
    assert K.find_line_data(lines=["N", "v=1", "2", "3", "4;"], name="N", addLines=1, prefix="v=",
                            suffix=";") is None
    assert K.find_line_data(["N", "v=1", "2", "3", "4;"], "N", 1, "v=", ";", maxLines=4) == "1234"


def test_find_line_data_text_lines_only():
    with pytest.raises(AttributeError):
        K.find_line_data(["N", 5], "N", 1, "v=", ";")


# --- filesha256 ------------------------------------------------------------------

@pytest.mark.parametrize("content", [b"", b"a", b"IO-Link\n" * 1000, bytes(range(256)) * 40])
@pytest.mark.parametrize("blockSize", [1, 7, 4096, 1048576])
def test_filesha256(tmp_path, content, blockSize):
    path = tmp_path / "image.bin"
    path.write_bytes(content)
    digest = K.filesha256(str(path), blockSize)
    assert isinstance(digest, bytes)
    assert digest == hashlib.sha256(content).digest()


def test_filesha256_default_block_and_path_object(tmp_path):
    path = tmp_path / "f.txt"
    path.write_bytes(b"x" * 3_000_000)
    assert K.filesha256(path) == hashlib.sha256(b"x" * 3_000_000).digest()


@pytest.mark.parametrize("blockSize", [0, -1, -1048576])
def test_filesha256_refuses_empty_blocks(tmp_path, blockSize):
    path = tmp_path / "f.bin"
    path.write_bytes(b"data")
    with pytest.raises(ValueError, match="blockSize"):
        K.filesha256(str(path), blockSize)


@pytest.mark.parametrize("make, error", [(lambda p: p / "missing", FileNotFoundError),
                                         (lambda p: p, IsADirectoryError)])
def test_filesha256_open_errors(tmp_path, make, error):
    with pytest.raises(error):
        K.filesha256(str(make(tmp_path)))


# --- getRootNamespace, getRootSchema ----------------------------------------------

IODD_LIKE = """<?xml version="1.0" encoding="utf-8"?>
<IODevice xmlns="http://www.io-link.com/IODD/2010/10"
          xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
          xsi:schemaLocation="http://www.io-link.com/IODD/2010/10 IODD1.1.xsd">
  <DocumentInfo version="V1.0"/>
</IODevice>
"""


def test_namespace_and_schema_of_a_parsed_file(tmp_path):
    path = tmp_path / "device-IODD1.1.xml"
    path.write_text(IODD_LIKE, encoding="utf-8")
    root = ET.parse(str(path)).getroot()
    assert K.getRootNamespace(root) == "{http://www.io-link.com/IODD/2010/10}"
    assert K.getRootSchema(root) == "{http://www.w3.org/2001/XMLSchema-instance}"
    info = root.find(K.getRootNamespace(root) + "DocumentInfo")
    assert info.get("version") == "V1.0"


@pytest.mark.parametrize(
    "tag, expected",
    [("{urn:a}Root", "{urn:a}"), ("Root", ""), ("{a}b}c", "{a}b}"), ("x{urn:a}Root", "")],
)
def test_root_namespace(tag, expected):
    assert K.getRootNamespace(ET.Element(tag)) == expected


@pytest.mark.parametrize(
    "attrib, expected",
    [
        ({"version": "1", "{urn:xsi}schemaLocation": "u f.xsd"}, "{urn:xsi}"),
        ({}, ""),
        ({"schemaLocation": "u f.xsd"}, ""),
        ({"{urn:xsi}noNamespaceSchemaLocation": "f.xsd"}, ""),
        ({"{urn:a}other": "1", "{urn:b}schemaLocation": "u"}, "{urn:b}"),
    ],
)
def test_root_schema(attrib, expected):
    assert K.getRootSchema(ET.Element("Root", attrib)) == expected


def test_root_namespace_of_a_comment_fails():
    with pytest.raises(TypeError):
        K.getRootNamespace(ET.Comment("not an element"))


# --- _convertToAscii, _convertMatlabFieldName ---------------------------------------

@pytest.mark.parametrize(
    "name, expected",
    [
        ("Größe", "Groesse"),
        ("Ölstand", "Oelstand"),
        ("ÄÖÜäöüß", "AeOeUeaeoeuess"),
        ("éèáà", "eeaa"),
        ("ÉÈÁÀçñ", "ÉÈÁÀçñ"),
        ("a\u0308", "a\u0308"),  # decomposed umlaut stays
        ("", ""),
    ],
)
def test_convert_to_ascii(name, expected):
    assert K._convertToAscii(name) == expected


@pytest.mark.parametrize(
    "name, subIdx, expected",
    [
        ("Temperatur °C", None, "Temperatur__C"),
        ("Drücken", None, "Druecken"),
        ("a\\b", None, "a_b"),
        ("1. Wert", None, "1__Wert"),
        ("", None, ""),
        ("Temperatur °C", 3, "Temperatur__C"),
        # Not a MATLAB field name (empty, or not starting with a letter): the
        # subindex gives a neutral one.
        ("1. Wert", 3, "field_3"),
        ("_x", 0, "field_0"),
        ("", 2, "field_2"),
    ],
)
def test_convert_matlab_field_name(name, subIdx, expected):
    assert K._convertMatlabFieldName(name, subIdx) == expected


def test_convert_matlab_uses_the_module_ascii_conversion(monkeypatch):
    monkeypatch.setattr(K, "_convertToAscii", lambda name: name.upper())
    assert K._convertMatlabFieldName("ab c") == "AB_C"


@pytest.mark.parametrize("func", [K._convertToAscii, K._convertMatlabFieldName])
def test_conversions_need_text(func):
    with pytest.raises((AttributeError, TypeError)):
        func(5)
