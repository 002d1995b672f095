"""Classes built from class tables behave as class statements."""
import enum
import inspect

import pytest


def test_shape_of_built_classes(tm):
    Base, Derived = tm.Base, tm.Derived
    assert Derived.__mro__ == (Derived, Base, object)
    assert (Derived.__module__, Derived.__qualname__, Derived.__doc__) == (
        "_pyclass_testmod", "Derived", "Derived with super(), properties and nested classes.")
    members = [k for k in Derived.__dict__ if not k.startswith("__")]
    assert members == ["kind", "made", "Inner", "Color", "describe", "color", "double", "readonly", "laterWritable", "twice", "create",
                       "notYet"]
    assert Derived.made == ("Derived", "derived")
    assert Derived.Inner.__qualname__ == "Derived.Inner"
    assert Derived.Inner.Deeper.__qualname__ == "Derived.Inner.Deeper"
    assert Derived.Inner.Deeper.__mro__[1] is Base
    assert Derived.describe.__qualname__ == "Derived.describe"
    assert Derived.describe.__module__ == "_pyclass_testmod"
    assert str(inspect.signature(Derived.__init__)) == "(self, value=2, extra=None)"
    assert str(inspect.signature(Derived().describe)) == "(prefix='derived:')"


def test_super_and_overrides(tm):
    obj = tm.Derived(5, extra="e")
    assert (obj.value, obj.extra) == (5, "e")
    assert obj.describe() == "[derived:5]"
    assert obj.describe("p") == "[p5]"

    class PySub(tm.Derived):
        def describe(self, prefix="py:"):
            return "<" + super().describe(prefix) + ">"

    assert PySub(1).describe() == "<[py:1]>"
    assert PySub.create(3).value == 3 and type(PySub.create(3)) is PySub
    assert tm.Derived.Inner().where() == "Derived.Inner.where"


def test_static_class_methods_and_properties(tm):
    obj = tm.Derived(4)
    assert tm.Derived.twice(3) == 6 and obj.twice(3) == 6
    assert isinstance(tm.Derived.__dict__["twice"], staticmethod)
    assert isinstance(tm.Derived.__dict__["create"], classmethod)
    assert obj.double == 8
    obj.double = 20
    assert obj.value == 10
    assert tm.Derived.double.__doc__ == "Twice the value."
    with pytest.raises(AttributeError):
        obj.readonly = 1


def test_nested_enumeration(tm):
    Color = tm.Derived.Color
    assert issubclass(Color, enum.IntEnum)
    assert list(Color) == [Color.RED, Color.GREEN]
    assert Color.__qualname__ == "Derived.Color"
    assert str(Color.RED) == "RED" and Color.RED == 1
    assert Color.GREEN.isRed() is False and Color.RED.isRed() is True
    assert "isRed" not in Color.__members__


def test_expression_defaults_evaluated_once(tm):
    obj = tm.Derived()
    first = obj.color()
    second = obj.color()
    assert first[0] is tm.Derived.Color.GREEN
    assert first[1] == range(3) and first[1] is second[1]
    assert tm.Derived.color.__defaults__[1] is first[1]


def test_stub_members(tm):
    assert tm.Derived.notYet.__stub__ is True
    assert tm.not_built.__stub__ is True
    with pytest.raises(NotImplementedError, match=r"^not built yet: Derived\.notYet$"):
        tm.Derived().notYet()
    with pytest.raises(NotImplementedError, match=r"^not built yet: not_built$"):
        tm.not_built(1)
    assert not hasattr(tm.Derived.describe, "__stub__")
    # A setter still to be built is a stub; the getter is not.
    later = tm.Derived.laterWritable
    assert later.fset.__stub__ is True and not hasattr(later.fget, "__stub__")
    obj = tm.Derived(3)
    assert obj.laterWritable == 3
    with pytest.raises(NotImplementedError, match=r"^not built yet: Derived\.laterWritable$"):
        obj.laterWritable = 4
