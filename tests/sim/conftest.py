"""Fixtures for the simulated masters: a fresh registry and statistics store,
a registered front object whose logger keeps its lines, the simulator's base
driver (closed after the test), and stand-ins for the simulated devices that
sit on ports."""
import importlib
import time

import pytest


@pytest.fixture(scope="session")
def zm():
    return importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture
def registry(zm, monkeypatch):
    """A fresh driver registry in place of the process-wide one."""
    fresh = zm.Kolbrand.CommonDriverManager()
    monkeypatch.setattr(zm.IoddBaseDriver, "commonDrivers", fresh)
    return fresh


@pytest.fixture
def global_stat(zm, monkeypatch):
    """A fresh statistics store in place of the process-wide one."""
    fresh = zm.Kolbrand.Statistics(zm.driverlist)
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", fresh)
    return fresh


@pytest.fixture
def log_lines():
    return []


@pytest.fixture
def front(zm, log_lines, monkeypatch):
    """The stand-in front object, registered with the registry; its logger
    (a Kolbrand.Logger at level 9) appends (level head, text) to log_lines."""
    from tarvix.standin import Velumet

    class Logger(zm.Kolbrand.Logger):
        def log(self, lvl, head, msg, *args):
            if lvl <= self._logLevel:
                log_lines.append((head.strip(": "), msg % args if args else msg))

    obj = Velumet()
    obj._logger = Logger(9)
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture(autouse=True)
def idle_streaming(zm, monkeypatch):
    """Streaming is not built yet: until it is, a master reports that it
    streams nothing, as one that never streamed does."""
    if getattr(zm.IoddMasterDriver.isStreamingActive, "__stub__", False):
        monkeypatch.setattr(zm.IoddMasterDriver, "isStreamingActive", lambda self, port=None: None)


@pytest.fixture
def sim(zm, registry, global_stat, front):
    """Make the simulator's base driver: `sim(options=None)`; a driver still
    active at the end is closed, which disconnects and removes its masters."""
    made = []

    def make(options=None):
        drv = zm.SimBaseDriver(None, options)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        if drv._active:
            drv.close()


@pytest.fixture
def master(sim):
    """The initial master "sim" of a fresh simulator: 16 ports, "TMG" codes,
    plugged in, not connected."""
    return sim().getSimMasterDrivers("sim")


@pytest.fixture
def connected(master):
    """The initial master, connected without its event timer (`check=True`):
    tests run its ticks themselves with `_eventTimerCallback()`."""
    master.connect(None, True)
    return master


class SimDevice:
    """A simulated device driver as the master sees it on a port."""

    def __init__(self, port, vendorId=1, deviceId=5):
        self.port = port
        self.vendorId = vendorId
        self.deviceId = deviceId
        self._connected = False
        self._valid = True
        self.iodd = None

    def connected(self):
        return self._connected

    def disconnect(self):
        self._connected = False


class DeviceFront:
    """The front object of a simulated device: its device driver `_dev` is
    the simulated device itself, `_mastercore` the master it sits on."""

    def __init__(self, simdrv, master):
        self._simdrv = simdrv
        self._dev = simdrv
        self._mastercore = master
        simdrv.iodd = self


@pytest.fixture
def attach():
    """Put a stand-in simulated device on a port of a master, as attaching a
    device does: `attach(master, port, vendorId=1, deviceId=5)` -> its front."""
    def put(master, port, vendorId=1, deviceId=5):
        device = SimDevice(port, vendorId, deviceId)
        front = DeviceFront(device, master)
        master._simDeviceDrivers[port] = device
        master._simDevices[port] = front
        return front
    return put


@pytest.fixture
def unattached():
    """A stand-in simulated device with its front object, on no master."""
    def make():
        return DeviceFront(SimDevice(None), None)._simdrv
    return make


class PortDriver:
    """A device driver registered on a port of a master, not connected."""

    _connectediodd = None

    def connected(self):
        return False

    def disconnect(self, options=None, iodd=None):
        pass


@pytest.fixture
def port_driver():
    return PortDriver()


@pytest.fixture
def wait_for():
    """`wait_for(condition)`: poll until it holds, for at most five seconds;
    returns whether it held."""
    def wait(condition, limit=5.0):
        deadline = time.monotonic() + limit
        while not condition():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True
    return wait
