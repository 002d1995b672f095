"""Fixtures of the TMG-IP base driver tests.

The network is a pair of namespaces made for the test session: the host side
(192.0.2.1/24) and the masters' side (192.0.2.10 and up), joined by a veth
pair, TEST-NET-1 addresses that never leave them. A test runs its body in the
host namespace (the test's thread enters it and leaves it again), so the
driver's socket, its broadcasts and psutil's interface listing are real and
touch none of the machine's interfaces; the UDP masters serve from a thread in
the masters' namespace. Where namespaces cannot be made (not root), masters
sit on 127.0.0.x and every base driver is built with an explicit
"interfaces" option and its own bind address.
"""
import collections
import importlib
import os
import select
import socket
import threading
import time

import pytest

from tarvix.base import Kolbrand

from peers.netns import inside, namespace_pair
from peers.tmg_master import TmgMasterModel, event_telegram, telegram  # noqa: F401
from peers.tmg_udp import UdpMaster, UdpMasters, UdpSender  # noqa: F401
from peers.recording_front import Front, RecordingLogger  # noqa: F401
from tmg_ip_scripted_line import ScriptedLine
from peers.virtual_clock import VirtualClock


zm = importlib.import_module("tarvix.base._Zentrope")

MASTER_IPS = ["192.0.2.10", "192.0.2.11", "192.0.2.12"]
HOST_IP = "192.0.2.1"
LOOPBACK_MASTER_IPS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]

Net = collections.namedtuple("Net", "host masterIps options netnsMasters namespaced")


class FakeMaster:
    """A master driver as the registry sees one: it makes an address heard on
    the shared socket without the TMG-IP master driver."""

    def __init__(self, address):
        self.address = address

    @staticmethod
    def getBaseDriverType():
        return zm.TmgIpBaseDriver

    @staticmethod
    def driverName():
        return "TMG-IP"

    def connected(self):
        return False


@pytest.fixture(scope="session")
def namespaces():
    """(host namespace path, masters namespace path), or None without root."""
    # TARVIX_TMG_IP_LOOPBACK=1 takes the loopback fallback even as root.
    if os.geteuid() != 0 or os.environ.get("TARVIX_TMG_IP_LOOPBACK") == "1":
        yield None
        return
    with namespace_pair(("tmgh", "tmgm"), ("vh", "vm"), HOST_IP, MASTER_IPS) as paths:
        yield paths


@pytest.fixture
def net(namespaces):
    """The network of one test; its body runs in the host namespace."""
    if namespaces is None:
        yield Net(("127.0.0.1", 2000), LOOPBACK_MASTER_IPS,
                  {"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}], "reusePort": False,
                   "bindAddress": "127.0.0.1"},
                  None, False)
        return
    hostNs, mastersNs = namespaces
    with inside(hostNs):
        yield Net((HOST_IP, 2000), MASTER_IPS, {}, mastersNs, True)


@pytest.fixture
def front(monkeypatch):
    obj = Front()
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture
def masters(net):
    """Start UDP masters: `masters(count=1, **perMaster)` -> list of UdpMaster,
    on the first `count` master addresses."""
    fronts = []

    def start(count=1, models=None):
        made = [UdpMaster(ip, (models or {}).get(i)) for i, ip in enumerate(net.masterIps[:count])]
        if net.namespaced:
            front = UdpMasters(made, netns=net.netnsMasters, host=net.host)
        else:
            front = UdpMasters(made, host=net.host, broadcastBind="127.255.255.255")
        fronts.append(front)
        return made

    yield start
    for front in fronts:
        front.close()


@pytest.fixture
def base(net, registry, statistics, front):
    """Build the TMG-IP base driver: `base(**options)`, with small time-outs
    unless given; closed at the end."""
    made = []

    def make(**options):
        merged = {"timeout": 0.2}
        merged.update(net.options)
        merged.update(options)
        drv = zm.TmgIpBaseDriver(options=merged)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        drv.close()


@pytest.fixture
def heard(registry):
    """Register a stand-in master driver for an address, so the base driver
    hears its events, streams and replies."""
    def register(address):
        registry.addMasterDriver(address, FakeMaster(address))
    return register


class CountingSocket:
    """The driver's socket with its sends and receive time-outs counted;
    everything else goes to the socket itself. `sending` is set at the
    first send."""

    def __init__(self, sock):
        self._sock = sock
        self.sent = []
        self.timeouts = 0
        self.sending = threading.Event()

    def sendto(self, data, address):
        self.sent.append((bytes(data), address))
        self.sending.set()
        return self._sock.sendto(data, address)

    def recvfrom(self, size):
        try:
            return self._sock.recvfrom(size)
        except socket.timeout:
            self.timeouts += 1
            raise

    def __getattr__(self, name):
        return getattr(self._sock, name)


@pytest.fixture
def counted():
    """`counted(drv)` puts a CountingSocket in place of the driver's socket
    (it reads `_udp` at each use) and returns it."""
    def wrap(drv):
        wrapper = CountingSocket(drv._udp)
        drv._udp = wrapper
        return wrapper
    return wrap


class LateWake:
    """The driver's socket, read by a thread that runs late: once `armed`,
    the next receive that may wait and gets a datagram hands it over only
    once another datagram waits behind it (which thus came in time) and
    `lag` seconds after the receive's whole time-out, past the deadline of
    the wait that asked for it. Receives that may not wait are the socket's
    own. `woke` is set once the late receive has returned."""

    def __init__(self, sock, lag=0.05):
        self._sock = sock
        self.lag = lag
        self.armed = False
        self.woke = threading.Event()

    def recvfrom(self, size):
        timeout = self._sock.gettimeout()
        if not self.armed or not timeout:
            return self._sock.recvfrom(size)
        start = time.monotonic()
        received = self._sock.recvfrom(size)
        self.armed = False
        # The peer sends what comes behind at once: a bound, not a pace.
        assert select.select([self._sock], [], [], 10.0)[0], "nothing came behind the held datagram"
        # The thread's late run itself, not a wait for anything.
        time.sleep(max(0.0, start + timeout + self.lag - time.monotonic()))
        self.woke.set()
        return received

    def __getattr__(self, name):
        return getattr(self._sock, name)


@pytest.fixture
def wakesLate():
    """`wakesLate(drv)` puts a LateWake in place of the driver's socket and
    returns it, not yet armed."""
    def wrap(drv):
        wrapper = LateWake(drv._udp)
        drv._udp = wrapper
        return wrapper
    return wrap


@pytest.fixture
def scripted(monkeypatch):
    """`scripted(drv, answer)` puts a ScriptedLine in place of the driver's
    socket and makes the driver module's clock a VirtualClock (`line.clock`);
    returns the line."""
    def wrap(drv, answer):
        clock = VirtualClock()
        monkeypatch.setattr(zm, "time", clock)
        line = ScriptedLine(drv._udp, clock, answer)
        drv._udp = line
        return line
    return wrap


def wait_readable(sock, seconds=5.0):
    """Wait until a datagram waits on the driver's socket (bounded)."""
    real = getattr(sock, "_sock", sock)
    ready, _, _ = select.select([real], [], [], seconds)
    assert ready, "no datagram arrived"


@pytest.fixture
def readable():
    return wait_readable


@pytest.fixture(autouse=True)
def vendors(monkeypatch):
    """A vendor table of the test's own: discovery looks vendors up, and the
    class-level table must not keep what a test loaded."""
    monkeypatch.setattr(zm.IoddMasterDriver, "_vendors", {888: "Balluff"})
    monkeypatch.setattr(zm.IoddMasterDriver, "_vendorsVersion", 1)
