"""Doubles of the TMG USB tests: the driver module, fast line options, the
port listing entry of a TMG USB master, the TMG master model as these
tests set it up, and serial ports that keep the host's own clock (a host
thread that runs late, telegrams that reach the line as the host uses it)."""
import threading
import time
import types

from peers.tmg_master import TmgDevice, TmgMasterModel

import tarvix.base._Zentrope as zm  # noqa: F401

TMG_VID = 0x2843
FAST = {"timeout": 0.2, "receiveRetries": 2}


def usb_port(device, serial_number="TMG0001", pid=0x0201, vid=TMG_VID):
    return types.SimpleNamespace(device=device, name=device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer="TMG TE", description="IO-Link USB Master",
                                 product="IO-Link Master")


def usb_model(**kwargs):
    """A 4-port TMG USB master (firmware 3.0.1) with devices on ports 0 and 1."""
    options = dict(vendorId=0x0001, deviceId=0x020304, firmware=b"301", stack=b"112")
    options.update(kwargs)
    model = TmgMasterModel(**options)
    model.usbStream = True
    model.confirmEveryChunk = False
    model.chunkSize = 16
    model.maxChunk = 16
    # Direct Parameter page 1: vendor 0x0607, device 0x020304, 2 bytes in, 1 out.
    page1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    model.plug(0, TmgDevice(params={(0, 0): page1, (0x40, 0): b"\x01\x02\x03"}))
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
