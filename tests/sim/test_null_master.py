"""The null master: one per process, made on first use, refusing every
master request."""
import pytest


@pytest.fixture
def null(zm, monkeypatch):
    """A process without a null master yet; the one made is dropped afterwards."""
    monkeypatch.setattr(zm.IoddBaseDriver, "_basemaster", None)
    return zm.IoddBaseDriver.getBaseMaster


REFUSALS = [
    ("plugin", (), {}),
    ("unplug", (), {"force": True}),
    ("connect", (), {}),
    ("connect", ({"activatePorts": "off"}, True, False), {}),
    ("disconnect", (), {"force": True}),
    ("addSimDevice", (object(),), {}),
    ("addSimDevice", (object(), 2), {}),
    ("getEventCallback", (), {}),
    ("setEventCallback", (1, print), {}),
    ("getEventCollectionSize", (0,), {}),
    ("setEventCollectionSize", (None, 4), {}),
    ("getEventCollection", (), {}),
    ("clearEventCollection", (3,), {}),
    ("registerWaitEvent", (0, 0x1800), {}),
    ("getWaitEvent", ([0],), {}),
    ("popWaitEvent", ([0],), {}),
    ("getWaitEventRet", ([0],), {}),
    ("execWaitEventCommand", ([0],), {}),
]


def test_one_null_master_made_on_first_use(zm, null):
    first = null()
    assert type(first) is zm.BaseMaster and zm.IoddBaseDriver._basemaster is first
    assert null() is first and zm.SimBaseDriver.getBaseMaster() is first


@pytest.mark.parametrize("name, args, kwargs", REFUSALS)
def test_null_master_refuses_master_requests(zm, null, name, args, kwargs):
    master = null()
    with pytest.raises(zm.Kolbrand.NotSupportedError) as info:
        getattr(master, name)(*args, **kwargs)
    assert str(info.value) == "Not supported by this master"
    assert not master.connected() and not master.pluggedin()


def test_refusals_keep_their_parameters(zm, null):
    with pytest.raises(TypeError):
        null().setEventCollectionSize(1)
    with pytest.raises(TypeError):
        null().getWaitEvent()


def test_event_check_period_is_refused_both_ways(zm, null):
    master = null()
    with pytest.raises(zm.Kolbrand.NotSupportedError):
        master.eventCheckPeriod
    with pytest.raises(zm.Kolbrand.NotSupportedError):
        master.eventCheckPeriod = 0


def test_null_master_answers_from_its_empty_state(zm, null, registry):
    master = null()
    assert zm.BaseMaster.driverName() == master.driverName() == "Base"
    assert master.hasConnectionError() is True
    assert master.getBaseDriverType() is zm.SimBaseDriver and master.getDriverType() is zm.Sim
    assert (master.address, master.baseDrv, master.numPorts, master._simDevices) == (None, None, 0, {})
    assert list(master.commands.getNames()) == [] and not master.commands.has("connect")
    assert master.disableEventChecking() is None and master.enableEventChecking() is None
    assert master.getStatusEventAvailable() == [] and master.getStatusEventAvailable(0) is False
    with pytest.raises(zm.Kolbrand.NotSupportedBySimDeviceException):
        master.readEvent()
    assert repr(master) == '{\n    "BaseMasterDriver": "base master without function"\n}'
    assert master not in registry.getMasterDrivers() and registry.getActiveMasterDrivers() == []


def test_null_master_record_is_empty_and_new_each_time(zm, null):
    master = null()
    record = master.getIoddMasterBridge()
    assert isinstance(record, zm.IoddMasterBridge)
    fields = ("address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode", "fwVersion",
              "serial", "special")
    assert [getattr(record, field) for field in fields] == [None] * len(fields)
    assert master.getIoddMasterBridge() is not record
