"""The base-driver root: construction, the active flag with close and
finalisation, its JSON text, targets, master records, statistics."""
import gc
import sys

import pytest


def test_root_constructor_makes_a_lock_and_keeps_neither_argument(zm):
    class Plain(zm.IoddBaseDriver):
        pass

    drv = Plain(["/drivers"], {"general": {"timeout": 1}})
    try:
        assert set(vars(drv)) == {"_threadLock"}
        # The driver's own lock, as a master's is: a plain lock to whoever takes it.
        lock = drv._threadLock
        assert type(lock).__module__ == zm.__name__
        assert lock.acquire(False) and not lock.acquire(False)
        lock.release()
        assert not lock.locked()
    finally:
        drv._active = False


def test_each_driver_has_its_own_non_reentrant_lock(base_driver_class, zm):
    first = base_driver_class()
    first.close()
    second = base_driver_class()
    assert first._threadLock is not second._threadLock
    assert second._threadLock.acquire(blocking=False)
    try:
        assert not second._threadLock.acquire(blocking=False)
    finally:
        second._threadLock.release()


def test_close_deactivates_and_unregisters_without_reentering(base_driver_class, registry):
    closes = []

    class Driver(base_driver_class):
        def close(self):
            closes.append(self._active)
            super().close()

    drv = Driver()
    assert drv.isValid() is True and registry.checkBaseDriverActive(Driver)
    assert drv.close() is None
    assert drv._active is False and drv.isValid() is False
    assert not registry.checkBaseDriverActive(Driver)
    assert closes == [True]


def test_close_twice_only_clears_the_flag_again(base_driver_class, registry, monkeypatch):
    drv = base_driver_class()
    drv.close()
    removals = []
    monkeypatch.setattr(registry, "removeBaseDriver", lambda *a, **k: removals.append((a, k)))
    drv._active = True
    assert drv.close() is None
    assert drv._active is False and removals == []


def test_close_removes_the_registration_of_its_class_whoever_holds_it(base_driver_class, registry):
    registered = base_driver_class()
    other = object.__new__(base_driver_class)
    other._active = True
    other.close()
    assert not registry.checkBaseDriverActive(base_driver_class)
    assert other._active is False
    # The registry closed the registered driver, which was still active.
    assert registered._active is False


def test_close_asks_the_registry_to_remove_with_force(base_driver_class, registry, monkeypatch):
    drv = base_driver_class()
    seen = []
    real = registry.removeBaseDriver

    def remove(drvType, force=False):
        seen.append((drvType, force, drv._active))
        return real(drvType, force)

    monkeypatch.setattr(registry, "removeBaseDriver", remove)
    drv.close()
    assert seen == [(base_driver_class, True, False)]


def test_close_passes_registry_errors_on_with_the_flag_already_clear(base_driver_class, registry, monkeypatch, zm):
    drv = base_driver_class()

    def refuse(drvType, force=False):
        raise zm.Kolbrand.DriverException("refused")

    monkeypatch.setattr(registry, "removeBaseDriver", refuse)
    with pytest.raises(zm.Kolbrand.DriverException, match="refused"):
        drv.close()
    assert drv._active is False
    monkeypatch.undo()
    registry.removeBaseDriver(base_driver_class, True)


@pytest.mark.parametrize("active, expected", [(True, ["closed"]), (False, [])])
def test_finalising_closes_only_an_active_driver(zm, active, expected):
    closes = []

    class Driver(zm.IoddBaseDriver):
        def close(self):
            closes.append("closed")

    drv = Driver()
    drv._active = active
    del drv
    gc.collect()
    assert closes == expected


def test_finalising_a_driver_never_activated_reports_the_error_as_ignored(zm, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    class Driver(zm.IoddBaseDriver):
        pass

    Driver()
    gc.collect()
    assert [type(r.exc_value) for r in reports] == [AttributeError]
    assert "_active" in str(reports[0].exc_value)


INACTIVE_TEXT = '{\n    "IoddBaseDriver": "invalid"\n}'


def test_repr_of_an_inactive_driver_is_invalid(base_driver_class):
    drv = base_driver_class()
    drv.close()
    assert repr(drv) == INACTIVE_TEXT


def test_repr_of_an_active_driver_names_it_and_embeds_its_info(base_driver_class):
    drv = base_driver_class()
    drv.info = {"name": "Fake", "version": "1.2.3", "build": "0004", "date": "2026/12/12", "maker": "Müller"}
    assert repr(drv) == (
        '{\n'
        '    "IoddBaseDriver": {\n'
        '        "libaryName": "Fake",\n'
        '        "driverInfo": {\n'
        '            "name": "Fake",\n'
        '            "version": "1.2.3",\n'
        '            "build": "0004",\n'
        '            "date": "2026/12/12",\n'
        '            "maker": "Müller"\n'
        '        }\n'
        '    }\n'
        '}')


def test_repr_renders_missing_info_as_undefined(base_driver_class):
    drv = base_driver_class()
    drv.info = None
    assert repr(drv) == '{\n    "IoddBaseDriver": {\n        "libaryName": "Fake",\n        "driverInfo": "undefined"\n    }\n}'


def test_repr_and_is_valid_need_the_flag(zm):
    drv = object.__new__(type("Bare", (zm.IoddBaseDriver,), {"__del__": lambda self: None}))
    for op in (repr, lambda d: d.isValid()):
        with pytest.raises(AttributeError):
            op(drv)


def test_connect_is_get_master_with_connect_set(base_driver_class):
    drv = base_driver_class()
    assert drv.connect("COM3") == "master of COM3"
    assert drv.connect("COM4", options={"timeout": 2}) == "master of COM4"
    assert drv.journal == [("getMaster", "COM3", None, True), ("getMaster", "COM4", {"timeout": 2}, True)]


def test_driver_version_comes_from_the_driver_info(base_driver_class):
    drv = base_driver_class()
    assert drv.getDriverVersion() == "1.2.3"
    drv.info = {"name": "Fake"}
    with pytest.raises(KeyError):
        drv.getDriverVersion()


def test_refresh_options_does_nothing_in_the_root(base_driver_class):
    drv = base_driver_class()
    before = dict(vars(drv))
    assert drv.refreshOptions({"timeout": 3}) is None
    assert vars(drv) == before


@pytest.mark.parametrize("address, port, expected", [
    ("1.2.3.4", None, ("getMasterStatistics", "1.2.3.4")),
    ("1.2.3.4", 0, ("getDevStatistics", 0, "1.2.3.4")),
    ("COM3", 5, ("getDevStatistics", 5, "COM3")),
])
def test_get_stat_asks_master_or_device_statistics(base_driver_class, recording_statistics, address, port, expected):
    drv = base_driver_class()
    result = drv._getStat(address) if port is None else drv._getStat(address, port)
    (request,) = recording_statistics.requests
    assert request[0] == expected[0] and request[1] is drv and request[2:] == expected[1:]
    assert result == ("master", address) if port is None else result == ("device", port, address)


class _Text(str):
    pass


def _record(zm, address):
    return zm.IoddMasterBridge(None, address, None, None, None, None, None, None, None, None, None)


@pytest.mark.parametrize("make_target, expected", [
    (lambda zm: "COM3", "COM3"),
    (lambda zm: "192.168.0.5", "192.168.0.5"),
    (lambda zm: _Text("sim"), "sim"),
    (lambda zm: _record(zm, "10.0.0.1"), "10.0.0.1"),
    (lambda zm: _record(zm, None), None),
])
def test_target_to_address(zm, make_target, expected):
    target = make_target(zm)
    address = zm.IoddBaseDriver._targetToAddress(target)
    assert address == expected
    if isinstance(target, str):
        assert address is target


@pytest.mark.parametrize("target", [3, None, b"COM3", ("COM3",), {"address": "COM3"}])
def test_target_to_address_refuses_anything_else(zm, target):
    with pytest.raises(TypeError) as info:
        zm.IoddBaseDriver._targetToAddress(target)
    assert str(info.value) == "target must be a master address (str) or an IoddMasterBridge, not %s" % (
        type(target).__name__)


def test_master_record_from_the_driver_carries_the_driver_and_every_value(base_driver_class, zm):
    drv = base_driver_class()
    master = object()
    special = {"USB VID": 0x2843}
    record = drv._genMasterBridge("COM3", "00:02:72:aa:bb:cc", 1557, 77, "station", "Vendor", "Product",
                                  "P-1", "1.0", "SN1", special, master)
    assert type(record) is zm.IoddMasterBridge
    assert record._base is drv and record._master is master and record.special is special
    assert (record.address, record.mac, record.vendorId, record.deviceId, record.name, record.vendor,
            record.productName, record.productCode, record.fwVersion, record.serial) == (
        "COM3", "00:02:72:aa:bb:cc", 1557, 77, "station", "Vendor", "Product", "P-1", "1.0", "SN1")
    short = drv._genMasterBridge(*["x"] * 10)
    assert short.special is None and short._master is None


def test_a_driver_left_active_at_exit_leaves_the_shutdown_quiet(run_python):
    result = run_python("""
        from tarvix.base import _Zentrope as zm

        class Driver(zm.IoddBaseDriver):
            def __init__(self):
                self._active = False
                super().__init__()
                self._active = True
                zm.IoddBaseDriver.commonDrivers.addBaseDriver(self)

            @staticmethod
            def driverName():
                return "Left"

        drv = Driver()
        print("made", drv.isValid())
    """)
    assert result.returncode == 0
    assert result.stdout.decode().split() == ["made", "True"]
    assert result.stderr.decode() == ""
