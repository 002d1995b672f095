"""Fixtures of the ifm USB tests: a registry, statistics and a front object
of the test's own, ifm masters behind pseudo-terminals listed as USB ports of
the host, and the ifm USB drivers on them. Every driver, port and terminal is
closed at the end."""
import importlib
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "peers"))
from ifm_ip import IfmMasterModel  # noqa: E402
from ifm_usb import IfmUsbPeer  # noqa: E402

sys.path.pop(0)

IFM_VID, IFM_PID = 0x2630, 0x1060
# Short time-outs: a silent master costs retries x timeout.
FAST = {"timeout": 0.2, "receiveRetries": 2}


@pytest.fixture(scope="session")
def zm():
    return importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture(scope="session")
def K():
    from tarvix.base import Kolbrand
    return Kolbrand


class Front:
    """The front object: a real logger at the dump level, and the variable
    description of the identification indexes."""

    def __init__(self, K):
        self._logger = K.Logger(11, "ifm-usb")

    def _getIndexVar(self, index):
        return {"name": "Index%d" % index} if 16 <= index <= 24 else None


@pytest.fixture
def registry(zm, K, monkeypatch):
    fresh = K.CommonDriverManager()
    monkeypatch.setattr(zm.IoddBaseDriver, "commonDrivers", fresh)
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", K.Statistics(zm.driverlist))
    return fresh


@pytest.fixture
def front(K, monkeypatch):
    obj = Front(K)
    monkeypatch.setattr(K.CommonDriverManager, "iodd", obj)
    return obj


def usb_port(device, vid=IFM_VID, pid=IFM_PID, serial_number="000174", name=None):
    """One entry of pyserial's port listing."""
    return types.SimpleNamespace(device=device, name=name or device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer="ifm electronic",
                                 description="IO-Link master", product="USB IO-Link master")


@pytest.fixture
def peers(listed):
    """Start ifm masters behind pseudo-terminals, listed as ifm USB ports:
    `peers(model=None, vid=..., pid=..., serial_number=...)` -> the peer."""
    made = []

    def start(model=None, **listing):
        peer = IfmUsbPeer(model or IfmMasterModel())
        made.append(peer)
        listed.append(usb_port(peer.device, **listing))
        return peer

    yield start
    for peer in made:
        peer.close()


@pytest.fixture
def peer(peers):
    return peers()


@pytest.fixture
def base(zm, registry, front):
    """The ifm USB base driver. At the end every master driver of the registry
    is disconnected and its port closed, then the base driver is closed."""
    drv = zm.IfmUsbSerialBaseDriver()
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
        if master.handle is not None:
            master.handle.close()
    drv.close()


@pytest.fixture
def master(zm, base, peer):
    """A connected master driver on the peer, with short time-outs."""
    return zm.IfmUsbSerialMasterDriver(base, peer.device, dict(FAST), True)


class Stat:
    def __init__(self):
        self.values = []

    def add(self, value):
        self.values.append(value)


class StatObject:
    """A statistics object recording what an exchange adds."""

    def __init__(self):
        self.receiveDuration = Stat()
        self.receiveRepeats = Stat()

    def __bool__(self):
        return True


@pytest.fixture
def stat():
    return StatObject()
