"""Fixtures of the ifm USB tests: a registry, statistics and a front object
of the test's own, ifm masters behind pseudo-terminals listed as USB ports of
the host, and the ifm USB drivers on them; a scripted line on the test's
clock in place of a master's port. Every driver, port and terminal is closed
at the end."""
import pytest

from ifm_usb_doubles import Front, fast_after_connect, pdin_value, usb_port
from peers.ifm_ip import IfmMasterModel
from peers.ifm_usb import IfmUsbPeer
from peers.recording_stats import RecordingStats
from ifm_usb_scripted_line import ScriptedLine, silent
from peers.virtual_clock import VirtualClock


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
    """A connected master driver on the peer, with short time-outs once it
    is connected."""
    return fast_after_connect(zm.IfmUsbSerialMasterDriver(base, peer.device, {}, True))


@pytest.fixture
def stat():
    return RecordingStats()


@pytest.fixture
def valued(master, peer):
    """The master, with process data in of its own on each port."""
    for number, port in enumerate(peer.model.ports):
        port.device.pdin = pdin_value(number)
    return master


@pytest.fixture
def scripted(zm, master, monkeypatch):
    """`scripted(answers=silent)` -> a ScriptedLine in place of the master's
    port, the driver's clock the test's own (`scripted.clock`, a
    VirtualClock)."""
    clock = VirtualClock()
    monkeypatch.setattr(zm, "time", clock)

    def install(answers=silent):
        master.handle = ScriptedLine(master.handle, clock, answers)
        return master.handle

    install.clock = clock
    return install
