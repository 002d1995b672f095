"""Values whose Python methods change the object under the operation that calls them.

Each case used to read memory that had been freed, or to lose or replace an
error: the operation must either finish with what Python would compute or
raise the error the hostile method caused.
"""
import gc
import sys

import pytest

from tarvix.base import Kolbrand


class Boom(Exception):
    pass


class BadBool:
    def __bool__(self):
        raise Boom("bool")


def test_stat_add_holds_the_count_while_its_comparison_replaces_it():
    s = Kolbrand.Stat()

    class Count:
        def __eq__(self, other):
            s.count = 0  # drops the last reference to this very object
            return False

    s.count = Count()
    with pytest.raises(TypeError):
        s.add(1)  # Count() + 1 is not defined
    assert s.count == 0


@pytest.mark.parametrize("field, op", [("min", "__gt__"), ("max", "__lt__")])
def test_stat_add_holds_an_extreme_while_its_comparison_replaces_it(field, op):
    s = Kolbrand.Stat()
    s.add(5)

    def replace(self, other):
        setattr(s, field, 7.5)
        return True

    setattr(s, field, type("Extreme", (), {op: replace})())
    s.add(1)
    assert getattr(s, field) == 1
    assert s.count == 2


def test_stat_add_holds_the_sum_while_its_addition_replaces_it():
    s = Kolbrand.Stat()
    s.add(1)

    class Total:
        def __iadd__(self, other):
            s._sum = 0
            return 42

    s._sum = Total()
    s.add(2)
    assert s._sum == 42


def test_level_method_holds_the_level_while_its_comparison_replaces_it():
    logger = Kolbrand.Logger(0)

    class Level:
        def __lt__(self, other):
            logger._logLevel = 0  # frees this object, then asks for the reflected test
            return NotImplemented

    logger._logLevel = Level()
    with pytest.raises(TypeError):
        logger.debug("never printed")
    assert logger._logLevel == 0


@pytest.mark.parametrize("make", [
    lambda: Kolbrand.Stat(histSize=BadBool()),
    lambda: Kolbrand.Statistics([]).clear(values=BadBool()),
], ids=["Stat(histSize)", "Statistics.clear(values)"])
def test_failing_truth_test_raises_its_own_error(make):
    with pytest.raises(Boom):
        make()


def test_merge_with_failing_truth_of_inited_raises_its_own_error():
    merge = Kolbrand.StatMerge([])
    merge._inited = BadBool()
    with pytest.raises(Boom):
        merge._addStat(Kolbrand.Stat())


# Far out offsets on the two lines "name" and "<b>value</b>": a positive one
# leaves no line index to start from (range(2 - addLines) is empty), so
# nothing is found; a negative one makes the first line, which holds the
# name, look at index 0 + addLines, which the list does not have. Offset 1,
# for comparison, finds the value on the line below the name.
@pytest.mark.parametrize("addLines, found", [
    (1, "value"),
    (sys.maxsize, None),
    (2 ** 62, None),
    (-sys.maxsize - 1, IndexError),
    (-2 ** 62, IndexError),
])
def test_find_line_data_with_far_out_line_offsets(addLines, found):
    lines = ["name", "<b>value</b>"]
    if found is IndexError:
        with pytest.raises(IndexError, match="^list index out of range$"):
            Kolbrand.find_line_data(lines, "name", addLines, "<b>", "</b>")
    else:
        result = Kolbrand.find_line_data(lines, "name", addLines, "<b>", "</b>")
        assert type(result) is type(found) and result == found


@pytest.mark.parametrize("decimals", [-1, -10 ** 6, -2 ** 100])
def test_negative_seconds_decimals_refused_before_anything_changes(decimals):
    logger = Kolbrand.Logger(0)
    logger.setSecondsDecimals(3)
    before = dict(vars(logger))
    with pytest.raises(ValueError, match="^decimals must not be negative$"):
        logger.setSecondsDecimals(decimals)
    assert vars(logger) == before


def test_level_fast_path_does_not_trust_a_new_class_at_a_dead_class_address(capsys):
    # A class the level test has checked, then dropped: a new class with a
    # `_logLevel` of its own must be looked at again, even when it lands at the
    # same address with a renewed version tag.
    for _ in range(20):
        Plain = type("Plain", (Kolbrand.Logger,), {})
        Plain(0).debug("filtered")
        del Plain
        gc.collect()
        sys._clear_type_cache()
        Own = type("Own", (Kolbrand.Logger,), {
            "_logLevel": property(lambda self: 99, lambda self, value: vars(self).__setitem__("_logLevel", value)),
        })
        Own(0).debug("printed")
        del Own
        gc.collect()
    assert capsys.readouterr().out.count("DEBUG: printed") == 20
