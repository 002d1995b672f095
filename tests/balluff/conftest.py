"""Fixtures of the Balluff master driver tests.

A Balluff master here is two peers on one address: the UDP front of the TMG
master model (vendor id 888) and the web server front on port 80 of the same
address. They live in a network namespace made for the test session and
joined to a host namespace by a veth pair (TEST-NET-1 addresses that never
leave them); a test runs its body in the host namespace, so the driver's
socket, its HTTP pool and the peers touch none of the machine's interfaces.
Port 80 needs those namespaces (and root to make them): without them the
tests that talk to a master are skipped, the table tests still run.
"""
import collections
import importlib
import os

import pytest

from tarvix.base import Kolbrand

from peers.balluff_web import BalluffWebModel, BalluffWebPeer
from peers.netns import inside, namespace_pair
from peers.tmg_master import TmgMasterModel
from peers.tmg_udp import UdpMaster, UdpMasters


zm = importlib.import_module("tarvix.base._Zentrope")

HOST_IP = "192.0.2.1"
MASTER_IPS = ["192.0.2.10", "192.0.2.11"]
PREFIXES = ("blfh", "blfm")


@pytest.fixture(scope="session")
def namespaces():
    """(host namespace path, masters namespace path), or None without root."""
    if os.geteuid() != 0:
        yield None
        return
    with namespace_pair(PREFIXES, ("bh", "bm"), HOST_IP, MASTER_IPS) as paths:
        yield paths


@pytest.fixture
def net(namespaces):
    """The masters' namespace path; the test body runs in the host namespace."""
    if namespaces is None:
        pytest.skip("Balluff masters serve on port 80 in a network namespace of their own (needs root)")
    hostNs, mastersNs = namespaces
    with inside(hostNs):
        yield mastersNs


class RecordingLogger:
    """The front object's logger: every call kept as (level, text)."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)

        def log(fmt, *values):
            self.lines.append((level, fmt % values if values else fmt))
        return log

    def text(self):
        return "\n".join(text for _, text in self.lines)


class Front:
    def __init__(self):
        self._logger = RecordingLogger()


@pytest.fixture
def front(monkeypatch):
    obj = Front()
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture(autouse=True)
def statistics(monkeypatch):
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", Kolbrand.Statistics(zm.driverlist))


@pytest.fixture(autouse=True)
def vendors(monkeypatch):
    """A vendor table of the test's own: the class-level table must not keep
    what a test loaded."""
    monkeypatch.setattr(zm.IoddMasterDriver, "_vendors", {888: "Balluff"})
    monkeypatch.setattr(zm.IoddMasterDriver, "_vendorsVersion", 1)


Bni = collections.namedtuple("Bni", "ip udp web")


@pytest.fixture
def bni(net):
    """Start Balluff masters: `bni(generation=2016, web=True, count=1)` ->
    list of Bni(ip, udp master, web model). Without `web` the master's web
    server is off (nothing listens on port 80)."""
    fronts, peers = [], []

    def start(generation=2016, web=True, count=1):
        made = []
        for ip in MASTER_IPS[:count]:
            model = BalluffWebModel(generation)
            made.append(Bni(ip, UdpMaster(ip, TmgMasterModel(numPorts=4)), model))
        fronts.append(UdpMasters([m.udp for m in made], netns=net, host=(HOST_IP, 2000)))
        if web:
            for master in made:
                peers.append(BalluffWebPeer(master.web, master.ip, netns=net))
        return made

    yield start
    for peer in peers:
        peer.stop()
    for front in fronts:
        front.close()


@pytest.fixture
def base(net, registry, front):
    """The one TMG-IP base driver of the test (small time-outs), closed with
    its HTTP pool at the end."""
    made = []

    def make(**options):
        if not made:
            merged = {"timeout": 0.2}
            merged.update(options)
            made.append(zm.TmgIpBaseDriver(options=merged))
        return made[0]

    yield make
    for drv in made:
        pool = drv.__dict__.get("_http")
        if pool is not None:
            pool.clear()
        drv.close()


@pytest.fixture
def balluff(base, registry):
    """`balluff(master, connect=False, **options)`: a BalluffMasterDriver for
    the Bni `master` (port activation off unless asked); connected ones are
    disconnected at the end."""
    made = []

    def make(master, connect=False, **options):
        opts = {"activatePorts": "off"}
        opts.update(options)
        drv = zm.BalluffMasterDriver(base(), master.ip, opts, connect)
        made.append(drv)
        return drv

    yield make
    for drv in made:
        if drv.connected():
            drv.disconnect()


class DoubleMaster:
    """A master driver as a command set sees one: `_getJson` answers from
    `documents` (path -> document) and records the paths asked."""

    def __init__(self, documents, numPorts=4):
        self.documents = documents
        self.numPorts = numPorts
        self.asked = []

    def driverName(self):
        return "Balluff"

    def _getJson(self, addr):
        self.asked.append(addr)
        return self.documents[addr]


@pytest.fixture
def commandsOn():
    """`commandsOn(documents, numPorts=4)`: a Balluff V1 command set over a
    DoubleMaster, for the decoding tables."""
    def make(documents, numPorts=4):
        return zm.BalluffMasterDriver.BalluffMasterCommandsV1(DoubleMaster(documents, numPorts))
    return make
