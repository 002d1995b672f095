"""Doubles of the ifm USB tests: short line options, the port listing entry
of an ifm USB master and the front object these tests set."""
import types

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
