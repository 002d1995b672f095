"""USB masters on a host without pyserial: the driver module loads, and a USB
base driver's discovery or connect fails with the import error a user can act
on (the package's name and how to install it), with nothing left held or
registered."""
import subprocess
import sys
import textwrap

import pytest

from transport_doubles import zm

FAMILIES = ["TmgUsbSerialBaseDriver", "IfmUsbSerialBaseDriver"]
INSTALL = 'pip install "tarvix-base[serial]"'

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


@pytest.fixture
def without_pyserial():
    """The driver module as it loads on a host without pyserial: no `serial`
    in its namespace. Put back where it was: the namespace's order is the
    module's own, and other tests read it."""
    namespace = vars(zm)
    names = list(namespace)
    after = names[names.index("serial") + 1:]
    package = namespace.pop("serial")
    yield
    namespace["serial"] = package
    for name in after:
        namespace[name] = namespace.pop(name)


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


@pytest.mark.parametrize("family", FAMILIES)
def test_a_process_without_pyserial_loads_and_its_usb_masters_name_the_package(family):
    # pyserial's import refused as it is on a host without it: the module
    # loads, and discovery and connect each say what to install.
    code = textwrap.dedent("""
        import sys
        for name in ("serial", "serial.tools", "serial.tools.list_ports"):
            sys.modules[name] = None
        from tarvix.base import Kolbrand, _Zentrope
        from tarvix.standin import Velumet
        Kolbrand.CommonDriverManager.iodd = Velumet()
        base = getattr(_Zentrope, %r)()
        print("serial bound", "serial" in vars(_Zentrope))
        for use in (base.discover, lambda: base.connect("/dev/ttyACM0")):
            try:
                use()
            except ImportError as e:
                print(type(e).__name__, e.name, str(e))
        base.close()
    """ % family)
    result = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    assert lines[0] == "serial bound False"
    assert len(lines) == 3
    for line in lines[1:]:
        kind, name, text = line.split(" ", 2)
        assert (kind, name) == ("ModuleNotFoundError", "serial")
        assert "pyserial" in text and INSTALL in text
