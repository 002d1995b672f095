"""Doubles of the TMG USB tests: the driver module, the usual and the fast
line time-outs and how a master is given the fast ones after its connect, the
port listing entry of a TMG USB master, the TMG master model as these
tests set it up, and serial ports that keep the host's own clock (a host
thread that runs late, telegrams that reach the line as the host uses it)."""
import threading
import time
import types

import serial

from peers.tmg_master import TmgDevice, TmgMasterModel

import tarvix.base._Zentrope as zm  # noqa: F401

TMG_VID = 0x2843
# The driver's own time-outs (its defaults), which every connect here is
# made with; the short ones of the rows are set after it.
USUAL = {"timeout": 1.5, "receiveRetries": 3}
# A request's wait in the rows, 0.4 s, so that the many requests the rows
# make time out, by design, at a tenth of the usual cost; a row's answered
# request needs the peer's thread run within it.
FAST = {"timeout": 0.2, "receiveRetries": 2}
# For a connect that is to find its master silent: the usual time-outs, the
# port's write time-out among them, the wait ended by one empty read.
UNANSWERED = dict(USUAL, receiveRetries=1)


def set_time_outs(master, options=FAST):
    """The time-outs of `options` on `master` from now on: the wait of its
    requests (its options) and, while its port is open, the port's read
    time-out, which a connect would have opened it with.

    The port's write time-out stays the one it was opened with, the usual
    1.5 s: only a master that takes no bytes for that long fails a write
    (a thread that runs late does not: the driver judges the write by what
    the line took)."""
    master.refreshOptions(options)
    # Under the master's lock, as the driver changes it: a read of the
    # event timer's puts back the time-out it found.
    with master._threadLock:
        if master.handle is not None:
            try:
                master.handle.timeout = options["timeout"]
            except serial.SerialException:
                pass  # the master unplugged: its port cannot be configured, nor read
    return master


def fast_after(master, step, *args, **kwargs):
    """`step(*args, **kwargs)`, a connect or reconnect of `master`, made with
    the usual time-outs; the fast ones are set after it, however it ended.
    A connect asks a score of requests in a row, each of which the fast wait
    would fail whenever the host ran the peer's thread that much late."""
    set_time_outs(master, USUAL)
    try:
        return step(*args, **kwargs)
    finally:
        set_time_outs(master)


def made_master(base, device, options=None, connect=True, after=FAST):
    """A TMG USB master driver on `device`, made with `options` (no
    time-outs) and connected (or, `connect` false, checked and disconnected)
    with the usual time-outs; those of `after` are set after."""
    return set_time_outs(zm.TmgUsbSerialMasterDriver(base, device, dict(options or {}), connect=connect), after)


def usb_port(device, serial_number="TMG0001", pid=0x0201, vid=TMG_VID):
    return types.SimpleNamespace(device=device, name=device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer="TMG TE", description="IO-Link USB Master",
                                 product="IO-Link Master")


# Direct Parameter page 1: vendor 0x0607, device 0x020304, 2 bytes in, 1 out.
PAGE1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])


def usb_model(**kwargs):
    """A 4-port TMG USB master (firmware 3.0.1) with devices on ports 0 and 1."""
    options = dict(vendorId=0x0001, deviceId=0x020304, firmware=b"301", stack=b"112")
    options.update(kwargs)
    model = TmgMasterModel(**options)
    model.usbStream = True
    model.confirmEveryChunk = False
    model.chunkSize = 16
    model.maxChunk = 16
    model.plug(0, TmgDevice(params={(0, 0): PAGE1, (0x40, 0): b"\x01\x02\x03"}))
    model.plug(1, TmgDevice(vendorId=0x0102, deviceId=0x030405))
    return model


# --- the host's own clock ----------------------------------------------------------------------------
#
# A host thread that runs late, and telegrams paced by the host's use of its
# line rather than by a peer thread's clock: each double wraps the master's
# serial port, measures from the driver's next write, and leaves every other
# use (the read time-out the driver sets included) to the port.

def _awayUntil(moment):
    """The calling thread is away until `moment` (on the monotonic clock): the
    lateness the double stands for, not a wait for anything."""
    threading.Event().wait(max(0.0, moment - time.monotonic()))


class _Wrapped:
    def __init__(self, port):
        vars(self)["_port"] = port
        vars(self)["_written"] = None  # when the driver's next write returned

    def __getattr__(self, name):
        return getattr(self._port, name)

    def __setattr__(self, name, value):
        setattr(self._port, name, value)

    def write(self, data):
        written = self._port.write(data)
        if self._written is None:
            vars(self)["_written"] = time.monotonic()
        return written


class LateThread(_Wrapped):
    """The port of a host thread that runs late: the first read after the
    driver's next write returns only `late` seconds after the end of the
    request's wait (`wait` seconds from that write), with what the line
    holds by then. `meanwhile` (bytes) goes out on the line half way
    through that lateness: after the wait, while the thread is away. The
    first look at the line after the write (`in_waiting`) finds at most
    `seen` bytes, when given: the rest came just after it."""

    def __init__(self, port, wait, late, peer=None, meanwhile=b"", seen=None):
        super().__init__(port)
        vars(self).update(_wait=wait, _late=late, _peer=peer, _meanwhile=meanwhile, _seen=seen, _read=False,
                          _looked=False)

    @property
    def in_waiting(self):
        waiting = self._port.in_waiting
        if self._written is not None and not self._looked:
            vars(self)["_looked"] = True
            if self._seen is not None:
                waiting = min(waiting, self._seen)
        return waiting

    def read(self, count):
        if self._written is not None and not self._read:
            vars(self)["_read"] = True
            end = self._written + self._wait
            _awayUntil(end + self._late / 2)
            if self._meanwhile:
                self._peer.send(self._meanwhile)
            _awayUntil(end + self._late)
        return self._port.read(count)


class PacedByTheHost(_Wrapped):
    """The port, on whose line the test's `pieces` [(at, bytes)] arrive on
    the host's clock: each goes out `at` seconds after the driver's next
    write, at the host's first use of the line from that moment on (a look
    at `in_waiting`, a read); a read whose time-out reaches the moment waits
    for it there, sends the piece and reads. However late any thread runs, a
    piece is on the line the first time the host could see it after its
    moment, and never before."""

    def __init__(self, port, peer, pieces):
        super().__init__(port)
        vars(self).update(_peer=peer, _pieces=list(pieces))

    def _sendDue(self):
        while self._pieces and time.monotonic() >= self._written + self._pieces[0][0]:
            self._peer.send(self._pieces.pop(0)[1])

    @property
    def in_waiting(self):
        if self._written is not None:
            self._sendDue()
        return self._port.in_waiting

    def read(self, count):
        if self._written is not None and self._pieces:
            moment = self._written + self._pieces[0][0]
            timeout = self._port.timeout
            if timeout is None or time.monotonic() + timeout >= moment:
                _awayUntil(moment)
            self._sendDue()
        return self._port.read(count)


class KeepsSending(_Wrapped):
    """The port of a master that, from the driver's next write on, keeps
    sending `reply` (another request's): whenever the host finds its line
    empty (a look at `in_waiting`), one more has just come. However fast
    the host reads, the line never falls quiet, until `stop()`."""

    def __init__(self, port, peer, reply):
        super().__init__(port)
        vars(self).update(_peer=peer, _reply=reply, _sending=True)

    @property
    def in_waiting(self):
        waiting = self._port.in_waiting
        if waiting == 0 and self._written is not None and self._sending:
            self._peer.send(self._reply)
            waiting = self._port.in_waiting
        return waiting

    def stop(self):
        vars(self)["_sending"] = False
