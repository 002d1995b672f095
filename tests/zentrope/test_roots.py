"""What the three root classes and their common layers do themselves: the
abstract operations, the device driver's name, the shared class-level
objects."""
import inspect

import pytest

from shapes import ABSTRACT


def required_nones(func):
    params = inspect.signature(func).parameters.values()
    return [None for p in params if p.default is inspect.Parameter.empty]


@pytest.mark.parametrize("owner, name", [(o, n) for o, names in ABSTRACT.items() for n in names])
def test_abstract_operation_raises_bare_not_implemented(zm, owner, name):
    raw = getattr(zm, owner).__dict__[name]
    func = getattr(raw, "__func__", raw)
    assert not getattr(func, "__stub__", False)
    with pytest.raises(NotImplementedError) as info:
        func(*required_nones(func))
    assert info.value.args == ()


def test_abstract_operation_checks_arguments_first(zm):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'index'"):
        zm.IoddMasterDriver.read(None, 0)
    with pytest.raises(NotImplementedError):
        zm.IoddMasterDriver.read(None, 0, 16)


class _BaseDriver:
    @staticmethod
    def driverName():
        return "TMG-IP"


@pytest.fixture
def device_driver_class(zm):
    class Device(zm.CommonDrv):
        @staticmethod
        def getBaseDriverType():
            return _BaseDriver
    return Device


def test_device_driver_name_comes_from_its_base_driver(zm, device_driver_class):
    assert device_driver_class.driverName() == "TMG-IP"
    assert object.__new__(device_driver_class).driverName() == "TMG-IP"
    with pytest.raises(NotImplementedError):
        zm.Zentrope.driverName()


def test_device_driver_name_receives_the_class_it_is_called_on(zm):
    seen = []

    class Device(zm.Zentrope):
        @classmethod
        def getBaseDriverType(cls):
            seen.append(cls)
            return _BaseDriver

    class Derived(Device):
        pass

    Derived.driverName()
    object.__new__(Device).driverName()
    assert seen == [Derived, Device]


def test_one_registry_for_every_base_driver(zm):
    kolbrand = zm.Kolbrand
    registry = zm.IoddBaseDriver.__dict__["commonDrivers"]
    assert type(registry) is kolbrand.CommonDriverManager

    class Driver(zm.IoddBaseDriver):
        def __del__(self):
            pass

    base_drivers = [c for c in vars(zm).values()
                    if isinstance(c, type) and issubclass(c, zm.IoddBaseDriver)] + [Driver]
    for cls in base_drivers:
        assert cls.commonDrivers is registry
        assert cls.globalStat is zm.IoddBaseDriver.__dict__["globalStat"]
    assert object.__new__(Driver).commonDrivers is registry


def test_master_tables_are_shared_by_subclasses(zm):
    master = zm.IoddMasterDriver
    vendors = master.__dict__["_vendors"]

    class Family(zm.CommonMasterDriver):
        pass

    for cls in (zm.CommonMasterDriver, Family):
        assert cls._vendors is vendors
        assert cls._emptyCommands is master.__dict__["_emptyCommands"]
        assert cls.Mode is master.Mode
    assert zm.CommonDrv.EventType is zm.Zentrope.EventType


def test_event_check_period_is_one_property(zm):
    prop = zm.IoddMasterDriver.__dict__["eventCheckPeriod"]
    assert zm.IoddMasterDriver.eventCheckPeriod is prop
    assert prop.__doc__.splitlines()[0] == "Event checking update period [s]."
    assert prop.fget.__qualname__ == prop.fset.__qualname__ == "IoddMasterDriver.eventCheckPeriod"
