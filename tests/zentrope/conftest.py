import collections
import contextlib
import http.server
import importlib
import os
import subprocess
import sys
import textwrap
import threading
import time as _real_time
import types

import pytest

from peers.lock_double import TurnWatch
from zentrope_doubles import RecordingFront


@pytest.fixture(scope="session")
def zm():
    return importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture
def run_python():
    """Run a snippet in a fresh interpreter; returns the completed process."""
    def run(code):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=dict(os.environ), timeout=60)
    return run


# --- Driver framework doubles ---------------------------------------------------
# (`registry`, a fresh driver registry in place of the process-wide one, is
# defined with the master family below.)


@pytest.fixture
def base_driver_class(zm, registry):
    """A concrete base driver over the root, built the way the system's own
    base drivers are: inactive first, then the root's constructor, then active
    and registered. It records what reaches its abstract operations in
    `journal`. Every driver still registered at the end is closed."""
    made = []

    class FakeBaseDriver(zm.IoddBaseDriver):
        info = {"name": "Fake", "version": "1.2.3", "build": "0004", "date": "2026/12/12"}

        def __init__(self, driverPaths=None, options=None):
            self._active = False
            super().__init__(driverPaths, options)
            self.journal = []
            self._active = True
            registry.addBaseDriver(self)
            made.append(self)

        @staticmethod
        def driverName():
            return "Fake"

        def getDriverInfo(self):
            return self.info

        def getMaster(self, target, options=None, connect=False):
            self.journal.append(("getMaster", target, options, connect))
            return "master of %s" % (target,)

    yield FakeBaseDriver
    for drv in made:
        if registry.checkBaseDriverActive(type(drv)):
            drv.close()
        drv._active = False


class RecordingStatistics:
    """Stands in for `IoddBaseDriver.globalStat`: answers each request with a
    tuple naming it, and keeps the requests in order."""

    def __init__(self):
        self.requests = []

    def getMasterStatistics(self, drv, addr=None):
        self.requests.append(("getMasterStatistics", drv, addr))
        return ("master", addr)

    def getDevStatistics(self, drv, port=None, address=None):
        self.requests.append(("getDevStatistics", drv, port, address))
        return ("device", port, address)


@pytest.fixture
def recording_statistics(zm, monkeypatch):
    stats = RecordingStatistics()
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", stats)
    return stats


class RecordingMaster:
    """A master driver reduced to a journal: every operation asked of it is
    recorded as (name, args, kwargs) and answers ("result of", name)."""

    def __init__(self, baseDrv=None, address="127.0.0.1"):
        self.baseDrv = baseDrv
        self.address = address
        self.journal = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def operation(*args, **kwargs):
            self.journal.append((name, args, kwargs))
            return ("result of", name)
        operation.__name__ = name
        return operation


@pytest.fixture
def recording_master():
    return RecordingMaster


class NamedBaseDriver:
    """A base-driver class as a device driver names it: it only answers driverName()."""

    @staticmethod
    def driverName():
        return "TMG-IP"


@pytest.fixture
def device_class(zm):
    """A concrete device driver over the root: it names its base-driver type
    and inherits everything else."""

    class Device(zm.Zentrope):
        @staticmethod
        def getBaseDriverType():
            return NamedBaseDriver

    return Device


# ---------------------------------------------------------------------------
# A small master family for the generic master driver, for any test that
# needs a master driver without hardware or the simulator: a base driver,
# a master driver over CommonMasterDriver with four ports, and a port driver.
# Everything done to them and every log line goes into one journal.

class FamilyBaseDriver:
    """The family's base driver: registers with the registry as the real ones do."""

    def __init__(self, registry):
        self._active = True
        registry.addBaseDriver(self)

    @staticmethod
    def driverName():
        return "Fam"

    def getDriverInfo(self):
        return {"name": "Fam", "version": "2.1"}

    def isValid(self):
        return True

    def discover(self, address=None, match=None):
        return ("bridge", address)

    def close(self):
        self._active = False


def make_master_family(zm, registry, journal):
    """A master driver class of one test family, bound to `registry`."""

    Mode = zm.IoddMasterDriver.Mode
    InspectionLevel = zm.IoddMasterDriver.InspectionLevel

    class FamilyMaster(zm.CommonMasterDriver):
        @staticmethod
        def driverName():
            return "Fam"

        @staticmethod
        def getBaseDriverType():
            return FamilyBaseDriver

        def __init__(self, baseDrv, address, options=None, connect=False, numPorts=4):
            super().__init__(baseDrv, address, options, connect, numPorts)
            self.modes = [Mode.INACTIVE] * numPorts
            self.inspection = [(InspectionLevel.NO_CHECK, 0, 0)] * numPorts
            self.wrongDevice = {}
            self.info = {"Product Name": "FamBox", "Serial Number": "42"}
            self.reads = {}
            registry.addMasterDriver(address, self)
            if connect:
                self.connect()

        def connect(self, options=None, check=False, activatePorts=True):
            self._connected = True
            registry.addActiveMasterDriver(self.address, self)

        def disconnect(self, options=None, force=False, removeDriverOrigin=False):
            self._disconnectMaster(options, force, removeDriverOrigin, checkOnly=True)
            self._disconnectDefault(None, options)
            self._disconnectMaster(options, force, removeDriverOrigin)

        def getMasterInfo(self):
            journal.append(("getMasterInfo",))
            return self.info

        def getPortMode(self, port):
            journal.append(("getPortMode", port))
            return self.modes[port]

        def getPortConfig(self, port):
            journal.append(("getPortConfig", port))
            level, vid, did = self.inspection[port]
            self._setCachedInspLevel(port, level, vid, did)
            return {"modeCQ": self.modes[port], "inspLevel": level, "vid": vid, "did": did}

        def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32,
                          dsCfg=zm.IoddMasterDriver.DataStorageCfg.DISABLED,
                          iolVer=zm.IoddMasterDriver.IolVersion.IOL_11,
                          inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False):
            journal.append(("setPortConfig", port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel,
                            vid, did, lastPort))
            if pinCQ is not None:
                self.modes[port] = pinCQ
            self.inspection[port] = (inspLevel, vid, did)
            self._setCachedInspLevel(port, inspLevel, vid, did)

        def _getWrongDeviceInfo(self, port):
            return self.wrongDevice.get(port)

        def read(self, port, index, subIdx=0, stat=None, iodd=None):
            journal.append(("read", port, index, subIdx, stat, iodd))
            value = self.reads[port]
            if isinstance(value, BaseException):
                raise value
            return value

    return FamilyMaster


def make_journaled_master(base):
    """`base` with the event timer and stream steps of a disconnect replaced
    by journal entries: `streamedPort` names the streamed port (None: none)."""

    class JournaledMaster(base):
        streamedPort = None

        def _stopEventTimer(self):
            self._checkLock()
            self.journal.append(("_stopEventTimer",))

        def isStreamingActive(self, port=None):
            self.journal.append(("isStreamingActive", port))
            return self.streamedPort is not None and (port is None or port == self.streamedPort)

        def streamProcessDataStop(self, port=None, maxNumber=0, maxDurationSecs=0):
            self.journal.append(("streamProcessDataStop", port))
            self.streamedPort = None

    return JournaledMaster


class FamilyPortDriver:
    """A device driver on one port: registers its port on connect and removes
    it from its own disconnect, as the device drivers do."""

    def __init__(self, registry, master, port, journal, front=None):
        self.registry, self.master, self.port, self.journal = registry, master, port, journal
        self._connectediodd = front
        self._connected = False

    def connect(self):
        self._connected = True
        self.registry.addPort(self.master.address, self.port, self)

    def connected(self):
        return self._connected

    def disconnect(self, options=None, iodd=None):
        self.journal.append(("port.disconnect", self.port, options))
        self._connected = False
        self.registry.removePort(self.master.address, self.port, force=None)


@pytest.fixture
def journal():
    return []


@pytest.fixture
def global_stat(zm, monkeypatch):
    """A fresh statistics store in place of the process-wide one."""
    fresh = zm.Kolbrand.Statistics(zm.driverlist)
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", fresh)
    return fresh


@pytest.fixture
def front(zm, journal, monkeypatch):
    """A front object registered with the registry, as the front package does."""
    obj = RecordingFront(journal)
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture
def family_base(registry):
    return FamilyBaseDriver(registry)


@pytest.fixture
def family(zm, registry, journal, family_base):
    """The test family's master class; make masters with `family(address, ...)`."""
    cls = make_master_family(zm, registry, journal)

    def make(address="fam-1", options=None, connect=False, numPorts=4, cls=cls):
        return cls(family_base, address, options, connect, numPorts)

    make.cls = cls
    journaled = make_journaled_master(cls)
    journaled.journal = journal
    make.journaled = journaled
    return make


@pytest.fixture
def port_driver(registry, journal):
    """Connect a device driver on a port of a master: `port_driver(master, port, front=None)`."""
    def make(master, port, front=None):
        drv = FamilyPortDriver(registry, master, port, journal, front)
        drv.connect()
        return drv
    return make


# ---------------------------------------------------------------------------
# Event masters: the test family with a queue of pending events that the
# event machinery reads, and a front object whose logger is a real Logger
# that keeps its lines.

class JournalLogger:
    """Factory of a Kolbrand.Logger subclass that journals the lines it prints."""

    @staticmethod
    def make(zm, lines, level):
        class Logger(zm.Kolbrand.Logger):
            def log(self, lvl, head, msg, *args):
                if lvl <= self._logLevel:
                    lines.append((head.strip(": "), msg % args if args else msg))

        return Logger(level)


def make_event_family(zm, family):
    """The test family's master with events: `push(port, code, ...)` queues
    one, `readEvent` and `getStatusEventAvailable` report the queue."""
    EventType, EventMode, EventSource = zm.Zentrope.EventType, zm.Zentrope.EventMode, zm.Zentrope.EventSource

    class EventMaster(family.cls):
        slow = False
        # Whether its reads take the master's lock, as a family's reads
        # written in Python do: code of the application's, whose takes claim
        # nothing. Without, the first take the tick waits at is its own (the
        # collection size it looks up for the event it read), which claims
        # first place.
        readsTakeTheLock = True

        def __init__(self, *args, **kwargs):
            self.pending = collections.deque()
            self.eventReads = []
            self.counter = 0
            super().__init__(*args, **kwargs)

        def connect(self, options=None, check=False, activatePorts=True):
            super().connect(options, check, activatePorts)
            with self._threadLock:
                self._setupEventTimer()

        def isSpeedSlow(self):
            return self.slow

        def push(self, port, code=0x4000, evtype=EventType.ERROR, mode=EventMode.APPEARED,
                 source=EventSource.DEVICE, stamp=1700000000.25):
            self.counter += 1
            drvev = (code, evtype, mode, source, self.counter, stamp)
            with self._threadLock:
                self.pending.append((port, drvev))
            return drvev

        def _reading(self):
            return self._threadLock if self.readsTakeTheLock else contextlib.nullcontext()

        def readEvent(self, port=None):
            self.eventReads.append(port)
            with self._reading():
                for item in list(self.pending):
                    if port is None or item[0] == port:
                        self.pending.remove(item)
                        return item
            return (None, None)

        def getStatusEventAvailable(self, port=None):
            with self._reading():
                return [any(p == q for p, _ in self.pending) for q in range(self.numPorts)]

    return EventMaster


@pytest.fixture
def log_lines():
    return []


@pytest.fixture
def make_logger(zm):
    """`make_logger(lines, level)`: a Kolbrand.Logger that appends (head, text) to lines."""
    return lambda lines, level: JournalLogger.make(zm, lines, level)


@pytest.fixture
def event_front(zm, log_lines, monkeypatch):
    """The stand-in front object, registered, with a journalling logger at level 9."""
    from tarvix.standin import Velumet

    obj = Velumet()
    obj._logger = JournalLogger.make(zm, log_lines, 9)
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture
def event_master(zm, family, event_front):
    """Make event masters: `event_master(address="ev-1", options=None, numPorts=4)`;
    each is disconnected (its timers stopped) at the end of the test."""
    cls = make_event_family(zm, family)
    made = []

    def make(address="ev-1", options=None, numPorts=4, connect=False):
        master = family(address, options, connect, numPorts, cls=cls)
        made.append(master)
        return master

    make.cls = cls
    yield make
    for master in made:
        with master._threadLock:
            master._stopEventTimer()


# --- vendor-ID table -----------------------------------------------------------

VENDOR_FILE = "Vendor_ID_Table.xml"
# The namespace the driver looks for DocumentInfo in before it falls back on
# the root's first child.
VENDOR_DOC_NS = "http://www.io-link.com/IODD/2010/10"
VENDOR_TABLE_NS = "http://www.io-link.com/VendorIDTable"


def _vendor_xml(version, vendors=(), ns=VENDOR_TABLE_NS):
    """A small vendor-ID table as bytes: DocumentInfo first, in the root's
    namespace, then one Manufacturer per (id, name) pair; a name of None
    writes an empty ManufacturerName."""
    rows = "".join(
        '<Manufacturer ID="%d"><ManufacturerInfo><ManufacturerName>%s</ManufacturerName>'
        "</ManufacturerInfo></Manufacturer>" % (vid, name or "")
        for vid, name in vendors)
    xmlns = ' xmlns="%s"' % ns if ns else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<VendorIDTable%s><DocumentInfo Version="%d"/>%s'
            "</VendorIDTable>\n" % (xmlns, version, rows)).encode("utf-8")


@pytest.fixture
def vendor_env(zm, tmp_path, monkeypatch):
    """The vendor table's class state reset to "not loaded", the driver
    module's package directory moved to tmp/package (the module file is
    taken to be tmp/package/base/_Zentrope.so) and the user directory set to
    tmp/user. `write(where, data)` puts a copy in "package" or "user";
    `xml(version, vendors, ns)` builds a small table."""
    package = tmp_path / "package"
    (package / "base").mkdir(parents=True)
    user = tmp_path / "user"
    user.mkdir()
    master = zm.IoddMasterDriver
    monkeypatch.setattr(zm, "__file__", str(package / "base" / "_Zentrope.so"))
    monkeypatch.setattr(master, "_vendors", {})
    monkeypatch.setattr(master, "_vendorsVersion", 0)
    monkeypatch.setattr(master, "_userDir", str(user))
    # Never the published address: a test that downloads sets its own.
    monkeypatch.setattr(master, "_vendorUrl", "http://127.0.0.1:9/share/Downloads/" + VENDOR_FILE)
    dirs = {"package": package, "user": user}

    def write(where, data):
        path = dirs[where] / VENDOR_FILE
        path.write_bytes(data)
        return path

    return types.SimpleNamespace(master=master, vid_to_str=zm.IoddBaseDriver._vidToStr, package=package, user=user,
                                 write=write, xml=_vendor_xml,
                                 user_copy=user / VENDOR_FILE, file_name=VENDOR_FILE, doc_ns=VENDOR_DOC_NS,
                                 table_ns=VENDOR_TABLE_NS)


@pytest.fixture
def table_server(vendor_env, monkeypatch):
    """A loopback HTTP server handing out `status` and `body` for every GET,
    recording the paths asked for; `_vendorUrl` points at it."""
    state = types.SimpleNamespace(status=200, body=b"", requests=[])

    class Handler(http.server.BaseHTTPRequestHandler):
        # Keep-alive, so a download that left its connection open would
        # leave a socket behind.
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            state.requests.append(self.path)
            try:
                self.send_response(state.status)
                self.send_header("Content-Length", str(len(state.body)))
                self.end_headers()
                self.wfile.write(state.body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client stopped reading an oversized body

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), name="vendor-table-server")
    thread.start()
    monkeypatch.setattr(vendor_env.master, "_vendorUrl",
                        "http://127.0.0.1:%d/share/Downloads/%s" % (server.server_address[1], VENDOR_FILE))
    try:
        yield state
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and 127.0.0.2, as (certificate
    path, key path); the test is skipped without an `openssl` command."""
    from peers.tls_web import make_certificate

    made = make_certificate(tmp_path_factory.mktemp("tls"), ("127.0.0.1", "127.0.0.2"))
    if made is None:
        pytest.skip("no openssl command to make a certificate with")
    return made


# The time-out of the download pool in the HTTPS tests: far more than an
# answer of a peer on loopback takes, however late a loaded machine runs the
# peer's thread or the driver's. A row that cuts a download off sets a short
# one (`setTimeout`) for as long as it needs it.
DOWNLOAD_TIMEOUT = 10.0


@pytest.fixture
def tls_table(zm, vendor_env, certificate, monkeypatch):
    """HTTPS web peers on 127.0.0.1 and 127.0.0.2 and a plain HTTP one on
    127.0.0.1, with `_vendorUrl` on the first, and the shared pool replaced by
    one that trusts the test's certificate (verification stays on) and has a
    time-out of DOWNLOAD_TIMEOUT. Yields a namespace: `tls`, `other` (HTTPS on
    127.0.0.2), `plain`, `path` (the table's path), `pool`, `timeout` and
    `setTimeout(seconds)`, which gives the pool another time-out: the
    budget of the downloads that follow."""
    import urllib3

    from peers.tls_web import WebPeer

    peers = []
    try:
        for host, cert in (("127.0.0.1", certificate), ("127.0.0.2", certificate), ("127.0.0.1", None)):
            peers.append(WebPeer(host, cert))
        tls, other, plain = peers
        path = "/share/Downloads/" + VENDOR_FILE
        pool = urllib3.PoolManager(ca_certs=certificate[0], timeout=DOWNLOAD_TIMEOUT)
        monkeypatch.setattr(zm.Kolbrand, "_http", pool)
        monkeypatch.setattr(vendor_env.master, "_vendorUrl", tls.url(path))

        def setTimeout(seconds):
            # Where the manager keeps the time-out it was made with, for
            # the pools it makes, and where the driver reads it.
            pool.connection_pool_kw["timeout"] = seconds

        yield types.SimpleNamespace(tls=tls, other=other, plain=plain, path=path, pool=pool, timeout=DOWNLOAD_TIMEOUT,
                                    setTimeout=setTimeout)
        pool.clear()
    finally:
        for peer in peers:
            peer.close()


# --- process-data streaming ------------------------------------------------------
# The test family with a streaming service: hardware streaming from a buffer
# the test fills, timed reading from a sample source the test chooses. What
# the family is asked to do goes into the journal.

class NoSample(Exception):
    """A timed read that finds no sample to give."""


class CountingSource:
    """Timed samples 01, 02, 03, ... (one byte each). With `first` set, only
    that many samples are given until a stop has set the keep limit, so a
    stop always meets the stream with at most `first` rows."""

    def __init__(self, first=None):
        self.first = first
        self.given = 0

    def __call__(self, master):
        if self.first is not None and not master._pdMaxNum and self.given >= self.first:
            raise NoSample("no sample yet")
        self.given += 1
        return bytes([self.given % 256])


def never_a_sample(master):
    raise NoSample("no sample")


@pytest.fixture
def sources():
    """Sample sources of timed reading: `sources.counting(first=None)`,
    `sources.never`, and `sources.NoSample`, the error a read without sample
    raises."""
    return types.SimpleNamespace(counting=CountingSource, never=never_a_sample, NoSample=NoSample)


def make_stream_family(zm, family, journal):
    class StreamMaster(family.cls):
        # (scale, minDt, maxDt, minDtTimedMs): hardware 10 ms to 2550 ms,
        # timed reading from 0.5 ms.
        spec = (1, 10, 2550, 0.5)
        # (code, dt) or an exception, in place of the checked start.
        startAnswer = None
        stopError = None

        def __init__(self, *args, **kwargs):
            self.buffer = collections.deque()
            self.source = CountingSource()
            super().__init__(*args, **kwargs)

        def disableEventChecking(self):
            journal.append(("disableEventChecking",))

        def enableEventChecking(self):
            journal.append(("enableEventChecking",))

        def getStreamingSpec(self):
            return self.spec

        def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
            journal.append(("startCmd", port, sampleTimeMs, timedSampling))
            if isinstance(self.startAnswer, BaseException):
                raise self.startAnswer
            if self.startAnswer is not None:
                return self.startAnswer
            scale, minDt, maxDt, minDtTimedMs = self.getStreamingSpec()
            dt, used, timed = self._checkStreamSetup(sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling)
            return (-1 if timed else 0, dt * used)

        def streamProcessDataStopCmd(self):
            journal.append(("stopCmd",))
            if self.stopError is not None:
                raise self.stopError
            self.buffer.append(None)  # the master's answer to the stop: the end of the stream

        def _hasData(self):
            return (len(self.buffer) > 0, "stream data")

        def parseStreamProcessDataCmd(self, data, finish):
            assert data == "stream data"
            if not self.buffer:
                return None
            item = self.buffer.popleft()
            if isinstance(item, BaseException):
                raise item
            return item

        def readProcessData(self, ports, stat, noLock=False):
            assert noLock is True and stat == ("device", ports, None)
            return self.source(self)

    return StreamMaster


@pytest.fixture
def stream_lines():
    return []


@pytest.fixture
def stream_front(zm, stream_lines, monkeypatch):
    """The registered front object, its logger journalling lines at level 3
    (info); raise `_logger._logLevel` for periodic lines and tracebacks."""
    from tarvix.standin import Velumet

    obj = Velumet()
    obj._logger = JournalLogger.make(zm, stream_lines, 3)
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture
def stream_master(zm, family, journal, stream_front, recording_statistics):
    """Make streaming masters of the test family: `stream_master(address="st-1")`.
    A stream a test leaves running is cancelled and its file closed."""
    cls = make_stream_family(zm, family, journal)
    made = []

    def make(address="st-1", numPorts=4):
        master = family(address, None, True, numPorts, cls=cls)
        made.append(master)
        return master

    make.cls = cls
    yield make
    for master in made:
        timer = master.__dict__.get("_pdTimer")
        if timer is not None:
            timer.cancel()
            timer.join(5)
        if master.__dict__.get("_pdFile") is not None:
            master._pdFile.close()


class FakeClock:
    """The `time` module as the driver module sees it, with a clock that only
    `sleep` moves: waits that count time pass at once. `at(when, action)` runs
    an action the first time the clock reaches `when` seconds."""

    def __init__(self):
        self.now = 0.0
        self.sleeps = []
        self.actions = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        for entry in list(self.actions):
            if self.now >= entry[0]:
                self.actions.remove(entry)
                entry[1]()
        _real_time.sleep(0)

    def at(self, when, action):
        self.actions.append((when, action))

    def __getattr__(self, name):
        return getattr(_real_time, name)



@pytest.fixture
def fake_clock(zm, monkeypatch):
    clock = FakeClock()
    monkeypatch.setattr(zm, "time", clock)
    return clock


@pytest.fixture
def fixed_now(zm, monkeypatch):
    """`datetime.datetime.now()` of the driver module answers the times of
    `fixed_now.times` in turn (then keeps the last one)."""
    import datetime as real

    state = types.SimpleNamespace(times=[real.datetime(2024, 5, 17, 9, 41, 5, 250000)], calls=0)

    class Clock(real.datetime):
        @classmethod
        def now(cls, tz=None):
            index = min(state.calls, len(state.times) - 1)
            state.calls += 1
            return state.times[index]

    monkeypatch.setattr(zm, "datetime", types.SimpleNamespace(datetime=Clock, timedelta=real.timedelta))
    return state


# ---------------------------------------------------------------------------
# Turns of the master locks: which threads wait for their turn.

@pytest.fixture
def turn_watch(zm, monkeypatch):
    watch = TurnWatch()
    monkeypatch.setattr(zm, "threading", watch.module)
    return watch
