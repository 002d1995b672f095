"""What the simulated master and device classes and the transport classes
give beyond their shapes: the type links and names of the driver trees,
the tables and enumerations their bodies build, and how the mixins and
subclasses combine."""
import enum
import inspect

import pytest


def test_usb_mixin_wins_over_the_generic_master_driver(zm):
    mixin = zm.UsbSerialMasterDriver
    assert not issubclass(mixin, zm.IoddMasterDriver)

    class UsbMaster(mixin, zm.CommonMasterDriver):
        pass

    for name in ("connect", "connected", "disconnect", "reconnect", "refreshOptions", "disableEventChecking",
                 "enableEventChecking", "getMasterInfo"):
        assert getattr(UsbMaster, name) is mixin.__dict__[name]
    assert UsbMaster.getIoddMasterBridge is zm.CommonMasterDriver.__dict__["getIoddMasterBridge"]


def test_transport_base_drivers_are_separate_lines(zm):
    class Ip(zm.HttpBaseDriver):
        pass

    class Usb(zm.SerialBaseDriver):
        pass

    assert not issubclass(Ip, zm.SerialBaseDriver)
    assert not issubclass(Usb, zm.HttpBaseDriver)
    assert issubclass(zm.UsbSerial, zm.CommonDrv)


def _static(cls, name):
    """The function behind a member found through `cls`."""
    raw = inspect.getattr_static(cls, name)
    return getattr(raw, "__func__", raw)


def _bare(cls):
    """An object of `cls` whose constructor has not run. A base driver's
    finaliser is not built yet, so its objects get a quiet one."""
    if "__del__" in dir(cls):
        cls = type(cls.__name__, (cls,), {"__del__": lambda self: None})
    return object.__new__(cls)


# class, its driverName, its type links (link name -> class name)
DRIVER_TREES = [
    ("SimBaseDriver", "Sim", {"getMasterDriverType": "SimMasterDriver"}),
    ("SimMasterCore", "Sim", {"getBaseDriverType": "SimBaseDriver", "getDriverType": "Sim"}),
    ("SimMasterDriver", "Sim", {"getBaseDriverType": "SimBaseDriver", "getDriverType": "Sim"}),
    ("BaseMaster", "Base", {"getBaseDriverType": "SimBaseDriver", "getDriverType": "Sim"}),
    ("SimCore", "Sim", {"getBaseDriverType": "SimBaseDriver", "getMasterDriverType": "SimMasterDriver"}),
    ("Sim", "Sim", {"getBaseDriverType": "SimBaseDriver", "getMasterDriverType": "SimMasterDriver"}),
]


@pytest.mark.parametrize("name, driver_name, links", DRIVER_TREES)
def test_simulator_names_and_type_links(zm, name, driver_name, links):
    cls = getattr(zm, name)
    instance = _bare(cls)
    for owner in (cls, instance):
        assert owner.driverName() == driver_name
        for link, target in links.items():
            assert getattr(owner, link)() is getattr(zm, target)
    for member in ["driverName"] + list(links):
        assert not getattr(_static(cls, member), "__stub__", False)


def test_simulator_type_links_look_their_class_up_when_called(zm, monkeypatch):
    # The base driver names a class further down the module body.
    base_driver = zm.SimBaseDriver
    replacement = type("Replacement", (), {"driverName": staticmethod(lambda: "Other")})
    monkeypatch.setattr(zm, "SimMasterDriver", replacement)
    monkeypatch.setattr(zm, "SimBaseDriver", replacement)
    assert base_driver.getMasterDriverType() is replacement
    assert zm.SimMasterCore.getBaseDriverType() is replacement
    assert zm.SimMasterCore.driverName() == "Other"
    assert zm.Sim.driverName() == "Other"


def test_standard_master_events_are_one_shared_table(zm):
    events = zm.SimBaseDriver.__dict__["_masterEvents"]
    assert list(events) == [0x1800, 0x1802, 0x1803, 0x180A, 0x180C, 0x180D, 0x6001, 0xFF27]
    assert 0x1801 not in events
    assert events[0x1800] == "No Device communication (COMLOST)"
    assert events[0x1802].split(" ")[2] == "\u2013"

    class Derived(zm.SimBaseDriver):
        pass

    for owner in (Derived, _bare(zm.SimBaseDriver), _bare(Derived)):
        assert owner._masterEvents is events


def test_param_state_is_a_plain_integer_enumeration(zm):
    state = zm.SimCore.ParamState
    assert [(m.name, m.value) for m in state] == [("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)]
    assert state.UPLOAD == 1 and {1: "x"}[state.UPLOAD] == "x"
    assert state(2) is state.DOWNLOAD
    assert not issubclass(state, zm.DrvEnum)
    # Its text is the interpreter's standard one for an integer enumeration.
    reference = enum.IntEnum("ParamState", [("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)])
    assert str(state.UPLOAD) == str(reference.UPLOAD)
    assert repr(state.UPLOAD) == "<ParamState.UPLOAD: 1>"
    assert zm.Sim.ParamState is state
    assert not hasattr(zm.SimData, "ParamState")


def test_enumeration_defaults_are_the_members_themselves(zm):
    master = zm.IoddMasterDriver
    expected = (master.DataStorageCfg.DISABLED, master.IolVersion.IOL_11, master.InspectionLevel.NO_CHECK)
    for func, first in ((zm.SimMasterCore.setPortConfig, 4), (zm.SimMasterDriver.setPortConfig, 4),
                        (zm.SimMasterDriver.setPortModes, 2)):
        assert all(a is b for a, b in zip(func.__defaults__[first:first + 3], expected))
    assert zm.SimMasterCore.triggerEvent.__defaults__ == (zm.Zentrope.EventSource.MASTER,)
    assert zm.SimMasterCore.triggerEvent.__defaults__[0] is zm.Zentrope.EventSource.MASTER


def test_each_function_has_its_own_identification_range(zm):
    ranges = [zm.SimMasterCore.getDeviceInfo.__defaults__[1], zm.SimMasterDriver.getDeviceInfo.__defaults__[1],
              zm.SimCore.getDeviceInfo.__defaults__[0], zm.SimCore.matchIdentifier.__defaults__[0],
              zm.Sim.getDeviceInfo.__defaults__[0]]
    assert all(type(r) is range and r == range(16, 25) for r in ranges)
    assert len({id(r) for r in ranges}) == len(ranges)


def test_null_master_has_its_own_event_check_period(zm):
    own = zm.BaseMaster.__dict__["eventCheckPeriod"]
    inherited = zm.IoddMasterDriver.__dict__["eventCheckPeriod"]
    assert own is not inherited
    assert own.fget.__qualname__ == own.fset.__qualname__ == "BaseMaster.eventCheckPeriod"
    assert zm.SimMasterDriver.eventCheckPeriod is zm.SimMasterCore.eventCheckPeriod is inherited

