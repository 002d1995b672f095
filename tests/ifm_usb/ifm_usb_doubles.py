"""Doubles of the ifm USB tests: short line options, the port listing entry
of an ifm USB master and the front object these tests set."""
import types

import serial

IFM_VID, IFM_PID = 0x2630, 0x1060
# Short time-outs: a silent master costs retries x timeout.
FAST = {"timeout": 0.2, "receiveRetries": 2}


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
