"""Fixtures for the simulated masters: a fresh registry and statistics store,
a registered front object whose logger keeps its lines, the simulator's base
driver (closed after the test), and stand-ins for the simulated devices that
sit on ports."""
import importlib
import time

import pytest

from peers.lock_double import TurnWatch
from peers.races import boundDriverWaits


@pytest.fixture(scope="session")
def zm():
    return importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture
def turn_watch(zm, monkeypatch):
    """The driver module's `threading` with the locks of deferring threads
    known (TurnWatch)."""
    watch = TurnWatch()
    monkeypatch.setattr(zm, "threading", watch.module)
    return watch


@pytest.fixture
def driver_waits(zm, monkeypatch):
    """Waits without a time-out for the locks the driver module makes from
    here on give up after a bound, and may be held at a gate (DriverWaits):
    ask for it before the masters whose locks it is for."""
    return boundDriverWaits(zm, monkeypatch)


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


# --- Simulated devices over the stand-in device description ------------------------


@pytest.fixture
def description():
    """The small temperature-sensor description of the stand-in front."""
    from tarvix.standin_sim import temperatureSensor
    return temperatureSensor()


@pytest.fixture
def make_front(log_lines):
    """`make_front(description=None, driverOptions=...)`: a stand-in front
    object of a simulated device (without description: a device without
    description file); its logger keeps its lines in log_lines."""
    from tarvix.standin_sim import SimVelumet, temperatureSensor

    def make(description=None, **kwargs):
        obj = SimVelumet(description if description is not None else temperatureSensor(), **kwargs)
        obj._logger._logLevel = 9
        obj._logger.log = lambda lvl, head, msg, *args: log_lines.append((head.strip(": "), msg % args if args else msg))
        return obj
    return make


@pytest.fixture
def plugged(connected, make_front):
    """A temperature sensor plugged into port 1 of the connected master, not
    connected itself."""
    return make_front().createDevice(connected, 1)


@pytest.fixture
def device(plugged):
    """The temperature sensor at port 1, connected (port in OPERATE)."""
    plugged.connect()
    return plugged


@pytest.fixture
def core(zm):
    """The device's own operations, without the front's checks:
    `core.read(device, ...)`."""
    return zm.SimCore


# --- data storage of a simulated device, as the master reaches it -----------------------


class DsContent:
    """A device's data-storage content object: the six items a master stores."""

    def __init__(self, vendorId, deviceId, checksum, indexList, data, ds0):
        self.vendorId, self.deviceId, self.checksum = vendorId, deviceId, checksum
        self.indexList, self._data, self._ds0 = indexList, data, ds0


class DeviceDataStorage:
    """The device front object's `dataStorage`: reads give `content`, writes
    are journalled; `checksum` is the device's current one."""

    def __init__(self, journal, checksum=7):
        self.journal = journal
        self.checksum = checksum
        self.content = DsContent(1, 2, checksum, [(16, 0)], {16: {0: b"\x05"}}, "ds0")

    def readDevice(self):
        self.journal.append(("readDevice",))
        return self.content

    def writeDevice(self, content):
        self.journal.append(("writeDevice", content))


class MasterDataStorage:
    """The front package master's `dataStorage`: builds the content to write."""

    def __init__(self, journal):
        self.journal = journal

    def _genDs(self, *args):
        self.journal.append(("_genDs",) + args)
        return ("generated",) + args


@pytest.fixture
def ds_device(attach):
    """`ds_device(master, port, checksum=7)`: a stand-in device on the port
    whose front object carries the data-storage objects; their calls go to
    the front's `journal`. The devices leave their ports at the end."""
    placed = []

    def put(master, port, checksum=7):
        front = attach(master, port)
        placed.append((master, port))
        front.journal = []
        front.dataStorage = DeviceDataStorage(front.journal, checksum)
        front.master = type("IoddMaster", (), {})()
        front.master.dataStorage = MasterDataStorage(front.journal)
        return front

    yield put
    for master, port in placed:
        master._simDeviceDrivers.pop(port, None)
        master._simDevices.pop(port, None)
