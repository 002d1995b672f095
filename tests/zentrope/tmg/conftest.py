"""Fixtures of the TMG protocol tests: the TMG master model and its
in-process front (tests/peers/), a front object whose logger journals every
line, and a fresh registry and statistics store."""

import time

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


# --- streaming and data storage ------------------------------------------------------
#
# The transports' halves of streaming and of the data storage transfer, as
# their contracts give them, so the protocol's own members run over the
# master model whatever transport a test names.

class DataStorageTransport:
    """What a transport adds to the data storage transfer: the lock, event
    checking paused around the transfer, and the chunk sender (every chunk
    confirmed, or on USB only the last one). `transfers` journals
    (operation, event-check pause counter during the transfer)."""

    isV3 = False
    confirmEveryChunk = True
    _eventCheckDisabled = 0

    def disableEventChecking(self):
        self._eventCheckDisabled += 1

    def enableEventChecking(self):
        self._eventCheckDisabled -= 1

    def getDataStorage(self, port, iodd=None):
        with self._commThreadLock:
            self.disableEventChecking()
            try:
                numChunks, chunks = self._readDataStorage(port, iodd)
            finally:
                self.enableEventChecking()
        return self._processDataStorageData(numChunks, chunks, self.isV3)

    def setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None):
        data = self._genDataStorageData(vid, did, chksum, indexList, dsdata, ds0, self.isV3)
        with self._commThreadLock:
            self.disableEventChecking()
            try:
                self._writeDataStorage(port, data, iodd)
            finally:
                self.enableEventChecking()

    def _setDataStorageChunk(self, port, cnt, data, stat, iodd=None):
        telegram = self._genDataStorageChunk(port, cnt, data)
        if self.confirmEveryChunk or cnt & 0x80:
            return self._processTMG(telegram, stat, iodd=iodd, retPort=True, noLock=True)[0]
        self._sendTMGdata(telegram)
        return None


class StreamTransport:
    """What a transport adds to streaming: `_hasData` looks at the link
    (telegrams the model has sent by now, see `ClockedStreamModel`) and the
    stream buffer, and the stop command goes out without awaiting its
    confirmation, which arrives among the stream telegrams."""

    def _hasData(self):
        due = getattr(self.model, "sendDue", None)
        if due is not None:
            self._inbox.extend(due())
        return (bool(self._inbox) or not self.getStreamBuffer().empty(), None)

    def _checkRefreshConnection(self):
        """The in-process link needs no refresh."""

    def streamProcessDataStopCmd(self):
        code = "1e" if isinstance(self, self.tmgIpClass) else "1f"
        self._sendTMGdata("050002%s%02X" % (code, self._pdPort))


class ClockedStreamModel:
    """Wraps a `TmgMasterModel` so that, once it streams, it sends one stream
    telegram per sample time (`unitMs` per dt unit) of the monotonic clock:
    `sendDue()` hands out what has been sent since the last call, together
    with anything else unsolicited. `streamed` counts the stream telegrams."""

    def __init__(self, model, unitMs):
        self._model = model
        self.unitMs = unitMs
        self.streamed = 0
        self._started = None

    def __getattr__(self, name):
        return getattr(self._model, name)

    def __setattr__(self, name, value):
        if name in ("_model", "unitMs", "streamed", "_started"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._model, name, value)

    def handle(self, request):
        out = self._model.handle(request)
        if self._model._streamPort is not None and self._started is None:
            self._started = time.monotonic()
        return out

    def sendDue(self):
        if self._model._streamPort is not None and self._started is not None:
            period = self._model._streamDt * self.unitMs / 1000.0
            due = int((time.monotonic() - self._started) / period) - self.streamed
            if due > 0:
                self._model.streamSamples(due)
                self.streamed += due
        return self._model.drain()


@pytest.fixture(scope="session")
def ds_classes(zm, inprocess_classes):
    """(TMG-IP master, TMG USB master) over the model, with the transports'
    data storage and streaming halves. The TMG-IP one is a
    `TmgIpMasterDriver`, as the protocol tells the two apart by class."""
    ip_cls, usb_cls = inprocess_classes

    class IpMaster(DataStorageTransport, StreamTransport, ip_cls, zm.TmgIpMasterDriver):
        __repr__ = object.__repr__
        confirmEveryChunk = True

    class UsbMaster(DataStorageTransport, StreamTransport, usb_cls):
        confirmEveryChunk = False

    for cls in (IpMaster, UsbMaster):
        cls.tmgIpClass = zm.TmgIpMasterDriver
    return IpMaster, UsbMaster


@pytest.fixture
def ds_master(ds_classes, model, front, registry, global_stat):
    """`ds_master(usb=False, m=None)`: a 4-port master of either flavour over
    the model (the `model` fixture by default), its statistics objects
    ("port stat", port) and its chunk-sender calls journalled in `chunkCalls`."""
    ip_cls, usb_cls = ds_classes

    def make(usb=False, m=None):
        m = m if m is not None else model
        m.confirmEveryChunk = not usb
        m.usbStream = usb
        drv = (usb_cls if usb else ip_cls)(m, numPorts=4)
        drv._getStat = lambda port: ("port stat", port)
        drv.chunkCalls = []
        send = drv._setDataStorageChunk

        def journalled(port, cnt, data, stat, iodd=None):
            drv.chunkCalls.append((port, cnt, bytes(data), stat, iodd))
            return send(port, cnt, data, stat, iodd)

        drv._setDataStorageChunk = journalled
        return drv

    return make


@pytest.fixture
def answer(model):
    """Make the model answer every request with exactly these telegrams."""
    def script(*telegrams):
        model.handle = lambda request: (model.requests.append(bytes(request)), list(telegrams))[1]
    return script


@pytest.fixture
def sleeps(zm, monkeypatch):
    """`time.sleep` patched: the pauses asked for, in order."""
    asked = []
    monkeypatch.setattr(zm.time, "sleep", asked.append)
    return asked


@pytest.fixture
def clocked_model(model):
    """`clocked_model(unitMs)`: the model, streaming one telegram per sample
    time of the real clock once a stream is started."""
    return lambda unitMs: ClockedStreamModel(model, unitMs)
