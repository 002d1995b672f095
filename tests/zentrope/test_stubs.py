"""Reports the members of the driver module whose behaviour is still to be
built; passes whatever the count, and checks only that what is reported is
a stub of the one kind."""
import enum
import inspect
import re

import pytest

from zentrope_doubles import STUBS_KEY
from shapes import CLASS_NAMES, MODULE


def classes(zm):
    pending = [getattr(zm, name) for name in CLASS_NAMES]
    while pending:
        cls = pending.pop(0)
        yield cls
        pending[:0] = [v for v in vars(cls).values() if isinstance(v, type) and v.__module__ == MODULE]


def functions_of(value):
    if isinstance(value, property):
        return [f for f in (value.fget, value.fset) if f is not None]
    return [getattr(value, "__func__", value)]


def stubs_of(cls):
    names = []
    for name, value in vars(cls).items():
        if isinstance(cls, enum.EnumMeta) and not callable(getattr(value, "__func__", value)):
            continue
        if any(getattr(f, "__stub__", False) for f in functions_of(value)):
            names.append(name)
    return names


# Members that are built with the class tables themselves: the names and
# type links of the concrete drivers and the command-set constructors.
BUILT = [
    "TmgIpBaseDriver.driverName", "TmgIpBaseDriver.getMasterDriverType", "TmgIpMasterDriver.driverName",
    "TmgIpMasterDriver.getBaseDriverType", "TmgIpMasterDriver.getDriverType", "BalluffMasterDriver.driverName",
    "TmgIp.getBaseDriverType", "TmgIp.getMasterDriverType", "TmgUsbSerialBaseDriver.driverName",
    "TmgUsbSerialMasterDriver.driverName", "TmgUsbSerialMasterDriver.getDriverType", "TmgUsbSerial.getBaseDriverType",
    "IfmIpBaseDriver.getMasterDriverType", "IfmIpMasterDriver.getBaseDriverType", "IfmIp.getMasterDriverType",
    "IfmUsbSerialBaseDriver.driverName", "IfmUsbSerialMasterDriver.getDriverType", "IfmUsbSerial.getBaseDriverType",
    "TmgIpMasterDriver.TmgIpMasterCommands.__init__", "IfmMasterDriver.IfmMasterCommands.__init__",
    "TmgUsbSerialMasterDriver.TmgUsbMasterCommands.__init__", "IfmCommDriver.__init__",
    "TmgUsbSerialMasterDriver.SensorStatus.__repr__",
]


def test_report_stubs(zm, request):
    stubs = {}
    for cls in classes(zm):
        names = stubs_of(cls)
        if names:
            stubs[cls.__qualname__] = names
    request.config.stash[STUBS_KEY] = stubs
    reported = {owner + "." + name for owner, names in stubs.items() for name in names}
    assert not reported & set(BUILT)


def first_plain_stub(zm):
    """The first stub that is a plain method, as (owner, name, function)."""
    for cls in classes(zm):
        for name in stubs_of(cls):
            value = vars(cls)[name]
            if not isinstance(value, (staticmethod, classmethod, property)):
                return cls.__qualname__, name, value
    return None


def test_a_stub_names_itself(zm):
    found = first_plain_stub(zm)
    if found is None:
        pytest.skip("no stub left")
    owner, name, func = found
    assert func.__stub__ is True
    required = [p for p in inspect.signature(func).parameters.values()
                if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    with pytest.raises(NotImplementedError, match="^not built yet: %s$" % re.escape(owner + "." + name)):
        func(*[None] * len(required))
