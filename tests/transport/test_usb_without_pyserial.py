"""USB masters on a host without pyserial: the driver module loads, and a USB
base driver's discovery or connect fails with the import error a user can act
on (what is missing and how to install it, in a command that fits an install
from an index and one from a clone alike), with nothing left held or
registered."""
import ast
import inspect
import subprocess
import sys
import textwrap

import pytest

from transport_doubles import zm

FAMILIES = ["TmgUsbSerialBaseDriver", "IfmUsbSerialBaseDriver"]
INSTALL = 'pyserial 3.3 or later; install it with pip install "pyserial>=3.3"'
REINSTALL = 'install pyserial again with pip install --force-reinstall "pyserial>=3.3"'
PYSERIAL = ("serial", "serial.tools", "serial.tools.list_ports")  # what the driver module imports

# What a user does first with a USB master: find it, or connect to the port
# they know; and the master driver's own connect, which opens the port.
USES = {
    "discover": lambda base: base.discover(),
    "discover one port": lambda base: base.discover("/dev/ttyACM0"),
    "connect": lambda base: base.connect("/dev/ttyACM0"),
    "master driver connect": lambda base: base.getMasterDriverType()(base, "/dev/ttyACM0").connect(),
}


def assert_names_pyserial(error):
    assert isinstance(error, ModuleNotFoundError)
    assert error.name == "serial"
    assert "pyserial" in str(error) and INSTALL in str(error)


def assert_names_the_port_listing(error):
    # pyserial is there, its port listing is not: the error says so, and
    # not that there is no module "serial".
    assert isinstance(error, ModuleNotFoundError)
    assert error.name == "serial.tools.list_ports"
    assert "serial.tools.list_ports" in str(error) and REINSTALL in str(error)
    assert "No module named 'serial'" not in str(error)


@pytest.fixture
def unbound_serial():
    """The driver module as it loads on a host where pyserial's import fails:
    no `serial` in its namespace. Put back where it was: the namespace's order
    is the module's own, and other tests read it."""
    namespace = vars(zm)
    names = list(namespace)
    after = names[names.index("serial") + 1:]
    package = namespace.pop("serial")
    yield
    namespace["serial"] = package
    for name in after:
        namespace[name] = namespace.pop(name)


class Missing:
    """An import finder, first on `sys.meta_path`, for which the module `name`
    does not exist: its import fails as on a host without it."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise ModuleNotFoundError("No module named %r" % fullname, name=fullname)
        return None


def missing(monkeypatch, name):
    """The module `name` gone from this process, and with it what is in it."""
    for module in PYSERIAL:
        if (module == name or module.startswith(name + ".")) and module in sys.modules:
            monkeypatch.delitem(sys.modules, module)
    monkeypatch.setattr(sys, "meta_path", [Missing(name)] + sys.meta_path)


@pytest.fixture
def without_pyserial(unbound_serial, monkeypatch):
    """A host without pyserial."""
    missing(monkeypatch, "serial")


@pytest.fixture
def without_port_listing(unbound_serial, monkeypatch):
    """A host whose pyserial lacks its port listing (a broken install)."""
    missing(monkeypatch, "serial.tools.list_ports")


@pytest.mark.parametrize("use", list(USES))
@pytest.mark.parametrize("family", FAMILIES)
def test_a_usb_master_without_pyserial_fails_naming_the_package(without_pyserial, usb_bases, registry, family, use):
    base = usb_bases(getattr(zm, family))
    with pytest.raises(ImportError) as caught:
        USES[use](base)
    assert_names_pyserial(caught.value)
    # The discovery failed under the base driver's lock: it is free again,
    # and no master driver stays behind.
    assert base._threadLock.acquire(blocking=False)
    base._threadLock.release()
    assert registry.getActiveMasterAddresses() == [] and registry.getMasterDrivers() == []


@pytest.mark.parametrize("use", list(USES))
@pytest.mark.parametrize("family", FAMILIES)
def test_a_usb_master_without_the_port_listing_names_what_is_missing(without_port_listing, usb_bases, registry,
                                                                      family, use):
    base = usb_bases(getattr(zm, family))
    with pytest.raises(ImportError) as caught:
        USES[use](base)
    assert_names_the_port_listing(caught.value)
    assert registry.getActiveMasterAddresses() == [] and registry.getMasterDrivers() == []


def test_pyserial_installed_after_the_module_loaded_asks_for_a_new_process(unbound_serial, usb_bases):
    # The import that failed as the module loaded works now: nothing is
    # missing any more, and only a new process binds it.
    base = usb_bases(zm.TmgUsbSerialBaseDriver)
    with pytest.raises(ModuleNotFoundError, match="start the process again") as caught:
        base.discover()
    assert caught.value.name == "serial" and "No module named" not in str(caught.value)


@pytest.mark.parametrize("gone, check", [
    ("serial", assert_names_pyserial),
    ("serial.tools.list_ports", assert_names_the_port_listing),
], ids=["without pyserial", "without the port listing"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_process_without_pyserial_loads_and_its_usb_masters_name_what_is_missing(family, gone, check):
    # The module loads, and discovery and connect each say what is missing
    # and what to install.
    code = textwrap.dedent("""
        import sys
        %s
        sys.meta_path.insert(0, Missing(%r))
        from tarvix.base import Kolbrand, _Zentrope
        from tarvix.standin import Velumet
        Kolbrand.CommonDriverManager.iodd = Velumet()
        base = getattr(_Zentrope, %r)()
        print("serial bound", "serial" in vars(_Zentrope))
        for use in (base.discover, lambda: base.connect("/dev/ttyACM0")):
            try:
                use()
            except ImportError as e:
                print(repr((type(e).__name__, e.name, str(e))))
        base.close()
    """) % (inspect.getsource(Missing), gone, family)
    result = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    assert lines[0] == "serial bound False"
    assert len(lines) == 3
    for line in lines[1:]:
        kind, name, text = ast.literal_eval(line)
        assert kind == "ModuleNotFoundError"
        check(ModuleNotFoundError(text, name=name))
