"""Doubles of the ifm USB tests: the usual and the short line options (the
short ones set on a master once it is connected), the port listing entry
of an ifm USB master, the front object these tests set, and ports in front
of the master's real one (answered before the driver reads; read by a
thread the host runs late)."""
import types

import serial

from peers.pty_front import PortDouble

IFM_VID, IFM_PID = 0x2630, 0x1060
# The driver's own time-outs (its defaults), which every connect here is
# made with.
USUAL = {"timeout": 1.5, "receiveRetries": 3}
# Short time-outs: a silent master costs retries x timeout. An answered
# request needs the peer's thread run within that wait.
FAST = {"timeout": 0.2, "receiveRetries": 2}


def set_time_outs(master, options):
    """`master`, connected, given the time-outs of `options` from now on: the
    wait of its requests, and its port's read and write time-outs, as a
    connect with them would have opened it."""
    master.refreshOptions(options)
    with master._threadLock:
        master.handle.timeout = master.handle.write_timeout = options["timeout"]
    return master


def fast_after_connect(master):
    """`master`, connected with the driver's usual time-outs, given FAST's
    from now on. A connect asks a dozen requests in a row (the
    identification, the ports' modes), each of which the fast wait would
    fail whenever the host ran the peer's thread that much late."""
    return set_time_outs(master, FAST)


def usb_port(device, vid=IFM_VID, pid=IFM_PID, serial_number="000174", name=None):
    """One entry of pyserial's port listing."""
    return types.SimpleNamespace(device=device, name=name or device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer="ifm electronic",
                                 description="IO-Link master", product="USB IO-Link master")


class Front:
    """The front object: a real logger at the dump level, and the variable
    description of the identification indexes."""

    def __init__(self, K):
        self._logger = K.Logger(11, "ifm-usb")

    def _getIndexVar(self, index):
        return {"name": "Index%d" % index} if 16 <= index <= 24 else None


# --- requests a user makes, and what each should give -------------------------------------------------
#
# One request of a table row: ("param", port, index) reads a parameter,
# ("pdin", port) the process data in, ("write", port, index, value) writes a
# parameter, ("info", node) reads one identification item. Ports count from 0.

TIMED_OUT = "timed out"


def pdin_value(port):
    """The process data in of port `port` (from 0) of the `valued` master."""
    return bytes([port, 0xA0 + port])


def run(master, op):
    """Make the request; its result, or TIMED_OUT."""
    kind, *args = op
    try:
        if kind == "param":
            return master.read(args[0], args[1])
        if kind == "pdin":
            return master.readProcessData(args[0], None)
        if kind == "write":
            return master.write(args[0], args[1], 0, args[2], None)
        if kind == "info":
            return master._getTlgValue("deviceinfo/%s/getdata" % args[0], None)
    except serial.SerialTimeoutException:
        return TIMED_OUT
    raise ValueError(op)


def expected(model, op):
    """What the request gives when it gets its own reply."""
    kind, *args = op
    if kind == "param":
        return model.ports[args[0]].device.params[(args[1], 0)]
    if kind == "pdin":
        return model.ports[args[0]].device.pdin
    if kind == "write":
        return 0
    return model.info[args[0]]


class ReturnsLate(PortDouble):
    """The master's port on a host that runs the driver's thread late: the
    `nth` read after the next write comes back `by` seconds late on the
    driver's clock (`clock`, a SteppedClock in the place of the driver
    module's `time`), with at most `keep` of the bytes it was asked for (all
    it was asked for when None); then the port is as ever. Everything else,
    the read time-out included, is the port's own."""

    def __init__(self, port, clock, nth, by=1.0, keep=None):
        super().__init__(port)
        self.clock = clock
        self.nth = nth
        self.by = by
        self.keep = keep
        self.reads = None

    def write(self, data):
        if self.reads is None:
            self.reads = 0
        return self.port.write(data)

    def read(self, count):
        if self.reads is None or self.reads >= self.nth:
            return self.port.read(count)
        self.reads += 1
        if self.reads < self.nth:
            return self.port.read(count)
        data = self.port.read(count if self.keep is None else min(count, self.keep))
        self.clock.monotonic_step += self.by
        return data


class StallsMidFrame(PortDouble):
    """The master's port on a line that stops taking bytes in the middle of
    the next write: the first `taken` bytes of its frame wait in the port's
    output queue, not yet with the master, and the write fails with the
    write time-out, as pyserial's does. The queue goes out, ahead of the
    next frame, once the line takes bytes again (at the next write), unless
    `reset_output_buffer` dropped it first. Everything else is the port's
    own."""

    def __init__(self, port, taken=4096):
        super().__init__(port)
        self.taken = taken
        self.queued = None

    def write(self, data):
        if self.queued is None:
            self.queued = bytes(data[:self.taken])
            raise serial.SerialTimeoutException("Write timeout")
        queued, self.queued = self.queued, b""
        self.port.write(queued)
        return self.port.write(data)

    def reset_output_buffer(self):
        if self.queued is not None:
            self.queued = b""
        self.port.reset_output_buffer()
