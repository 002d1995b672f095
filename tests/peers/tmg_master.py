"""A TMG master in plain Python, for tests.

`TmgMasterModel` answers TMG request telegrams the way a TMG master does on
either transport: `handle(request) -> [telegram, ...]` returns what the master
sends back, unsolicited event and stream telegrams first. It has ports with
devices (an ISDU store per device), the port configuration block, process data
in and out, events the test injects, a data-storage buffer per port and
streaming. Fault knobs make the next reply silent, late, garbage, truncated or
an error reply of either kind.

The transports' fronts (in-process, pseudo-terminal, UDP) sit on top of it;
the model itself knows nothing about how the bytes travel. Test code only.
"""

import struct
from collections import deque

FRAME = 0x02

# Command codes.
PORT_COMMAND = 0x01
ISDU_READ = 0x02
ISDU_WRITE = 0x03
EVENT = 0x04
PD_READ = 0x0A
PD_WRITE = 0x0B
PD_TRANSFER = 0x0C
PD_READ_OUT = 0x0D
MODE_QUERY = 0x0E
CONFIG_WRITE = 0x0F
CONFIG_READ = 0x10
DS_COMMAND = 0x15
DS_READ = 0x16
DS_CHUNK = 0x17
DS_DOWNLOAD = 0x18
STREAM_START = 0x1E
STREAM_STOP_USB = 0x1F
STREAM = 0x20
MASTER_INFO = 0x67

# Confirmation codes that differ from the request's own code.
CONFIRMATION = {ISDU_READ: 0x09, ISDU_WRITE: 0x08}

ALL_PORTS = 0xFF

# IO-Link error pairs (ErrorCode, AdditionalCode).
MISSING_PORT = (0x04, 0x00)   # what the master says for a port it does not have
NO_DEVICE = (0x80, 0x00)      # a port without a device
INDEX_NOT_AVAILABLE = (0x80, 0x11)
SUBINDEX_NOT_AVAILABLE = (0x80, 0x12)
ACCESS_DENIED = (0x80, 0x23)

# C/Q codes of the port configuration block that put a port into IO-Link
# communication.
IOLINK_CQ = (1, 10, 11, 12, 13)


def telegram(code, port, payload=b""):
    """One TMG telegram: total length (LE16), 0x02, code, port, payload."""
    payload = bytes(payload)
    return struct.pack("<H", 5 + len(payload)) + bytes([FRAME, code, port]) + payload


def event_telegram(port, code, mode=0xC0, type=0x30, source=0):
    """An event telegram of 12 bytes: mode and type bytes in place, the event
    code in the last two bytes (LE)."""
    body = bytes([0x00, mode, type, 0x00, source]) + struct.pack("<H", code)
    return telegram(EVENT, port, body)


class TmgDevice:
    """An IO-Link device on a port: identity, ISDU store and process data."""

    def __init__(self, vendorId=0x0607, deviceId=0x020304, params=None, pdIn=b"\x12\x34", pdOutLen=1,
                 cycleTime=0x1E, dsImage=None):
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.cycleTime = cycleTime
        # (index, subIdx) -> bytes; subindex 0 is the whole parameter.
        self.isdu = {
            (16, 0): b"Tarvix Devices",
            (17, 0): b"Sensors that never fail",
            (18, 0): b"TD-100",
            (24, 0): b"",
        }
        self.isdu.update(params or {})
        self.readOnly = {(16, 0), (17, 0), (18, 0)}
        # (index, subIdx) -> error pair, answered instead of the value.
        self.errors = {}
        self.pdIn = bytearray(pdIn)
        self.pdOut = bytearray(pdOutLen)
        self.dsImage = dsImage

    def readParam(self, index, subIdx):
        if (index, subIdx) in self.errors:
            return self.errors[(index, subIdx)]
        if (index, subIdx) in self.isdu:
            return bytes(self.isdu[(index, subIdx)])
        if (index, 0) in self.isdu:
            return SUBINDEX_NOT_AVAILABLE
        return INDEX_NOT_AVAILABLE

    def writeParam(self, index, subIdx, data):
        if (index, subIdx) in self.errors:
            return self.errors[(index, subIdx)]
        if (index, subIdx) in self.readOnly:
            return ACCESS_DENIED
        self.isdu[(index, subIdx)] = bytes(data)
        return None


class TmgPort:
    """One port: its configuration block, process data and data-storage buffer."""

    def __init__(self, port):
        self.port = port
        self.device = None
        self.modeCQ = 0      # C/Q code: 0 inactive
        self.detail = 0
        self.modeDIO = 0
        self.revision = 0x11
        self.dsConfig = 0
        self.inspection = 0
        self.vid = 0
        self.did = 0
        self.inBytes = 32
        self.outBytes = 32
        self.pdOut = bytearray()
        self.pdValid = True
        self.dsBuffer = None
        self.switching = False  # a plain switching signal instead of an IO-Link device

    def configBlock(self):
        block = bytearray(32)
        block[0] = self.port
        block[1] = self.detail
        block[2] = ((self.modeDIO & 0x0F) << 4) | (self.modeCQ & 0x0F)
        block[3] = self.revision
        block[4] = self.dsConfig
        block[8] = self.inspection
        block[9:11] = self.vid.to_bytes(2, "big")
        block[11:14] = self.did.to_bytes(3, "big")
        block[30] = self.inBytes
        block[31] = self.outBytes
        return bytes(block)

    def setConfigBlock(self, block):
        self.detail = block[1]
        self.modeDIO = block[2] >> 4
        self.modeCQ = block[2] & 0x0F
        self.revision = block[3]
        self.dsConfig = block[4]
        self.inspection = block[8]
        self.vid = int.from_bytes(block[9:11], "big")
        self.did = int.from_bytes(block[11:14], "big")
        self.inBytes = block[30]
        self.outBytes = block[31]

    def status(self):
        return 0x08 if self.device is not None and self.pdValid else 0x00


class Fault:
    """A one-shot fault applied to the next request whose command matches."""

    KINDS = ("silence", "late", "copy", "garbage", "truncate", "masterError", "ioLinkError")

    def __init__(self, kind, command=None, count=1, **params):
        if kind not in self.KINDS:
            raise ValueError("unknown fault %r" % kind)
        self.kind = kind
        self.command = command
        self.count = count
        self.params = params


class TmgMasterModel:
    """A TMG master with `numPorts` ports; see the module docstring.

    Knobs: `missingPortError` (the pair a port the master lacks answers with),
    `noDeviceError`, `chunkSize` (data-storage upload), `maxChunk` (download),
    `confirmEveryChunk` (TMG-IP confirms every download chunk, USB only the
    last), `usbStream` (the USB stream telegram layout). `requests` records
    every request received, as bytes.
    """

    def __init__(self, numPorts=4, vendorId=888, deviceId=0x515042, firmware=b"123", stack=b"104",
                 missingPortError=MISSING_PORT, noDeviceError=NO_DEVICE):
        self.ports = [TmgPort(p) for p in range(numPorts)]
        self.vendorId = vendorId
        self.deviceId = deviceId
        self.firmware = bytes(firmware)
        self.stack = bytes(stack)
        self.missingPortError = missingPortError
        self.noDeviceError = noDeviceError
        self.chunkSize = 200
        self.maxChunk = 64
        self.confirmEveryChunk = True
        self.usbStream = False
        self.requests = []
        self.unsolicited = deque()
        self.faults = deque()
        self._late = deque()
        self._download = {}
        self._streamPort = None
        self._streamDt = 0

    # --- what the test does --------------------------------------------------

    @property
    def numPorts(self):
        return len(self.ports)

    def plug(self, port, device=None):
        device = device if device is not None else TmgDevice()
        self.ports[port].device = device
        return device

    def unplug(self, port):
        self.ports[port].device = None

    def injectEvent(self, port, code, mode=0xC0, type=0x30, source=0):
        """An event telegram that goes out ahead of the next reply."""
        self.unsolicited.append(event_telegram(port, code, mode, type, source))

    def fault(self, kind, command=None, count=1, **params):
        """Make the next `count` requests with `command` (any when None) fail:
        "silence" (no reply), "late" (the reply comes with the next request's),
        "copy" (the reply, and a copy of it ahead of the next request's),
        "garbage" (byte 2 is not 0x02), "truncate" (`keep` bytes, default one
        less than the reply), "masterError" (`error` byte, default 7),
        "ioLinkError" (`pair`, default 0x80 0x11)."""
        self.faults.append(Fault(kind, command, count, **params))

    def masterIdentification(self):
        return (self.firmware[:3].ljust(3, b"0") + b"\x00\x00\x00" + self.vendorId.to_bytes(2, "big")
                + self.deviceId.to_bytes(3, "big") + self.stack[:3].ljust(3, b"0") + b"\x00")

    def streamSamples(self, count=1):
        """Stream telegrams of the streaming port, sent ahead of the next reply
        (or fetched with `drain()`)."""
        port = self.ports[self._streamPort]
        for _ in range(count):
            pd = bytes(port.device.pdIn) if port.device else b""
            if self.usbStream:
                body = bytes([0x00, len(pd) + 1]) + pd + bytes([port.status()])
            else:
                body = pd + bytes([port.status()])
            self.unsolicited.append(telegram(STREAM, port.port, body))

    def drain(self):
        """Everything unsolicited that is waiting, as if the master sent it now."""
        out = list(self.unsolicited)
        self.unsolicited.clear()
        return out

    # --- the wire --------------------------------------------------------------

    def handle(self, request):
        request = bytes(request)
        self.requests.append(request)
        out = self.drain()
        out.extend(self._late)
        self._late.clear()
        replies = self._dispatch(request)
        fault = self._takeFault(request)
        if fault is not None:
            replies = self._applyFault(fault, request, replies)
        # What the request itself set off (a stop confirmation among the
        # stream telegrams) follows its reply.
        return out + replies + self.drain()

    def _takeFault(self, request):
        command = request[3] if len(request) > 3 else None
        for fault in self.faults:
            if fault.command is None or fault.command == command:
                fault.count -= 1
                if fault.count <= 0:
                    self.faults.remove(fault)
                return fault
        return None

    def _applyFault(self, fault, request, replies):
        port = request[4] if len(request) > 4 else 0
        if fault.kind == "silence":
            return []
        if fault.kind == "late":
            self._late.extend(replies)
            return []
        if fault.kind == "copy":
            self._late.extend(replies)
            return replies
        if fault.kind == "garbage":
            return [fault.params.get("data", b"\x07\x00\xee\x09\x00\x01\x02")]
        if fault.kind == "truncate":
            reply = replies[0]
            return [reply[:fault.params.get("keep", len(reply) - 1)]]
        if fault.kind == "masterError":
            return [telegram(0x02, port, bytes([fault.params.get("error", 7)]))]
        ec, ac = fault.params.get("pair", INDEX_NOT_AVAILABLE)
        return [telegram(request[3], port, bytes([ec, ac]))]

    def _error(self, request, pair):
        return [telegram(request[3], request[4], bytes(pair))]

    def _portOf(self, request):
        """The port the request names, or None when the master lacks it."""
        port = request[4]
        return self.ports[port] if port < len(self.ports) else None

    def _dispatch(self, request):
        if len(request) < 5 or request[2] != FRAME:
            return []  # a real master ignores what it cannot read
        code = request[3]
        handler = self._handlers.get(code)
        if handler is None:
            return [telegram(0x02, request[4], b"\x01")]  # master error: unknown command
        return handler(self, request)

    # --- commands ----------------------------------------------------------------

    def _isduRead(self, request):
        index = request[5] | (request[6] << 8)
        subIdx = request[7]
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        if port.device is None:
            return self._error(request, self.noDeviceError)
        value = port.device.readParam(index, subIdx)
        if isinstance(value, tuple):
            return self._error(request, value)
        return [telegram(CONFIRMATION[ISDU_READ], port.port, bytes([len(value)]) + value)]

    def _isduWrite(self, request):
        index = request[5] | (request[6] << 8)
        subIdx, count = request[7], request[8]
        data = request[9:9 + count]
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        if port.device is None:
            return self._error(request, self.noDeviceError)
        refused = port.device.writeParam(index, subIdx, data)
        if refused:
            return self._error(request, refused)
        return [telegram(CONFIRMATION[ISDU_WRITE], port.port)]

    def _masterInfo(self, request):
        return [telegram(MASTER_INFO, 0, self.masterIdentification())]

    def _portCommand(self, request):
        return [telegram(PORT_COMMAND, request[4], b"\x00")]

    def _modeQuery(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        device = port.device
        if port.switching:
            code, detail, vid, did = 3, 0, 0, 0
        elif port.modeCQ in IOLINK_CQ:
            code = 1
            detail = device.cycleTime if device else 0
            vid, did = (device.vendorId, device.deviceId) if device else (0, 0)
        else:
            code, detail, vid, did = port.modeCQ, 0, 0, 0
        body = bytes([0, code, detail, 0, 0]) + vid.to_bytes(2, "big") + did.to_bytes(3, "big")
        return [telegram(MODE_QUERY, port.port, body)]

    def _configWrite(self, request):
        block = request[4:36]
        port = self._portOf(request)
        if port is None or len(block) < 32:
            return [telegram(0x02, request[4], b"\x02")]
        port.setConfigBlock(block)
        return [telegram(CONFIG_WRITE, port.port)]

    def _configRead(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        # 37 bytes: the head's port byte, then the block, which starts with
        # the port again.
        return [telegram(CONFIG_READ, port.port, port.configBlock())]

    def _pdIn(self, port):
        return bytes(port.device.pdIn) if port.device else b""

    def _pdRead(self, request):
        if request[4] == ALL_PORTS:
            body = b"".join(bytes([len(self._pdIn(p)) + 1]) + self._pdIn(p) + bytes([p.status()])
                            for p in self.ports)
            return [telegram(request[3], ALL_PORTS, body)]
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        return [telegram(request[3], port.port, self._pdIn(port) + bytes([port.status()]))]

    def _pdWrite(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        port.pdOut = bytearray(request[5:])
        if port.device:
            port.device.pdOut[:] = port.pdOut[:len(port.device.pdOut)]
        if request[3] == PD_TRANSFER:
            return self._pdRead(request)
        return [telegram(PD_WRITE, port.port, b"\x00")]

    def _pdReadOut(self, request):
        if request[4] == ALL_PORTS:
            body = b"".join(bytes([len(p.pdOut)]) + bytes(p.pdOut) for p in self.ports)
            return [telegram(PD_READ_OUT, ALL_PORTS, body)]
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        return [telegram(PD_READ_OUT, port.port, bytes(port.pdOut))]

    def _dsCommand(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        command = request[5]
        if command == 1 and port.device is not None:
            port.dsBuffer = port.device.dsImage
        elif command == 2 and port.device is not None:
            port.device.dsImage = port.dsBuffer
        elif command == 3:
            port.dsBuffer = None
        return [telegram(DS_COMMAND, port.port)]

    def _dsRead(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        image = port.dsBuffer
        if not image:
            return [telegram(DS_READ, port.port, b"\x80")]  # no image: payload below 2 bytes
        pieces = [image[i:i + self.chunkSize] for i in range(0, len(image), self.chunkSize)]
        out = []
        for cnt, piece in enumerate(pieces):
            last = 0x80 if cnt == len(pieces) - 1 else 0
            out.append(telegram(DS_READ, port.port, bytes([cnt | last]) + struct.pack("<H", len(piece)) + piece))
        return out

    def _dsDownload(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        self._download[port.port] = []
        return [telegram(DS_DOWNLOAD, port.port, b"\x00" + struct.pack("<H", self.maxChunk))]

    def _dsChunk(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        cnt = request[5]
        length = request[6] | (request[7] << 8)
        self._download.setdefault(port.port, []).append(request[8:8 + length])
        if cnt & 0x80:
            port.dsBuffer = b"".join(self._download.pop(port.port))
            return [telegram(DS_CHUNK, port.port)]
        return [telegram(DS_CHUNK, port.port)] if self.confirmEveryChunk else []

    def _streamStart(self, request):
        port = self._portOf(request)
        if port is None:
            return self._error(request, self.missingPortError)
        if len(request) == 5:  # the TMG-IP stop: confirmed among the stream telegrams
            self._streamPort = None
            self.unsolicited.append(telegram(STREAM_START, port.port))
            return []
        self._streamPort = port.port
        self._streamDt = request[5]
        return [telegram(STREAM_START, port.port, bytes([0, self._streamDt]))]

    def _streamStopUsb(self, request):
        self._streamPort = None
        self.unsolicited.append(telegram(STREAM_STOP_USB, request[4]))
        return []

    _handlers = {
        PORT_COMMAND: _portCommand,
        ISDU_READ: _isduRead,
        ISDU_WRITE: _isduWrite,
        PD_READ: _pdRead,
        PD_WRITE: _pdWrite,
        PD_TRANSFER: _pdWrite,
        PD_READ_OUT: _pdReadOut,
        MODE_QUERY: _modeQuery,
        CONFIG_WRITE: _configWrite,
        CONFIG_READ: _configRead,
        DS_COMMAND: _dsCommand,
        DS_READ: _dsRead,
        DS_CHUNK: _dsChunk,
        DS_DOWNLOAD: _dsDownload,
        STREAM_START: _streamStart,
        STREAM_STOP_USB: _streamStopUsb,
        MASTER_INFO: _masterInfo,
    }
