"""Every class of the driver module has the shape its table gives."""
import enum
import inspect

import pytest

from shapes import (ANY, ATTRIBUTE, CLASS, CLASSES, CLASSMETHOD, FINAL_NAMES, FUNCTION, IMPORTED_NAMES, CLASS_NAMES,
                    MEMBER, MODULE, PROPERTY, PROPERTY_RW, STATIC)


def resolve(module, qualname):
    if qualname.startswith("enum."):
        return getattr(enum, qualname[len("enum."):])
    obj = module
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.fixture(scope="module")
def native_function(zm):
    return type(zm.IoddMasterDriver.__dict__["__init__"])


def check_function(func, native_function, owner, name, signature, doc):
    assert type(func) is native_function
    assert func.__name__ == name
    assert func.__qualname__ == owner + "." + name
    assert func.__module__ == MODULE
    if doc is not ANY:
        assert func.__doc__ == doc
    assert str(inspect.signature(func)) == signature


def check_member(cls, native_function, member):
    name, kind, detail = member[:3]
    doc = member[3] if len(member) > 3 else None
    value = cls.__dict__[name] if kind != MEMBER else cls.__members__[name]
    owner = cls.__qualname__
    if kind == FUNCTION:
        check_function(value, native_function, owner, name, detail, doc)
    elif kind == STATIC:
        assert type(value) is staticmethod
        check_function(value.__func__, native_function, owner, name, detail, doc)
    elif kind == CLASSMETHOD:
        assert type(value) is classmethod
        check_function(value.__func__, native_function, owner, name, detail, doc)
    elif kind in (PROPERTY, PROPERTY_RW):
        assert type(value) is property
        assert value.__doc__ == doc
        check_function(value.fget, native_function, owner, name, "(self)", doc)
        if kind == PROPERTY:
            assert value.fset is None
        else:
            check_function(value.fset, native_function, owner, name, "(self, value)", ANY)
        assert value.fdel is None
    elif kind == ATTRIBUTE:
        assert not callable(value) or detail is ANY
        if detail is not ANY:
            assert type(value) is type(detail) and value == detail
    elif kind == CLASS:
        assert isinstance(value, type)
        assert value.__qualname__ == owner + "." + name
    elif kind == MEMBER:
        assert value.name == name and value.value == detail
    else:
        raise AssertionError("unknown kind %r" % kind)


@pytest.mark.parametrize("qualname", list(CLASSES))
def test_class_shape(zm, native_function, qualname):
    shape = CLASSES[qualname]
    cls = resolve(zm, qualname)
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == qualname
    assert cls.__name__ == qualname.rsplit(".", 1)[-1]
    assert cls.__doc__ == shape["doc"]
    assert cls.__bases__ == (tuple(resolve(zm, b) for b in shape["bases"]) or (object,))
    assert tuple(c.__qualname__ for c in cls.__mro__ if c.__module__ == MODULE) == shape["mro"]
    assert cls.__mro__[-1] is object

    members = shape["members"]
    for member in members:
        check_member(cls, native_function, member)

    # Definition order, and nothing defined that the table does not list.
    listed = [m[0] for m in members if m[1] != MEMBER]
    if isinstance(cls, enum.EnumMeta):
        assert list(cls.__members__) == [m[0] for m in members if m[1] == MEMBER]
        own = [k for k, v in cls.__dict__.items()
               if type(getattr(v, "__func__", v)) is native_function]
    else:
        own = [k for k in cls.__dict__ if k not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert own == listed


def test_module_namespace_order(zm):
    names = [k for k in vars(zm) if not k.startswith("__")]
    assert names == IMPORTED_NAMES + CLASS_NAMES + FINAL_NAMES
    assert len(CLASS_NAMES) == 36 and all(isinstance(getattr(zm, n), type) for n in CLASS_NAMES)
    # Nested classes live only in their owners.
    nested = [q.rsplit(".", 1)[-1] for q in CLASSES if "." in q]
    assert not set(nested) & set(names)


def test_every_module_class_has_a_shape(zm):
    module_classes = {q for q in CLASSES if "." not in q}
    assert module_classes == set(CLASS_NAMES)
    # Every nested class of a listed class is listed too.
    for qualname in CLASSES:
        cls = resolve(zm, qualname)
        for name, value in vars(cls).items():
            if isinstance(value, type) and value.__module__ == MODULE:
                assert qualname + "." + name in CLASSES


def test_computed_defaults_are_the_body_time_objects(zm):
    master = zm.IoddMasterDriver
    expected = (master.DataStorageCfg.DISABLED, master.IolVersion.IOL_11, master.InspectionLevel.NO_CHECK)
    for name, first in (("setPortConfig", 4), ("setPortModes", 2)):
        defaults = getattr(master, name).__defaults__
        assert len(defaults[first:first + 3]) == 3
        assert all(a is b for a, b in zip(defaults[first:first + 3], expected))
    for cls, index in ((master, 1), (zm.Zentrope, 0)):
        ident = cls.getDeviceInfo.__defaults__[index]
        assert type(ident) is range and ident == range(16, 25)
