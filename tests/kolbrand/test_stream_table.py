"""ProcessDataStreamTable: header parsing, row views, the PrettyTable base."""
import datetime

import pytest
from prettytable import PrettyTable

from tarvix.base import Kolbrand as K
from tarvix.base.Kolbrand import ProcessDataStreamTable

T1 = datetime.datetime(2024, 5, 17, 9, 41, 5, 250000)
T2 = datetime.datetime(2024, 5, 17, 9, 41, 6)


def table(header, *rows):
    t = ProcessDataStreamTable(header)
    for row in rows:
        t.add_row(list(row))
    return t


class FixedRows(ProcessDataStreamTable):
    """Rows given as they are: the producer is free to hand out ragged rows."""

    def __init__(self, header, rows):
        super().__init__(header)
        self.givenRows = rows

    @property
    def rows(self):
        return self.givenRows


@pytest.mark.parametrize(
    "header, names, types",
    [
        (["time", "PD (hex)"], ["PD"], ["hex"]),
        (["time", "temperature (Float32T)"], ["temperature"], ["Float32T"]),
        (["time", "a (UIntegerT)", "b (BooleanT)"], ["a", "b"], ["UIntegerT", "BooleanT"]),
        (["time", "a (b) (c)"], ["a (b)"], ["c"]),
        (["time", "v (a(b))"], ["v"], ["b)"]),
        (["time", " (x)"], [""], ["x"]),
        (["time", "Temp °C (Float32T) trailing"], ["Temp °C"], ["Float32T"]),
        (["Zeit", "PD (hex)"], ["PD"], ["hex"]),  # the first header is never parsed
        (("time", "PD (hex)"), ["PD"], ["hex"]),
        (["time"], [], []),
    ],
)
def test_header_parsing(header, names, types):
    t = ProcessDataStreamTable(header)
    assert t.names == names and t.types == types
    assert t.headerNames == list(header)
    assert t.count == 0


@pytest.mark.parametrize("header", [["time", "x(hex)"], ["time", "plain"], ["time", "a (b", "c (d)"]])
def test_malformed_header(header):
    with pytest.raises(AttributeError):
        ProcessDataStreamTable(header)


def test_header_must_slice():
    with pytest.raises(TypeError):
        ProcessDataStreamTable(x for x in ["time", "PD (hex)"])


@pytest.mark.parametrize(
    "header, isDict, isRaw",
    [
        (["time", "PD (hex)"], False, True),
        (["time", "PD (HEX)"], False, False),
        (["time", "temp (Float32T)"], False, False),
        (["time", "a (UIntegerT)", "b (BooleanT)"], True, False),
        (["time", "a (hex)", "b (hex)"], True, False),
    ],
)
def test_flags(header, isDict, isRaw):
    t = ProcessDataStreamTable(header)
    assert t.isDict is isDict and t.isRaw is isRaw


def test_time_only_table():
    t = ProcessDataStreamTable(["time"])
    assert t.isDict is False
    with pytest.raises(IndexError):
        t.isRaw


def test_raw_stream_values():
    t = table(["time", "PD (hex)"], (T1, "0A0B"), (T2, "0C0D"))
    assert t.values == ["0A0B", "0C0D"]
    assert t.count == 2


def test_record_stream_values():
    t = table(["time", "a (UIntegerT)", "b (BooleanT)"], (T1, 1, True), (T2, 2, False))
    assert t.values == [{"a": 1, "b": True}, {"a": 2, "b": False}]
    assert [list(v) for v in t.values] == [["a", "b"], ["a", "b"]]
    assert t.count == 2
    assert t.headerNames == ["time", "a (UIntegerT)", "b (BooleanT)"]


@pytest.mark.parametrize("row, value", [((T1, 1), {"a": 1}), ((T1, 1, True, 9), {"a": 1, "b": True}),
                                        ((T1,), {})])
def test_ragged_rows_pair_up_to_the_shorter(row, value):
    t = FixedRows(["time", "a (UIntegerT)", "b (BooleanT)"], [list(row)])
    assert t.values == [value]


def test_repeated_name_keeps_the_last_value():
    t = table(["time", "a (X)", "a (Y)"], (T1, 1, 2))
    assert t.values == [{"a": 2}]


def test_single_field_row_without_value():
    t = FixedRows(["time", "PD (hex)"], [[T1]])
    with pytest.raises(IndexError):
        t.values


def test_time_views():
    t = table(["time", "PD (hex)"], (T1, "01"), (datetime.time(9, 41, 7), "02"), ("09:41:08.5", "03"))
    assert t.datetimes == [T1, datetime.time(9, 41, 7), "09:41:08.5"]
    assert t.times == [datetime.time(9, 41, 5, 250000), datetime.time(9, 41, 7), "09:41:08.5"]
    assert t.timesStr == ["2024-05-17 09:41:05.250000", "09:41:07", "09:41:08.5"]
    assert t.datetimes[0] is T1


def test_times_of_subclassed_datetime_stamps():
    class Stamp(datetime.datetime):
        pass

    t = table(["time", "PD (hex)"], (Stamp(2024, 1, 1, 12, 0, 1), "00"))
    assert t.times == [datetime.time(12, 0, 1)]
    assert t.timesStr == ["2024-01-01 12:00:01"]


def test_empty_table():
    t = ProcessDataStreamTable(["time", "a (X)", "b (Y)"])
    assert (t.datetimes, t.times, t.timesStr, t.values, t.count) == ([], [], [], [], 0)


def test_names_and_types_are_the_stored_lists():
    t = table(["time", "a (X)", "b (Y)"], (T1, 1, 2))
    assert t.names is t.names and t.types is t._types
    t.names.pop()
    assert t.isDict is False and t.values == [1]
    t.types[0] = "hex"
    assert t.isRaw is True


def test_read_only_views():
    t = ProcessDataStreamTable(["time", "PD (hex)"])
    for name in ("types", "names", "isRaw", "isDict", "headerNames", "datetimes", "times", "timesStr",
                 "count", "values"):
        with pytest.raises(AttributeError):
            setattr(t, name, None)


def test_is_a_prettytable():
    t = table(["time", "temp (Float32T)"], ("09:41:05", 21.5))
    assert isinstance(t, PrettyTable) and ProcessDataStreamTable.__bases__ == (PrettyTable,)
    text = t.get_string()
    assert "temp (Float32T)" in text and "21.5" in text
    assert "prettytable_" in ProcessDataStreamTable.__doc__
    assert K.ProcessDataStreamTable is ProcessDataStreamTable
