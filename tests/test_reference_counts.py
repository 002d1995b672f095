"""References the native code takes are given back.

Two checks: names looked up by text must not gain a reference per call (any
interpreter), and a table of calls repeated many times must leave the
interpreter's total reference count where it was (debug interpreters only:
`.ci/run` runs the suite's refcount check under python3.11-dbg).
"""
import gc
import sys

import pytest

from tarvix.base import Kolbrand, _Zentrope


class Front:
    """A front object with an error-text lookup, as IOLinkException asks for."""

    def _getErrorText(self, code):
        return "text %d" % code

    def _getError(self, message):
        return 7


def quiet_handler():
    return Kolbrand.ErrorHandler("lastError", Kolbrand.Logger(-1))


class Coded(Exception):
    def __init__(self, message, code):
        super().__init__(message)
        self.message = message
        self.code = code


def call_error_handler():
    handler = quiet_handler()
    handler.handleError(Coded("coded", 3))
    handler.handleError(ValueError("plain", 1))
    handler.handleError(ValueError("a", "b", "c"))
    handler.mode = "nonsense"
    handler.logLevel = "x"
    handler.logLevel = 3
    handler.mode = "raise"


def call_exception_constructors():
    Kolbrand.IOLinkException([0x80, 0x11], Front())
    Kolbrand.IOLinkException(0x8011, Front())
    Kolbrand.IOLinkException("message", Front())
    Kolbrand.IOLinkException("message", 5)
    Kolbrand.DriverException("failed")
    Kolbrand.NotSupportedError()


def call_binding_paths():
    find = Kolbrand.find_line_data
    find(["a", "<b>1</b>"], "a", 1, "<b>", "</b>")
    find(lines=["a"], name="a", addLines=0, prefix="x", suffix="y", maxLines=1)
    for args, kwargs in [((), {}), ((1, 2, 3, 4, 5, 6, 7), {}), ((1,), {"lines": 1}), ((), {"nope": 1})]:
        try:
            find(*args, **kwargs)
        except TypeError:
            pass
    Kolbrand.equals(1, obj2=1)
    Kolbrand.Logger(0).debug("%s %s", 1, 2)


def call_stat_add():
    s = Kolbrand.Stat(1000, "%.3f")
    for value in (1, 2.5, 10 ** 30, 0.25):
        s.add(value)
    merged = Kolbrand.StatMerge([s, {"x": s}])
    merged.getStat()


def call_enumerations():
    cfg = _Zentrope.IoddMasterDriver.DataStorageCfg
    cfg.UPLOAD.hasUpload()
    cfg.fromStr("upload")
    try:
        cfg.fromStr("none such")
    except ValueError:
        pass


def build_and_close_sim_base_driver():
    """The simulator's base driver built and closed: its initial master is
    made with every per-port list, connected, configured, and removed again."""
    drv = _Zentrope.SimBaseDriver(None, None)
    master = drv.getSimMasterDrivers("sim")
    master.connect(None, True)  # without its event timer
    master.setPortConfig(1, _Zentrope.IoddMasterDriver.Mode.OPERATE)
    master.getPortConfig(1)
    drv.close()


CALLS = [call_error_handler, call_exception_constructors, call_binding_paths, call_stat_add, call_enumerations,
         build_and_close_sim_base_driver]

# Names the master construction and the simulated ports set or read by text.
MASTER_NAMES = ["_connected", "_threadLock", "_eventTimer", "_cfgPortMode", "_iolMode", "_cfgDsMode", "pdIndex",
                "eventCounters"]


@pytest.mark.parametrize("name", ["message", "code", "args", "_getErrorText", "_getError"])
def test_attribute_names_gain_no_reference_per_call(name):
    interned = sys.intern(name)
    call_error_handler()
    call_exception_constructors()
    before = sys.getrefcount(interned)
    for _ in range(50):
        call_error_handler()
        call_exception_constructors()
    assert sys.getrefcount(interned) - before < 10


@pytest.mark.parametrize("name", MASTER_NAMES)
def test_master_names_gain_no_reference_per_driver(name):
    interned = sys.intern(name)
    build_and_close_sim_base_driver()
    gc.collect()
    before = sys.getrefcount(interned)
    for _ in range(50):
        build_and_close_sim_base_driver()
    gc.collect()
    assert sys.getrefcount(interned) - before < 10


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
@pytest.mark.parametrize("call", CALLS, ids=[c.__name__ for c in CALLS])
def test_repeated_calls_leave_the_total_reference_count(call):
    def total():
        gc.collect()
        return sys.gettotalrefcount()

    for _ in range(20):  # caches, interned names, type attribute caches
        call()
    before = total()
    for _ in range(200):
        call()
    grown = total() - before
    # A leak of one reference per call grows by 200 at least; allow noise.
    assert grown < 50, "%s leaked about %d references" % (call.__name__, grown)


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
def test_growth_check_sees_one_reference_or_one_object_per_cycle():
    """The check the driver families' cycle tests use flags a cycle that
    keeps a single reference (no memory) or a single small object."""
    import ctypes

    from peers.growth import assert_no_growth

    name = sys.intern("a name a leak would hold")
    kept = []

    def one_reference():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(name))

    def one_object():
        kept.append(object())

    with pytest.raises(AssertionError, match="references grow every cycle"):
        assert_no_growth(one_reference)
    with pytest.raises(AssertionError, match="grow every cycle"):
        assert_no_growth(one_object)
    assert_no_growth(lambda: None)

    # What fills once but late (through the first round's measured cycles,
    # as on a loaded host) is not a leak.
    filled_late = []

    def filling_late():
        if len(filled_late) < 20:
            filled_late.append(object())

    assert_no_growth(filling_late)
