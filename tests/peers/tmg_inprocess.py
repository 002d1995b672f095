"""The in-process front of the TMG master model.

`make_inprocess_classes(zm)` returns two test subclasses of `TmgMasterDriver`
(mixed with `TmgCommDriver`, as the USB master is) whose transport operations
talk to a `TmgMasterModel` in the same process: `_sendTMGdata` hands the
request to the model and keeps what it sends back, `_recvTMG` hands out the
next telegram for this master and files event telegrams on the way, as the
real transports do. `_processTMG` is the product's own request/reply path
(the TMG USB master's, which runs over `_sendTMG`/`_sendTMGnoLock`), so the
reply check and its error classification under test are the shipped ones.

- `InProcessTmgIp`: driver name "TMG-IP"; every reply check in the port form.
- `InProcessTmgUsb`: driver name "TMG-USB"; the port form only when asked.

Nothing arriving at all raises `socket.timeout` (the TMG-IP transport's
exception); set `timeoutError` on the object to model another transport.
"""

import queue
import socket
from collections import deque


def make_inprocess_classes(zm):
    usb = zm.TmgUsbSerialMasterDriver

    class InProcessBaseDriver:
        """What the master's statistics ask of its base driver: its name."""

        def __init__(self, name):
            self.name = name

        def driverName(self):
            return self.name

    class InProcessTmgMaster(zm.TmgMasterDriver, zm.TmgCommDriver):
        portForm = False

        def __init__(self, model, baseDrv=None, address="tmg-inproc", options=None, connect=False, numPorts=0):
            if baseDrv is None:
                baseDrv = InProcessBaseDriver(self.driverName())
            zm.TmgCommDriver.__init__(self)
            self.eventOrder = deque()
            self.model = model
            self.sent = []           # every request as bytes, in order
            self.waits = []          # the pause each send asked for
            self.stats = []          # the statistics object of each exchange
            self.timeoutError = socket.timeout
            self._inbox = deque()
            self._streamBuffer = queue.Queue()
            zm.TmgMasterDriver.__init__(self, baseDrv, address, options, connect, numPorts)

        # --- the transport contract --------------------------------------------

        _processTMG = usb._processTMG

        def _processTMGmsg(self, ret, confCode, retPort=None):
            return zm.TmgIpBaseDriver._processTMGmsg(ret, confCode, True if self.portForm else bool(retPort))

        def _sendTMGdata(self, data, wait=0):
            if isinstance(data, str):
                data = bytes.fromhex(data)
            self.sent.append(bytes(data))
            self.waits.append(wait)
            self._inbox.extend(self.model.handle(data))

        def _recvTMG(self, stat, readStream=False):
            while self._inbox:
                telegram = self._inbox.popleft()
                kind = telegram[2:4] if len(telegram) >= 4 else b""
                if kind == b"\x02\x04":
                    self._processEvent(telegram)
                    continue
                if kind == b"\x02\x20" and not readStream:
                    self._streamBuffer.put(telegram)
                    continue
                return telegram
            raise self.timeoutError("timed out")

        # --- what _processTMG runs on ------------------------------------------

        def _sendTMG(self, bytesdata, stat, wait=0.0001):
            with self._commThreadLock:
                return self._sendTMGnoLock(bytesdata, stat, wait)

        def _sendTMGnoLock(self, bytesdata, stat, wait=0):
            self.stats.append(stat)
            self._sendTMGdata(bytesdata, wait)
            return self._recvTMG(stat)

        def clearStreamBuffer(self):
            self._streamBuffer = queue.Queue()

        def getStreamBuffer(self):
            return self._streamBuffer

    class InProcessTmgIp(InProcessTmgMaster):
        portForm = True

        @staticmethod
        def driverName():
            return "TMG-IP"

    class InProcessTmgUsb(InProcessTmgMaster):
        @staticmethod
        def driverName():
            return "TMG-USB"

    return InProcessTmgIp, InProcessTmgUsb
