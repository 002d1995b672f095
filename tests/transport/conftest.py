"""Fixtures of the transport tests: a registry and a front object of their own
per test, serial-port listings that name pseudo-terminals, emulated USB
masters behind those terminals, and USB base and master drivers that join the
transport classes to a minimal identification."""
import importlib
import struct
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.pty_front import PtyFront  # noqa: E402
from peers.tmg_identify import MASTER_INFO_REQUEST, IdentifyingMaster  # noqa: E402

sys.path.pop(0)

import serial  # noqa: E402
import serial.tools.list_ports  # noqa: E402

from tarvix.base import Kolbrand  # noqa: E402

zm = importlib.import_module("tarvix.base._Zentrope")

TMG_VID = 0x2843


# --- registry and front object -----------------------------------------------------


class RecordingLogger:
    """The front object's logger: every call is kept as (level, text)."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)

        def log(fmt, *values):
            self.lines.append((level, fmt % values if values else fmt))
        return log

    def texts(self, level=None):
        return [text for lvl, text in self.lines if level is None or lvl == level]


class Front:
    def __init__(self):
        self._logger = RecordingLogger()


@pytest.fixture
def registry(monkeypatch):
    """A registry of this test's own, in place of the process-wide one."""
    fresh = Kolbrand.CommonDriverManager()
    monkeypatch.setattr(zm.IoddBaseDriver, "commonDrivers", fresh)
    return fresh


@pytest.fixture
def front(monkeypatch):
    """A front object set where the drivers look for it, with a recording logger."""
    obj = Front()
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


# --- serial-port listings --------------------------------------------------------------


def usb_port(device, vid=TMG_VID, pid=0x0201, serial_number="A1B2", manufacturer="  Pepperl+Fuchs  ",
             description="IO-Link USB Master", product="IO-Link Master", name=None):
    """One entry of pyserial's port listing, as its Linux listing fills it."""
    return types.SimpleNamespace(device=device, name=name or device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer=manufacturer, description=description,
                                 product=product)


@pytest.fixture
def listed(monkeypatch):
    """The host's serial ports as a list the test fills; `comports` is looked up
    by the drivers at each discovery, so the patched listing is what they see."""
    ports = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *args, **kwargs: list(ports))
    return ports


# --- emulated masters on pseudo-terminals ---------------------------------------------------


@pytest.fixture
def pty_master():
    """Start an identifying TMG master behind a pseudo-terminal:
    `pty_master(**identity)` -> the front (its `.device` and `.model`)."""
    fronts = []

    def start(**identity):
        front = PtyFront(IdentifyingMaster(**identity))
        fronts.append(front)
        return front

    yield start
    for front in fronts:
        front.close()


# --- drivers -------------------------------------------------------------------------------


def decode_master_info(reply, address):
    """The master info dict of an identification reply (bytes after the port)."""
    data = reply[5:]
    return {
        "Address": address,
        "Vendor ID": struct.unpack(">H", data[6:8])[0],
        "Device ID": int.from_bytes(data[8:11], "big"),
        "Vendor": "Test vendor",
        "Product Name": "Test master",
        "Product Code": "TM-1",
        "Firmware Version": ".".join(data[0:3].decode()),
        "Stack Version": ".".join(data[11:14].decode()),
    }


class PtyUsbMaster(zm.UsbSerialMasterDriver, zm.CommonMasterDriver):
    """A USB master driver that identifies its master and takes the rest of the
    protocol as given: four ports, activation and event timer recorded."""

    NUM_PORTS = 4

    @staticmethod
    def driverName():
        return "TMG-USB"

    @staticmethod
    def getBaseDriverType():
        return UsbBase

    def __init__(self, baseDrv, address, options=None, connect=False):
        zm.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        zm.CommonMasterDriver.__init__(self, baseDrv, address, options, connect, 0)
        self.nextdata = b""
        self.journal = []
        if connect:
            self.connect(options)
        else:
            self.connect(options, check=True)
            self.disconnect()
        zm.IoddBaseDriver.commonDrivers.addMasterDriver(address, self)

    def getMasterInfo(self, noLock=False):
        lock = None if noLock else self._threadLock
        if lock is not None:
            lock.acquire()
        try:
            self.journal.append(("identify", noLock))
            self.handle.write(MASTER_INFO_REQUEST)
            reply = self.handle.read(20)
            if len(reply) < 20:
                raise serial.SerialTimeoutException("timed out")
            return decode_master_info(reply, self.address)
        finally:
            if lock is not None:
                lock.release()

    def _getNumPorts(self, options):
        self.journal.append(("numPorts",))
        self.numPorts = self.NUM_PORTS
        self._portModes = [None] * self.NUM_PORTS
        self._portsActivated = [False] * self.NUM_PORTS

    def _readPortModes(self):
        self.journal.append(("portModes",))

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.journal.append(("activate", ports, noLock))

    def _setupEventTimer(self):
        # The lock must be held, as for the real timer set-up.
        assert self._threadLock.locked()
        self.journal.append(("eventTimer",))


class UsbBase(zm.SerialBaseDriver):
    """A USB base driver discovering masters with the TMG USB vendor id."""

    @staticmethod
    def driverName():
        return "TMG-USB"

    @staticmethod
    def getMasterDriverType():
        return PtyUsbMaster

    def __init__(self, driverPaths=None, options=None):
        super().__init__(driverPaths, options)
        self._version, self._build, self._datum = "1.0", "7", "2026-12-01"
        self._active = True
        zm.IoddBaseDriver.commonDrivers.addBaseDriver(self)

    def discover(self, address=None, match=None, info=None, noLock=False):
        return self._getSerialMasters(TMG_VID, 0, address, match, info, noLock)

    def discoveryBlink(self, target):
        pass


@pytest.fixture
def usb_base(registry, front):
    """The USB base driver, registered; at the end every master it left
    connected is disconnected, so no port stays open."""
    drv = UsbBase()
    yield drv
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
