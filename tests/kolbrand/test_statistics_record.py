"""Stat and StatMerge: one measured quantity and the merge of several."""
import inspect
import json
import types
from collections import deque

import pytest

from tarvix.base import Kolbrand

Stat = Kolbrand.Stat
StatMerge = Kolbrand.StatMerge
MS = (1000, "%.3f ms")
SEC = (1, "%.3f s")


class SubStat(Stat):
    """A subclass takes the attribute path of `add` instead of the dict one."""


@pytest.fixture(params=[Stat, SubStat], ids=["Stat", "subclass"])
def record_class(request):
    return request.param


def make(cls, settings, values):
    record = cls(*settings)
    for v in values:
        record.add(v)
    return record


FIELDS = ("count", "min", "max", "_sum", "scale", "format", "hist")


def test_new_record_fields():
    record = Stat()
    assert {name: getattr(record, name) for name in FIELDS} == {
        "count": 0, "min": 1000000.0, "max": -1000000.0, "_sum": 0, "scale": 1, "format": "%s",
        "hist": deque(maxlen=10)}
    # The fields are slots of the class (read and written in place by add);
    # the instance dict holds whatever else is set on a record.
    assert vars(record) == {}
    assert type(record._sum) is int
    assert record.hist.maxlen == 10
    assert record.getStat() is None
    assert repr(record) == "null"


@pytest.mark.parametrize("settings, values, expected", [
    ((), [5], {"count": 1, "min": "5", "max": "5"}),
    (SEC, [2.5], {"count": 1, "min": "2.500 s", "max": "2.500 s"}),
    (MS, [0.0123, 0.0456], {"count": 2, "min": "12.300 ms", "max": "45.600 ms", "mean": "28.950 ms",
                            "hist": ["12.300 ms", "45.600 ms"]}),
    ((), [1, 1, 3], {"count": 3, "min": "1", "max": "3", "mean": "1.6666666666666667", "hist": ["1", "1", "3"]}),
    # int versus float decides the text
    ((), [1.0, 3], {"count": 2, "min": "1.0", "max": "3", "mean": "2.0", "hist": ["1.0", "3"]}),
    # equal values only: neither mean nor history
    ((), [2, 2, 2, 2], {"count": 4, "min": "2", "max": "2"}),
    # the history keeps the last ten values
    ((), list(range(1, 13)), {"count": 12, "min": "1", "max": "12", "mean": "6.5",
                              "hist": [str(i) for i in range(3, 13)]}),
    ((1, "%s", 3), [4, 5, 6, 7], {"count": 4, "min": "4", "max": "7", "mean": "5.5", "hist": ["5", "6", "7"]}),
    # the start values are placeholders: values beyond them still report their real extremes
    ((), [2e6, 3e6], {"count": 2, "min": "2000000.0", "max": "3000000.0", "mean": "2500000.0",
                      "hist": ["2000000.0", "3000000.0"]}),
    ((), [-2e6, -3e6], {"count": 2, "min": "-3000000.0", "max": "-2000000.0", "mean": "-2500000.0",
                        "hist": ["-2000000.0", "-3000000.0"]}),
])
def test_summary(record_class, settings, values, expected):
    record = make(record_class, settings, values)
    assert record.getStat() == expected
    assert list(record.getStat()) == list(expected)
    assert json.loads(repr(record)) == expected


def test_repr_is_indented_json():
    record = make(Stat, (1, "%s µs"), [1, 2])
    assert repr(record) == json.dumps(record.getStat(), indent=4, ensure_ascii=False)
    assert "µs" in repr(record)


@pytest.mark.parametrize("values, total_type", [([1, 2], int), ([1, 2.5], float), ([0.5, 0.25], float)])
def test_values_stay_python_numbers(record_class, values, total_type):
    record = make(record_class, (), values)
    assert type(record._sum) is total_type
    assert record._sum == sum(values)
    assert record.count == len(values)
    assert record.min == min(values) and type(record.min) is type(min(values))
    assert list(record.hist) == values


def test_clear_keeps_settings_and_queue(record_class):
    record = make(record_class, MS, [0.1, 0.2])
    queue = record.hist
    assert record.clear() is None
    assert (record.count, record.min, record.max, record._sum) == (0, 1000000.0, -1000000.0, 0.0)
    assert type(record._sum) is float
    assert (record.scale, record.format) == MS
    assert record.hist is queue and len(queue) == 0 and queue.maxlen == 10
    assert record.getStat() is None and repr(record) == "null"
    record.add(7)
    assert record.getStat() == {"count": 1, "min": "7000.000 ms", "max": "7000.000 ms"}


def test_mean():
    record = make(Stat, (), [1, 2])
    assert record.mean == 1.5
    assert type(make(Stat, (), [2, 2]).mean) is float
    with pytest.raises(ZeroDivisionError):
        Stat().mean
    with pytest.raises(AttributeError):
        record.mean = 3


def test_record_without_history_counts_without_one():
    record = Stat(1, "%s", 0)
    assert record.hist is None
    record.add(1)
    record.add(4)
    assert record.getStat() == {"count": 2, "min": "1", "max": "4", "mean": "2.5"}
    record.clear()
    assert record.getStat() is None


def test_add_propagates_a_bad_value():
    record = Stat()
    with pytest.raises(TypeError):
        record.add("x")


# --- StatMerge -----------------------------------------------------------------

def test_merge_of_nothing():
    merge = StatMerge([])
    assert (merge.count, merge.scale, merge.format, merge.hist, merge._inited) == (0, 1, "", None, False)
    assert merge.getStat() is None


def test_merge_of_empty_records_takes_first_settings():
    merge = StatMerge([Stat(*SEC), Stat(*MS)])
    assert merge.getStat() is None
    assert (merge.scale, merge.format, merge._inited) == (1, "%.3f s", True)


@pytest.mark.parametrize("stats, expected", [
    # a dict of records and a plain record in one sequence
    (lambda: [{0: make(Stat, (), [1, 2]), 1: make(Stat, (), [6])}, make(Stat, (), [3])],
     {"count": 4, "min": "1", "max": "6", "mean": "3.0"}),
    # the first record's settings win
    (lambda: [make(Stat, MS, [0.002]), make(Stat, SEC, [0.004])],
     {"count": 2, "min": "2.000 ms", "max": "4.000 ms", "mean": "3.000 ms"}),
    # an empty first record still decides the settings but not the extremes
    (lambda: [Stat(*SEC), make(Stat, MS, [0.5, 1.5])],
     {"count": 2, "min": "0.500 s", "max": "1.500 s", "mean": "1.000 s"}),
    (lambda: [make(Stat, (), [4, 4]), {}],
     {"count": 2, "min": "4", "max": "4"}),
    (lambda: [make(Stat, (), [2e6]), make(Stat, (), [5e6])],
     {"count": 2, "min": "2000000.0", "max": "5000000.0", "mean": "3500000.0"}),
])
def test_merge(stats, expected):
    merge = StatMerge(stats())
    assert merge.getStat() == expected
    assert merge.hist is None


def test_merge_rejects_nested_dicts():
    with pytest.raises(AttributeError):
        StatMerge([{0: {1: Stat()}}])


# --- class shape ------------------------------------------------------------------

@pytest.mark.parametrize("cls, doc", [
    (Kolbrand.Stat, "Moving statistics"), (Kolbrand.StatMerge, "Merged statistics"),
    (Kolbrand.BaseStatistics, "Base Statistics"), (Kolbrand.Statistics, "Statisticts"),
    (Kolbrand.MasterStatistics, "Master driver statisticts"), (Kolbrand.DevStatistics, "Device statistics"),
])
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc
    assert cls.__module__ == "tarvix.base.Kolbrand"


@pytest.mark.parametrize("func, params", [
    (Stat.__init__, "(self, scale=1, strformat='%s', histSize=10)"),
    (Stat.add, "(self, value)"),
    (StatMerge.__init__, "(self, stats)"),
    (StatMerge._addStat, "(self, stat)"),
    (Kolbrand.Statistics.getDevStatistics, "(self, drv, port=None, address=None)"),
    (Kolbrand.Statistics.clear, "(self, addr=None, values=None, driver=None)"),
    (Kolbrand.Statistics.getMasterSel, "(drv, addr=None)"),
    (Kolbrand.MasterStatistics.__init__, "(self, stat, drv, addr=None)"),
    (Kolbrand.MasterStatistics.clear, "(self, ports=None, values=None)"),
    (Kolbrand.DevStatistics.__init__, "(self, stat, drv, port=None, address=None)"),
])
def test_signatures(func, params):
    assert str(inspect.signature(func)) == params


def test_member_order_and_kinds():
    members = [n for n in vars(Kolbrand.Statistics) if not n.startswith("__") or n in ("__init__", "__repr__")]
    assert members == ["_durSec", "_durMs", "__init__", "getMasterStatistics", "getDevStatistics", "checkMaster",
                       "checkDev", "clear", "_clearStat", "getStat", "__repr__", "getMasterSel", "getDeviceSel",
                       "stat", "mergestat"]
    assert Kolbrand.Statistics._durSec == (1, "%.3f s")
    assert Kolbrand.Statistics._durMs == (1000, "%.3f ms")
    for name in ("_clearStat", "getMasterSel", "getDeviceSel", "stat", "mergestat"):
        assert isinstance(vars(Kolbrand.Statistics)[name], staticmethod)
    assert isinstance(vars(Stat)["mean"], property)
    slots = {n for n, v in vars(Stat).items() if isinstance(v, types.MemberDescriptorType)}
    assert slots == set(FIELDS)
    assert [n for n in vars(Stat) if (not n.startswith("__") or n in ("__init__", "__repr__")) and n not in slots] == [
        "__init__", "add", "getStat", "clear", "mean", "__repr__"]


# --- numbers held by others keep their value ------------------------------------------

@pytest.mark.parametrize("value, repeat", [(1, 300), (0.5, 5), (7, 3)])
def test_numbers_read_from_a_record_do_not_change(record_class, value, repeat):
    record = make(record_class, (), [value] * repeat)
    count, total = record.count, record._sum
    record.add(value)
    assert (count, total) == (repeat, value * repeat)
    assert (record.count, record._sum) == (repeat + 1, value * (repeat + 1))


@pytest.mark.parametrize("start_count, start_sum, values", [
    ("1073741822", "5", [1, 1, 1]),            # counts across the 30-bit digit limit
    ("400", "1073741820", [2, 3, 4]),          # sums across it
    ("400", "-500", [3, -2, 1000]),            # negative numbers
    ("400", "12345678901234567890", [1, 2]),   # big numbers
    ("400", "1.5", [1, 2.25]),
])
def test_running_numbers_stay_exact(start_count, start_sum, values):
    record = Stat()
    record.add(0)
    # numbers built at run time, held by the record alone
    record.count = int(start_count)
    record._sum = float(start_sum) if "." in start_sum else int(start_sum)
    expected_count = int(start_count)
    expected_sum = record._sum
    for v in values:
        record.add(v)
        expected_count += 1
        expected_sum += v
        assert (record.count, record._sum) == (expected_count, expected_sum)
        assert type(record._sum) is type(expected_sum)


class LoggingDeque(deque):
    def append(self, value):
        self.seen = getattr(self, "seen", 0) + 1
        super().append(value)


@pytest.mark.parametrize("history", [list, lambda: LoggingDeque(maxlen=2), lambda: deque(maxlen=3)])
def test_history_of_another_queue_type(history):
    record = Stat()
    record.hist = history()
    for v in (1, 2, 3, 4):
        record.add(v)
    expected = [1, 2, 3, 4][-(record.hist.maxlen or 4):] if isinstance(record.hist, deque) else [1, 2, 3, 4]
    assert list(record.hist) == expected
    assert getattr(record.hist, "seen", 4) == 4
    Stat().add(5)  # and a plain record right after still works


@pytest.mark.parametrize("qualname, doc", [
    ("Stat.add", "Add new value for statistics"), ("Stat.getStat", "Get statistics (dict)"), ("Stat.clear", "Clear"),
    ("Stat.__repr__", "Returns the object data in JSON format"), ("StatMerge._addStat", "Add statistics to merge"),
    ("StatMerge.__init__", None), ("BaseStatistics.getStatistic", "Get statistic by name"),
    ("Statistics.getMasterStatistics", "Get cached master stat."),
    ("Statistics.getDevStatistics", "Get cached dev stat."), ("Statistics.checkMaster", None),
    ("Statistics.clear", "Clear all statistics"), ("Statistics.getStat", "Get overall statistics (dict)"),
    ("Statistics.stat", "Get statistics"), ("Statistics.mergestat", "Get collected statistics"),
    ("MasterStatistics.clear", "Clear some or all statistics."),
    ("MasterStatistics.getPortStat", "Get master port statistics (dict or None)"),
    ("MasterStatistics.getStat", "Get master statistics (dict)"),
    ("DevStatistics.getStat", "Get device statistics (dict)"),
    ("DevStatistics.__repr__", "Returns the object data in JSON format"),
])
def test_member_docstrings(qualname, doc):
    cls_name, member = qualname.split(".")
    func = getattr(getattr(Kolbrand, cls_name), member)
    assert func.__doc__ == doc
    assert func.__qualname__ == qualname
    assert Kolbrand.Stat.mean.__doc__ == "Get mean value"


# --- the fields as slots ----------------------------------------------------------------

def test_fields_are_plain_attributes_to_readers_and_writers():
    record = Stat()
    record.add(2)
    record.count = 10
    record.extra = "kept"
    record.add(4)
    assert (record.count, record._sum, record.min, record.max) == (11, 6, 2, 4)
    assert vars(record) == {"extra": "kept"}
    del record.count
    with pytest.raises(AttributeError):
        record.add(1)
    with pytest.raises(AttributeError):
        Stat.__new__(Stat).add(1)


def test_subclass_field_override_is_honoured_by_add():
    seen = []

    class Watched(Stat):
        @property
        def count(self):
            return vars(self).get("n", 0)

        @count.setter
        def count(self, value):
            seen.append(value)
            vars(self)["n"] = value

    record = Watched()
    record.add(5)
    record.add(7)
    assert seen == [0, 1, 2] and (record._sum, record.min, record.max) == (12, 5, 7)
