"""Fixtures of the transport tests: a registry and a front object of their own
per test, serial-port listings that name pseudo-terminals, emulated USB
masters behind those terminals, a web server on loopback and the drivers that
use them."""

import pytest

from tarvix.base import Kolbrand

from transport_doubles import Front, IpBase, PtyFront, TmgMasterModel, UsbBase, WebServer, zm


@pytest.fixture
def front(monkeypatch):
    """A front object set where the drivers look for it, with a recording logger."""
    obj = Front()
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture
def pty_master():
    """Start a TMG master model behind a pseudo-terminal:
    `pty_master(**model options)` -> the front (its `.device` and `.model`).
    The master identifies itself as vendor 1, device 0x020304, firmware 3.0.1
    unless the options say otherwise."""
    fronts = []

    def start(**identity):
        model = dict(vendorId=0x0001, deviceId=0x020304, firmware=b"301", stack=b"112")
        model.update(identity)
        front = PtyFront(TmgMasterModel(**model))
        fronts.append(front)
        return front

    yield start
    for front in fronts:
        front.close()


@pytest.fixture
def usb_bases(registry, statistics, front):
    """Make USB base drivers (`usb_bases(cls=UsbBase)`), registered. At the end
    every master left connected is disconnected, every port closed, and each
    base driver closed while this test's registry is in place (a driver still
    active when it is collected closes itself, in whatever registry is in place
    by then)."""
    made = []

    def make(cls=UsbBase):
        drv = cls()
        made.append(drv)
        return drv

    yield make
    for address in list(registry.getActiveMasterAddresses()):
        master = registry.getActiveMasterDriver(address)
        try:
            if master.connected():
                master.disconnect(force=True)
        finally:
            if master.handle is not None:
                master.handle.close()
    for master in registry.getMasterDrivers():
        if getattr(master, "handle", None) is not None:
            master.handle.close()
    for drv in made:
        drv.close()


@pytest.fixture
def usb_base(usb_bases):
    """The USB base driver, registered."""
    return usb_bases()


@pytest.fixture
def web():
    server = WebServer()
    yield server
    server.close()


@pytest.fixture
def ip_base(registry, front):
    """An IP base driver whose pool is closed at the end."""
    made = []

    def make(*args, **kwargs):
        drv = IpBase(*args, **kwargs)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        if drv._http is not None:
            drv._http.clear()
