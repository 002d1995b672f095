"""Loading the driver module: one module per process, the optional serial
import, and failures that leave nothing half-built behind."""
import importlib
import sys

import pytest

from zentrope_doubles import HIDE_PACKAGES
from shapes import CLASS_NAMES

NAME = "tarvix.base._Zentrope"


def test_second_import_gives_the_same_module(zm):
    registry = zm.IoddBaseDriver.commonDrivers
    saved = sys.modules.pop(NAME)
    try:
        again = importlib.import_module(NAME)
    finally:
        sys.modules[NAME] = saved
    assert again is zm
    assert importlib.reload(zm) is zm
    assert zm.IoddBaseDriver.commonDrivers is registry


def run_hidden(run_python, hidden, error, after):
    result = run_python(HIDE_PACKAGES + """
import traceback
finder = hide(%r, %s)
try:
    import tarvix.base._Zentrope as z
except BaseException as e:
    entries = [f.name for f in traceback.extract_tb(e.__traceback__)]
    print("failed", type(e).__name__, str(e), "init tarvix.base._Zentrope" in entries)
    print("recorded", %r in sys.modules)
    sys.meta_path.remove(finder)
    import tarvix.base._Zentrope as z
print("loaded", all(isinstance(getattr(z, n, None), type) for n in %r))
%s
""" % (hidden, error, NAME, CLASS_NAMES, after))
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode().splitlines()


@pytest.mark.parametrize("hidden", [["serial"], ["serial.tools.list_ports"]])
def test_loads_without_pyserial(run_python, hidden):
    out = run_hidden(run_python, hidden, "ModuleNotFoundError",
                     "print('serial bound', 'serial' in vars(z))\n"
                     "print('kolbrand', z.Kolbrand is sys.modules['tarvix.base.Kolbrand'])")
    assert out == ["loaded True", "serial bound False", "kolbrand True"]


@pytest.mark.parametrize("package", ["psutil", "bitstring", "urllib3", "getmac"])
def test_missing_package_fails_the_load_and_a_later_import_runs_again(run_python, package):
    out = run_hidden(run_python, [package], "ModuleNotFoundError",
                     "print('serial bound', 'serial' in vars(z))")
    assert out == ["failed ModuleNotFoundError No module named '%s' True" % package,
                   "recorded False", "loaded True", "serial bound True"]


def test_only_import_errors_of_pyserial_are_tolerated(run_python):
    out = run_hidden(run_python, ["serial"], "RuntimeError", "")
    assert out == ["failed RuntimeError No module named 'serial' True", "recorded False", "loaded True"]


def test_version_text_check_passes_on_the_interpreter_it_was_built_for(run_python):
    result = run_python("""
        import warnings
        warnings.simplefilter("error")
        import tarvix.base._Zentrope
    """)
    assert result.returncode == 0, result.stderr.decode()
