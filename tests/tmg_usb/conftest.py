"""Fixtures of the TMG USB tests: a registry, statistics and a front object of
their own per test, a serial-port listing that names pseudo-terminals, the
TMG master model behind a pseudo-terminal, the TMG USB base driver, and a
master driver whose serial handle is a scripted fake."""
import collections
import queue
import threading
import time
import types

import pytest

from tarvix.base import Kolbrand
from tarvix.standin import Velumet

from peers.pty_front import PtyFront
from tmg_usb_doubles import usb_model, usb_port, zm


@pytest.fixture(autouse=True)
def every_test_keeps_the_vendor_table(vendor_table_kept):
    """Every TMG USB master a test connects names itself."""


@pytest.fixture
def front(monkeypatch):
    obj = Velumet()
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", obj)
    return obj


@pytest.fixture
def short_pauses(monkeypatch):
    """The driver's own pauses (0.25 s after a port configuration, 1 s before a
    data-storage download, the activation's waits) cut to at most 10 ms; the
    peer's clock is untouched."""
    real = time

    def sleep(seconds):
        real.sleep(min(seconds, 0.01))

    fake = types.SimpleNamespace(**{name: getattr(real, name) for name in dir(real) if not name.startswith("__")})
    fake.sleep = sleep
    monkeypatch.setattr(zm, "time", fake)


@pytest.fixture
def peers(listed):
    """`peers(model=None, serial_number=..., pid=0x0201)` -> a pty front serving
    the model, listed as a TMG USB port. Every front is closed at the end."""
    made = []

    def start(model=None, serial_number="TMG0001", pid=0x0201):
        peer = PtyFront(model if model is not None else usb_model())
        made.append(peer)
        listed.append(usb_port(peer.device, serial_number, pid))
        return peer

    yield start
    for peer in made:
        peer.close()


@pytest.fixture
def base(registry, statistics, front, short_pauses):
    """The TMG USB base driver; at the end every master is disconnected, every
    port closed and the base driver closed."""
    drv = zm.TmgUsbSerialBaseDriver()
    yield drv
    for address in list(registry.getActiveMasterAddresses()):
        master = registry.getActiveMasterDriver(address)
        try:
            if master.connected():
                master.disconnect(force=True)
        except Exception:  # noqa: BLE001 - an unplugged master; the port goes below
            pass
    for master in registry.getMasterDrivers():
        if getattr(master, "_pdTimer", None) is not None:
            master._pdTimer.cancel()
        if getattr(master, "_eventTimer", None) is not None:
            master._eventTimer.cancel()
        if getattr(master, "handle", None) is not None:
            master.handle.close()
    drv.close()


# --- a master on a scripted line ----------------------------------------------------------------


class FakeHandle:
    """A serial port that hands out scripted chunks: `read(n)` records n and
    returns the next chunk (b"" once they are used up, as a time-out would);
    `in_waiting` is the length of the next chunk unless set; `write` records
    and makes the next of `answers` arrive."""

    def __init__(self, *chunks):
        self.chunks = collections.deque(chunks)
        self.reads = []
        self.written = []
        self.waiting = None
        self.writeError = None
        self.answers = collections.deque()  # chunks that arrive after the next write

    @property
    def in_waiting(self):
        if self.waiting is not None:
            return self.waiting
        return len(self.chunks[0]) if self.chunks else 0

    def read(self, count):
        self.reads.append(count)
        if count <= 0 or not self.chunks:
            return b""
        return self.chunks.popleft()

    def write(self, data):
        if self.writeError is not None:
            raise self.writeError
        self.written.append(bytes(data))
        if self.answers:
            self.chunks.append(self.answers.popleft())
        return len(data)

    def isOpen(self):
        return True

    def close(self):
        pass


class Journal:
    """A statistic that keeps its samples."""

    def __init__(self):
        self.samples = []

    def add(self, value):
        self.samples.append(value)


def scripted_master(handle, retries=3, timeout=0.05):
    """A TMG USB master driver, not built by its constructor, whose line is
    `handle`: the state the framing and the request path use, and events
    filed by the real decoder."""
    master = zm.TmgUsbSerialMasterDriver.__new__(zm.TmgUsbSerialMasterDriver)
    zm.TmgCommDriver.__init__(master)
    master.__dict__.update(
        handle=handle, nextdata=b"", address="/dev/ttyFAKE0", _recvRetries=retries, _timeout=timeout,
        _lastEventCheckTime=0.0, _hasConnErr=False, _pdStreamBuffer=queue.Queue(), _pdTimer=None, _pdPort=1,
        _threadLock=threading.Lock(), _eventCheckDisabled=0, minEventcheckTime=1.0, numPorts=4,
        eventOrder=collections.deque(), _lineUnsettled=False, _outstandingReplies=[])
    master._getStat = lambda port: None
    return master


@pytest.fixture
def fake_line():
    """`fake_line(*chunks, retries=3)` -> (master, handle)."""
    def make(*chunks, retries=3, timeout=0.05):
        handle = FakeHandle(*chunks)
        return scripted_master(handle, retries, timeout), handle
    return make


@pytest.fixture
def stat():
    return types.SimpleNamespace(receiveDuration=Journal(), receiveRepeats=Journal(), sendReceiveDuration=Journal())
