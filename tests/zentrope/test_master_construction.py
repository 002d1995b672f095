"""Construction of a master driver: its fields, its two options, the refusal
of an address the registry holds, and the lock discipline."""
import collections
import threading

import pytest


FIELDS = [
    ("_connected", False), ("numPorts", 0), ("_masterInfo", None), ("_inspLevels", []), ("_dioPorts", []),
    ("commands", None), ("_eventCallback", None), ("_eventCallbacks", None), ("_eventCollectionSizes", 10),
    ("_eventCollections", None), ("_eventTimer", None), ("_waitEvents", {}), ("_waitEventRets", {}),
    ("_eventCheckPeriod", 0.5), ("_pdTimer", None), ("_pdIodd", None), ("_pdFile", None), ("_pdTimeFormat", ""),
    ("_pdWriter", None), ("_pdStartTime", None), ("_pdSampleTimeMs", None), ("_pdTimedReading", False),
    ("_pdPort", None), ("_pdDelta", None), ("_pdTable", None), ("_pdMaxNum", 0), ("stat", None),
]

# The order the construction sets the fields in, as __dict__ keeps it.
ORDER = ["_connected", "baseDrv", "address", "numPorts", "_masterInfo", "_inspLevels", "_dioPorts", "commands",
         "_threadLock", "_commThreadLock", "_eventCallback", "_eventCallbacks", "_eventCollectionSizes",
         "_eventCollections", "eventCollectionOrder", "_eventTimer", "_waitEvents", "_waitEventRets", "eventOrder",
         "_eventCheckPeriod", "_pdTimer", "_pdIodd", "_pdFile", "_pdTimeFormat", "_pdWriter", "_pdStartTime",
         "_pdSampleTimeMs", "_pdTimedReading", "_pdPort", "_pdDelta", "_pdTable", "_pdMaxNum", "stat"]


@pytest.fixture
def root(zm, registry):
    """A bare master-driver class: the root's construction with a driver name."""
    class Root(zm.IoddMasterDriver):
        @staticmethod
        def driverName():
            return "Root"
    return Root


@pytest.mark.parametrize("options", [None, {}])
def test_fresh_master_driver_has_the_initial_state(root, options):
    base = object()
    drv = root(base, "10.0.0.1", options)
    assert list(vars(drv)) == ORDER
    for name, value in FIELDS:
        assert getattr(drv, name) == value, name
        assert type(getattr(drv, name)) is type(value), name
    assert drv.baseDrv is base and drv.address == "10.0.0.1"
    assert type(drv.eventOrder) is collections.deque and drv.eventOrder.maxlen is None
    assert type(drv.eventCollectionOrder) is collections.deque and drv.eventCollectionOrder.maxlen is None
    assert not drv.eventOrder and not drv.eventCollectionOrder


def test_each_master_driver_has_its_own_state(root):
    a, b = root(None, "a"), root(None, "b")
    assert type(a._threadLock).__module__ == "tarvix.base._Zentrope"
    assert a._commThreadLock is a._threadLock
    assert a._threadLock is not b._threadLock
    for name in ("_inspLevels", "_dioPorts", "_waitEvents", "_waitEventRets", "eventOrder", "eventCollectionOrder"):
        assert getattr(a, name) is not getattr(b, name), name


def test_thread_lock_is_not_reentrant(root):
    drv = root(None, "a")
    with drv._threadLock:
        assert drv._threadLock.acquire(blocking=False) is False


@pytest.mark.parametrize("given, stored", [
    (None, 10), (5, 5), (0, 0), ("7", 7), (3.9, 3), ([1, "2", 3.5], [1, 2, 3]), ((4, 5), [4, 5]), ([], []),
])
def test_event_collection_size_is_converted_once(root, given, stored):
    options = {} if given is None else {"eventCollectionSize": given}
    drv = root(None, "a", options)
    assert drv._eventCollectionSizes == stored
    assert type(drv._eventCollectionSizes) is type(stored)
    if isinstance(given, list):
        assert drv._eventCollectionSizes is not given


@pytest.mark.parametrize("given, error", [
    (-1, "Event collection size must not be negative: -1"),
    ([3, -2], "Event collection size must not be negative: -2"),
    ("ten", "invalid literal for int"),
])
def test_bad_event_collection_size_is_refused(root, registry, given, error):
    with pytest.raises(ValueError, match=error):
        root(None, "a", {"eventCollectionSize": given})


@pytest.mark.parametrize("given, minimum, period", [
    (None, 0.1, 0.5), (2, 0.1, 2), (0.1, 0.1, 0.1), (0.05, 0.1, 0.1), (0, 0.1, 0.1), (-3, 0.1, 0.1),
    ("0.25", 0.1, 0.25), ("0.01", 0.1, 0.1),
    (None, 0, 0), (2, 0, 0), (-1, 0, 0),
    (0.3, 0.5, 0.5), (1, 0.5, 1),
])
def test_event_check_period_is_raised_to_the_minimum(root, given, minimum, period):
    class Family(root):
        @staticmethod
        def getMinEventCheckPeriod():
            return minimum

    options = {} if given is None else {"eventCheckPeriod": given}
    drv = Family(None, "a", options)
    assert drv._eventCheckPeriod == period


def test_options_are_not_kept(root):
    options = {"eventCollectionSize": [1, 2], "eventCheckPeriod": 1, "other": 3}
    drv = root(None, "a", options)
    assert options == {"eventCollectionSize": [1, 2], "eventCheckPeriod": 1, "other": 3}
    assert all(value is not options for value in vars(drv).values())


@pytest.mark.parametrize("options", [["eventCheckPeriod"], "eventCheckPeriod", 5])
def test_options_that_are_no_dictionary_are_refused_naming_them(root, options):
    with pytest.raises(TypeError, match="^options must be a dict, not %s$" % type(options).__name__):
        root(None, "a", options)


def test_connect_on_construction_connects_nothing(root, registry):
    drv = root(None, "a", None, True)
    assert drv._connected is False
    assert registry.getMasterAddresses() == [] and registry.getActiveMasterAddresses() == []


def test_second_master_driver_for_an_address_is_refused(zm, family, registry):
    first = family("10.0.0.9")
    before = (registry.getMasterAddresses(), registry.getMasterDriver("10.0.0.9"))
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        family("10.0.0.9")
    assert info.value.args == ('Fam master already active for "10.0.0.9"',)
    assert (registry.getMasterAddresses(), registry.getMasterDriver("10.0.0.9")) == before
    assert before[1] is first


def test_refused_master_driver_gets_no_fields(zm, root, registry):
    drv = root.__new__(root)
    registry._masters[("usb", 3)] = object()
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^Root master already active for \"\('usb', 3\)\"$"):
        drv.__init__(None, ("usb", 3))
    assert vars(drv) == {}


def test_address_is_accepted_again_once_removed(family, registry):
    family("10.0.0.9")
    registry.removeMasterDriver("10.0.0.9")
    assert family("10.0.0.9").address == "10.0.0.9"


@pytest.mark.parametrize("address", [None, ""])
def test_master_driver_without_address_skips_the_registry(root, registry, address):
    registry._masters[address] = object()
    drv = root(None, address)
    assert drv.address == address and drv._eventCollectionSizes == 10


def test_failing_minimum_leaves_the_earlier_fields(root):
    class Family(root):
        @staticmethod
        def getMinEventCheckPeriod():
            raise LookupError("no minimum")

    drv = Family.__new__(Family)
    with pytest.raises(LookupError):
        drv.__init__(None, "a")
    assert "eventOrder" in vars(drv) and "_eventCheckPeriod" not in vars(drv)


def test_common_master_driver_sizes_its_port_lists(family):
    drv = family("a", numPorts=4)
    assert drv.numPorts == 4
    assert drv._portsActivated == [False] * 4
    assert drv._portModes == [None] * 4
    assert drv._inspLevels == [None] * 4
    assert drv._status == [0] * 4


def test_common_master_driver_lists_exist_before_the_root_construction(zm, registry):
    seen = {}

    class Family(zm.CommonMasterDriver):
        @staticmethod
        def driverName():
            return "Fam"

        def getMinEventCheckPeriod(self):
            seen.update((name, list(getattr(self, name))) for name in ("_portsActivated", "_portModes", "_status"))
            seen["numPorts"] = self.numPorts
            return 0.1

    Family(None, "a", None, False, 2)
    assert seen == {"_portsActivated": [False, False], "_portModes": [None, None], "_status": [0, 0], "numPorts": 0}


@pytest.mark.parametrize("count", [0, -2])
def test_common_master_driver_without_ports_has_empty_lists(family, count):
    drv = family("a", numPorts=count)
    assert drv._portsActivated == drv._portModes == drv._status == drv._inspLevels == []
    assert drv.numPorts == count


def test_common_master_driver_needs_all_arguments_and_an_integer_count(zm, family):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'numPorts'"):
        zm.CommonMasterDriver(None, "a", None, False)
    with pytest.raises(TypeError, match="can't multiply sequence by non-int"):
        family("a", numPorts=2.0)


def test_root_answers_about_event_checking(zm):
    assert zm.IoddMasterDriver.getMinEventCheckPeriod() == 0.1
    assert zm.IoddMasterDriver.isSpeedSlow() is False


def test_check_lock_asserts_that_the_lock_is_held(zm, root):
    drv = root(None, "a")
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        drv._checkLock()
    assert info.value.args == ("Application error. Please send report to support team.",)
    with drv._threadLock:
        assert drv._checkLock() is None


def test_check_lock_accepts_a_lock_held_by_another_thread(root):
    drv = root(None, "a")
    held, done = threading.Event(), threading.Event()

    def hold():
        with drv._threadLock:
            held.set()
            done.wait(5)

    t = threading.Thread(target=hold)
    t.start()
    try:
        assert held.wait(5)
        assert drv._checkLock() is None
    finally:
        done.set()
        t.join(5)
