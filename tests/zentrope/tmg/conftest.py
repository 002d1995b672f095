"""Fixtures of the TMG protocol tests: the TMG master model and its
in-process front (tests/peers/), a front object whose logger journals every
line, and a fresh registry and statistics store."""

import pytest

from peers.tmg_inprocess import make_inprocess_classes
from peers.tmg_master import TmgDevice, TmgMasterModel


@pytest.fixture(scope="session")
def inprocess_classes(zm):
    return make_inprocess_classes(zm)


@pytest.fixture
def model():
    """A 4-port master with devices on ports 0 and 1."""
    m = TmgMasterModel(numPorts=4)
    m.plug(0, TmgDevice())
    m.plug(1, TmgDevice(vendorId=0x0102, deviceId=0x030405))
    return m


@pytest.fixture
def tmg_master(inprocess_classes, model, front, registry, global_stat):
    """`tmg_master(model=None, usb=False, numPorts=0, options=None, address=...)`:
    a TMG master driver over the model (the `model` fixture by default)."""
    ip_cls, usb_cls = inprocess_classes

    def make(m=None, usb=False, numPorts=0, options=None, address="tmg-inproc"):
        cls = usb_cls if usb else ip_cls
        return cls(m if m is not None else model, address=address, options=options, numPorts=numPorts)

    return make


@pytest.fixture
def master(tmg_master):
    """A TMG-IP flavoured master over the default model, its 4 ports known."""
    return tmg_master(numPorts=4)


@pytest.fixture
def canned(master):
    """Make the model answer the next request with exactly these telegrams."""
    def answer(*telegrams):
        master.model.handle = lambda request: (master.model.requests.append(bytes(request)), list(telegrams))[1]
    return answer


@pytest.fixture
def logged(journal):
    """The front logger's lines at one level: `logged("warning")`."""
    def lines(level):
        return [text for lvl, text in journal if lvl == level]
    return lines


@pytest.fixture
def probing_master(tmg_master):
    """`tmg_master` whose per-port statistics objects are ("port stat", port),
    so the statistics each exchange was charged to can be checked."""
    def make(*args, **kwargs):
        drv = tmg_master(*args, **kwargs)
        drv._getStat = lambda port: ("port stat", port)
        return drv
    return make
