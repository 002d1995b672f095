"""The statements after the last class: the driver list and the one
statistics store of the process over it."""
import importlib
import inspect

from shapes import CLASS_NAMES

DEVICE_DRIVERS = ["Sim", "TmgUsbSerial", "IfmUsbSerial", "TmgIp", "IfmIp"]
DRIVER_NAMES = ["Sim", "TMG-USB", "ifm-USB", "TMG-IP", "ifm-IP"]


def test_driver_list_holds_the_device_driver_classes(zm):
    assert type(zm.driverlist) is list
    assert zm.driverlist == [getattr(zm, name) for name in DEVICE_DRIVERS]
    assert [cls.driverName() for cls in zm.driverlist] == DRIVER_NAMES


def test_one_store_over_the_driver_list(zm):
    store = zm.IoddBaseDriver.__dict__["globalStat"]
    assert type(store) is zm.Kolbrand.Statistics
    assert store._driverNames == DRIVER_NAMES


def test_every_base_driver_class_sees_the_same_store_and_registry(zm):
    base = zm.IoddBaseDriver
    drivers = [getattr(zm, name) for name in CLASS_NAMES
               if inspect.isclass(getattr(zm, name)) and issubclass(getattr(zm, name), base)]
    assert len(drivers) == 8
    for cls in drivers:
        assert "globalStat" not in vars(cls) or cls is base
        assert cls.globalStat is base.globalStat
        assert cls.commonDrivers is base.commonDrivers


def test_store_keeps_the_names_it_was_made_with(zm):
    zm.driverlist.append(zm.Sim)
    try:
        assert zm.IoddBaseDriver.globalStat._driverNames == DRIVER_NAMES
    finally:
        zm.driverlist.pop()


def test_second_import_keeps_list_and_store(zm):
    driverlist, store = zm.driverlist, zm.IoddBaseDriver.globalStat
    assert importlib.reload(zm) is zm
    assert zm.driverlist is driverlist and zm.IoddBaseDriver.globalStat is store


def test_failing_store_fails_the_load_and_a_later_import_runs_again(run_python):
    result = run_python("""
        import sys, traceback
        from tarvix.base import Kolbrand
        real = Kolbrand.Statistics

        def refuse(drivers):
            raise RuntimeError("no store for %d drivers" % len(drivers))

        Kolbrand.Statistics = refuse
        try:
            import tarvix.base._Zentrope
        except RuntimeError as e:
            entries = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print("failed", e, "init tarvix.base._Zentrope" in entries)
        print("recorded", "tarvix.base._Zentrope" in sys.modules)
        Kolbrand.Statistics = real
        import tarvix.base._Zentrope as z
        print("store", type(z.IoddBaseDriver.globalStat).__name__, z.IoddBaseDriver.globalStat._driverNames)
    """)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().splitlines() == [
        "failed no store for 5 drivers True", "recorded False",
        "store Statistics ['Sim', 'TMG-USB', 'ifm-USB', 'TMG-IP', 'ifm-IP']"]
