"""Driver doubles for the registry tests.

Base, master and port drivers that treat the registry the way the driver
module's drivers do: base drivers register in their constructor and remove
their class on close; master drivers register when created and as active when
they connect; port drivers register their port when they connect and remove it
from their own disconnect. Everything done to them, and every line the
registry logs, goes into one shared journal, so an order of events is checked
in one comparison.
"""
import types

from tarvix.base import Kolbrand

# The master's refusal to drop connected devices is a VelumetException.
VelumetException = getattr(Kolbrand, "VelumetException", Exception)


class FrontLogger:
    """The front object's logger, reduced to what the registry calls."""

    def __init__(self, journal):
        self.journal = journal

    def debug(self, fmt, *values):
        self.journal.append(("debug", fmt % values))

    def warning(self, fmt, *values):
        self.journal.append(("warning", fmt % values))


class Front:
    """The front object as the registry sees it: it has a logger."""

    def __init__(self, journal):
        self._logger = FrontLogger(journal)


def make_family(name, registry, journal):
    """Base, master and port driver classes of one driver family."""

    class BaseDriver:
        @staticmethod
        def driverName():
            return name

        def __init__(self):
            self._active = False
            if registry.checkBaseDriverActive(type(self)):
                raise RuntimeError("%s already active." % name)
            registry.addBaseDriver(self)
            self._active = True

        def close(self):
            journal.append(("close", name))
            self._active = False
            if registry.checkBaseDriverActive(type(self)):
                registry.removeBaseDriver(type(self), force=True)

    class MasterDriver:
        @staticmethod
        def driverName():
            return name

        @staticmethod
        def getBaseDriverType():
            return BaseDriver

        def __init__(self, address, info=None):
            self.address = address
            self.info = info if info is not None else {"Product Name": "Box"}
            self._connected = False
            self._masterInfo = None
            self.failure = None  # raised by disconnect: an unplugged master
            registry.addMasterDriver(address, self)

        def connect(self, readInfo=True):
            self._connected = True
            if readInfo:
                self._masterInfo = self.info
            registry.addActiveMasterDriver(self.address, self)

        def connected(self):
            return self._connected

        def getMasterInfo(self):
            journal.append(("getMasterInfo", self.address))
            return self.info

        def disconnect(self, options=None, force=False, removeDriverOrigin=False):
            journal.append(("disconnect", self.address, options, force, removeDriverOrigin))
            if self.failure is not None:
                raise self.failure
            ports = registry.getPorts(self.address)
            if ports:
                if not force:
                    raise VelumetException(
                        'Master "%s" has active connections to devices. Use force to disconnect anyway.'
                        % self.address)
                for port in list(ports.values()):
                    port.disconnect()
            self._connected = False
            if not removeDriverOrigin:
                registry.removeActiveMasterDriver(self.address, force)

    class PortDriver:
        def __init__(self, master, port):
            self.master = master
            self.port = port
            self._connected = False
            self.asked = 0  # calls of connected()
            self.failure = None

        def connect(self):
            self._connected = True
            registry.addPort(self.master.address, self.port, self)

        def connected(self):
            self.asked += 1
            return self._connected

        def disconnect(self, options=None, iodd=None):
            journal.append(("port.disconnect", self.master.address, self.port))
            if self.failure is not None:
                raise self.failure
            self._connected = False
            registry.removePort(self.master.address, self.port, force=None)

    return types.SimpleNamespace(Base=BaseDriver, Master=MasterDriver, Port=PortDriver)


TABLES = ("_drivers", "_addresses", "_masters", "_openAddresses", "_openMasters", "_ports", "_ioddmasters",
          "_openDevs")


def snapshot(registry):
    """A copy of the registry's tables, inner lists and dicts included."""
    def copy(value):
        return type(value)(value) if isinstance(value, (list, dict)) else value
    return {name: {key: copy(value) for key, value in getattr(registry, name).items()} for name in TABLES}


def assert_refused(excinfo, message):
    """The registry refused with a DriverException carrying exactly this text."""
    error = excinfo.value
    assert type(error).__name__ == "DriverException"
    assert error.args == (message,)
