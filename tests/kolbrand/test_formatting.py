"""Hex rendering, comparisons, undefIfNone, is_list and format_exception."""
import array
import collections
import sys

import pytest

from tarvix.base import Kolbrand


class IterOverride(bytes):
    """A bytes subclass that iterates differently: the general path must honour it."""

    def __iter__(self):
        return iter([0x100, 1])


@pytest.mark.parametrize("arr, delim, expected", [
    (bytes([0xAB, 0xCD, 0xEF]), ".", "AB.CD.EF"),
    (bytes([10, 27, 255]), "", "0A1BFF"),
    (b"", ".", ""),
    (b"\x01", "--", "01"),
    (bytearray([0, 1, 0x7F]), " ", "00 01 7F"),
    (memoryview(b"\x12\x34\x56"), ":", "12:34:56"),
    (memoryview(b"\x12\x34\x56")[::-1], ":", "56:34:12"),
    (memoryview(b"\x12\x34\x56\x78")[::2], ":", "12:56"),
    (memoryview(array.array("H", [0x1234])), ".", "1234"),
    (memoryview(b"\xff\x01").cast("b"), ".", "-1.01"),
    (bytes(range(256)), "", "".join("%02X" % b for b in range(256))),
    (b"\x01\xff", "\u00b7", "01\u00b7FF"),
    ([256, -1, -10, True, False], ".", "100.-1.-A.01.00"),
    ((1, 2), ", ", "01, 02"),
    (array.array("B", [1, 2]), "", "0102"),
    (iter([0xA, 0xB]), "/", "0A/0B"),
    (IterOverride(b"\xff"), ".", "100.01"),
])
def test_to_hex_delim(arr, delim, expected):
    assert Kolbrand.toHexDelim(arr, delim) == expected


def test_to_hex_delim_default_and_keywords():
    assert Kolbrand.toHexDelim(b"\xab\xcd") == "ABCD"
    assert Kolbrand.toHexDelim(arr=b"\xab\xcd", delim=".") == "AB.CD"


@pytest.mark.parametrize("arr, pre, expected", [
    (b"", "0x", "0x"),
    (bytes([1, 255]), "", "01FF"),
    ([256], "0x", "0x100"),
    (bytearray(b"\x0a"), "0x", "0x0A"),
    (b"\x0a", "h\u00e9x:", "h\u00e9x:0A"),
])
def test_to_hex(arr, pre, expected):
    assert Kolbrand.toHex(arr, pre) == expected


def test_to_hex_default_prefix():
    assert Kolbrand.toHex(b"\x01\x02") == "0x0102"


@pytest.mark.parametrize("call, error", [
    (lambda: Kolbrand.toHex("AB"), ValueError),
    (lambda: Kolbrand.toHexDelim([1, 2.5]), ValueError),
    (lambda: Kolbrand.toHexDelim([1, None]), TypeError),
    (lambda: Kolbrand.toHexDelim(5), TypeError),
    (lambda: Kolbrand.toHexDelim(b"\x01", None), AttributeError),
    (lambda: Kolbrand.toHexDelim(b"\x01\x02", b"."), TypeError),
    (lambda: Kolbrand.toHex(b"\x01", None), TypeError),
    (lambda: Kolbrand.toHex(b"\x01", b"0x"), TypeError),
])
def test_hex_failures(call, error):
    with pytest.raises(error):
        call()


def test_released_memoryview_fails_as_iteration_does():
    view = memoryview(b"\x01")
    view.release()
    with pytest.raises(ValueError, match="released"):
        Kolbrand.toHexDelim(view, ".")


def test_custom_join_of_a_delimiter_is_used():
    class Delim(str):
        def join(self, items):
            return "|".join(items)

    assert Kolbrand.toHexDelim(b"\x01\x02", Delim(".")) == "01|02"


@pytest.mark.parametrize("function, a, b, expected", [
    ("equals", 1, 1.0, True),
    ("equals", [1, 2], [1, 2], True),
    ("equals", "a", "b", False),
    ("notequals", "text", "text", False),
    ("notequals", 1, 2, True),
])
def test_comparisons(function, a, b, expected):
    assert getattr(Kolbrand, function)(a, b) is expected


def test_comparison_returns_what_the_operand_returns():
    class Odd:
        def __eq__(self, other):
            return "same"

    assert Kolbrand.equals(Odd(), 1) == "same"
    assert Kolbrand.equals(obj1=1, obj2=1) is True


@pytest.mark.parametrize("value", [0, False, "", [], {}, object()])
def test_undef_if_none_returns_the_argument_itself(value):
    assert Kolbrand.undefIfNone(value) is value


def test_undef_if_none_of_none():
    assert Kolbrand.undefIfNone(None) == "undefined"


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize("value, expected", [
    ([], True), ((1,), True), (Point(1, 2), True), (array.array("B"), True),
    (b"ab", False), (bytearray(b"ab"), False), ("ab", False), ({}, False), (set(), False),
    (range(3), False), ((x for x in []), False),
])
def test_is_list(value, expected):
    assert Kolbrand.is_list(value) is expected


def test_is_list_looks_array_up_at_call_time(monkeypatch):
    class FakeArrayModule:
        array = dict

    monkeypatch.setattr(Kolbrand, "array", FakeArrayModule)
    assert Kolbrand.is_list({}) is True
    assert Kolbrand.is_list(array.array("B")) is False


@pytest.mark.parametrize("call", [
    lambda: Kolbrand.undefIfNone(obj=None),
    lambda: Kolbrand.is_list(obj=[]),
    lambda: Kolbrand.format_exception(e=None),
    lambda: Kolbrand.undefIfNone(),
    lambda: Kolbrand.is_list([], []),
    lambda: Kolbrand.toHex(b"", "0x", "extra"),
    lambda: Kolbrand.equals(1, obj3=2),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("name, doc", [
    ("equals", "Equals."), ("notequals", "Not equals."), ("toHex", "Convert byte array to hex string '0x...'"),
    ("toHexDelim", "Format bytes into hex format AB.CD.EF"), ("undefIfNone", "Returns x if not None, else 'undefined'"),
    ("format_exception", None), ("is_list", None),
])
def test_docstrings(name, doc):
    assert getattr(Kolbrand, name).__doc__ == doc


def raise_bad():
    raise ValueError("bad")


def test_format_exception_describes_the_exception_being_handled():
    try:
        raise_bad()
    except ValueError:
        text = Kolbrand.format_exception(None)
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("ValueError: bad")
    assert 'in raise_bad\n    raise ValueError("bad")' in text
    # The handler's frame appears once: from the traceback, not again from the stack.
    assert text.count("in test_format_exception_describes_the_exception_being_handled") == 1
    # The outer frames (pytest's) come first, as the stack part.
    assert text.index("_pytest") < text.index("in raise_bad")


def test_format_exception_without_an_exception_still_gives_text():
    text = Kolbrand.format_exception(None)
    assert text.startswith("Traceback (most recent call last):\n")
    # The closing line is whatever the interpreter writes for "no exception".
    assert text.endswith(": None")


def test_format_exception_uses_the_module_globals(monkeypatch):
    class FakeTraceback:
        @staticmethod
        def format_stack():
            return ["outer\n", "caller\n"]

        @staticmethod
        def format_tb(tb):
            return ["tb:%s\n" % (tb is not None)]

        @staticmethod
        def format_exception_only(t, v):
            return ["%s: %s\n" % (t.__name__, v)]

    monkeypatch.setattr(Kolbrand, "traceback", FakeTraceback)
    try:
        raise KeyError("k")
    except KeyError:
        text = Kolbrand.format_exception(sys)
    assert text == "Traceback (most recent call last):\nouter\ntb:True\nKeyError: 'k'"
