"""No member of either module still answers "not built yet": the suite fails
while one is left. Such a member is a function made by the native layer's
stub helper, which marks it with `__stub__ = True` (tests/pyclass checks the
mark and the error); the walk below finds the mark wherever a member can
carry it."""
import enum
import importlib
import types

import pytest

MODULES = ["tarvix.base.Kolbrand", "tarvix.base._Zentrope"]


def functions_of(value):
    """The functions behind one entry of a class or module namespace."""
    if isinstance(value, property):
        return [f for f in (value.fget, value.fset, value.fdel) if f is not None]
    return [getattr(value, "__func__", value)]  # staticmethod and classmethod wrap theirs


def is_stub(value):
    if isinstance(value, types.ModuleType):
        return False
    return any(getattr(f, "__stub__", False) is True for f in functions_of(value))


def stubs_in(module):
    """Qualified names of the stubs among the module's functions and the
    members of its classes, nested classes included, in namespace order."""
    found = []
    pending = []
    seen = set()

    def walk(namespace, prefix):
        for name, value in namespace.items():
            if isinstance(value, type):
                # Classes the module imports are not its own.
                if value.__module__ == module.__name__ and value not in seen:
                    seen.add(value)
                    pending.append(value)
            elif is_stub(value):
                found.append(prefix + name)

    walk(vars(module), "")
    while pending:
        cls = pending.pop(0)
        walk(vars(cls), cls.__qualname__ + ".")
    return found


def stub():
    pass


stub.__stub__ = True


def built():
    pass


def cls(qualname, module="fakemod", **members):
    """A class of the fake module, as its class statement would make it."""
    return type(qualname.rpartition(".")[2], (),
                dict(members, __module__=module, __qualname__=qualname))


def enumeration():
    class Owner(enum.IntEnum):
        A = 1
        m = stub

    Owner.__module__, Owner.__qualname__ = "fakemod", "Owner"
    return Owner


# Where a stub can sit in a module, and the name the walk gives it.
PLACES = [
    ("method", lambda: {"Owner": cls("Owner", m=stub, ok=built)}, ["Owner.m"]),
    ("staticmethod", lambda: {"Owner": cls("Owner", s=staticmethod(stub), ok=staticmethod(built))}, ["Owner.s"]),
    ("classmethod", lambda: {"Owner": cls("Owner", c=classmethod(stub), ok=classmethod(built))}, ["Owner.c"]),
    ("getter", lambda: {"Owner": cls("Owner", p=property(stub, built))}, ["Owner.p"]),
    ("setter", lambda: {"Owner": cls("Owner", p=property(built, stub))}, ["Owner.p"]),
    ("deleter", lambda: {"Owner": cls("Owner", p=property(built, built, stub))}, ["Owner.p"]),
    ("nested class", lambda: {"Owner": cls("Owner", ok=built, Inner=cls(
        "Owner.Inner", Deeper=cls("Owner.Inner.Deeper", m=stub)))}, ["Owner.Inner.Deeper.m"]),
    ("enumeration", lambda: {"Owner": enumeration()}, ["Owner.m"]),
    ("module function", lambda: {"f": stub, "ok": built}, ["f"]),
    # A class of another module is that module's business.
    ("foreign class", lambda: {"Foreign": cls("Foreign", module="elsewhere", m=stub)}, []),
]


@pytest.mark.parametrize("place, names", [(make, names) for _, make, names in PLACES],
                         ids=[label for label, _, _ in PLACES])
def test_the_walk_finds_a_stub_wherever_a_member_can_be_one(place, names):
    module = types.ModuleType("fakemod")
    vars(module).update(place())
    assert stubs_in(module) == names


@pytest.mark.parametrize("name", MODULES)
def test_no_member_is_left_unbuilt(name):
    module = importlib.import_module(name)
    assert stubs_in(module) == []
