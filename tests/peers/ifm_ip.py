"""An ifm IO-Link master on IP, as the drivers meet it: JSON requests on the
master's data tree, POSTed over HTTP/1.1 to the master's root.

``IfmMasterModel`` holds the master (identification, ports with modes, a
device per port with page 1, parameters, process data and status) and answers
one request text with ``handle(text)``; it keeps every raw request text in
``log``. Its replies echo the request's "cid" and "adr", as the maker's
masters do. Faults are knobs keyed by the request path ("adr"), or "*" for every
path: a reply code, an IO-Link "error", an HTTP status, a raw body, a delay
(a master that hangs), an answer trickled byte by byte, a dropped or reset
connection, or a reply replaced outright.

``IfmHttpPeer`` serves a model on 127.0.0.1 with a threading HTTP/1.1 server
that sends Content-Length, so a client pool keeps its connection. Its
``address`` ("127.0.0.1:<port>") is what the drivers are given;
``next_answer()`` gives a wait for the reply of the first request the peer
takes after the call, until it has written that reply whole and the
client's kernel holds it (it has acknowledged every byte): a count of
replies would not do, since the count of an earlier reply may lag behind
its write. ``wait_resets(count)`` waits until it has reset that many
connections, ``wait_parts(count)`` until the client holds the first part of
that many replies that come in two (``send_rest()`` sends the rest, and
``send_rest(reset=True)`` resets their connections instead).
``stop()`` ends the server, its open connections and any reply still held
back.
"""
import fcntl
import json
import re
import socket
import struct
import sys
import termios
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from peers.trickle import trickle_answer

# Direct Parameter page 1 of the sample device: vendor 142, device 258,
# one byte of process data in and one out.
PAGE1 = bytes.fromhex("00002311110201008E00010200000000")

MODES = {"INACTIVE": 0, "SIO_INPUT": 1, "SIO_OUTPUT": 2, "OPERATE": 3}

DEVICE_INFO = {
    "productcode": "AL1350",
    "serialnumber": "000201234567",
    "swrevision": "AL1350_cn_v2.5.27",
    "bootloaderrevision": "BL_1.2.0",
    "hwrevision": "AB",
    "vendor": "ifm electronic gmbh",
    "devicefamily": "IO-Link Master",
}

IDENT_TEXTS = {
    16: "ifm electronic gmbh",
    17: "www.ifm.com",
    18: "KI6000",
    19: "KI6000",
    20: "capacitive sensor",
    21: "000123456789",
    22: "AA",
    23: "1.0.3",
    24: "***",
}

_PORT_PATH = re.compile(r"^/iolinkmaster/port\[(\d+)\]/(.*)$")


@dataclass
class Device:
    """The device on one port."""

    page1: bytes = PAGE1
    params: dict = field(default_factory=dict)  # (index, subindex) -> bytes
    pdin: bytes = b"\x2a"
    pdout: bytes = b"\x00"
    status: object = 2  # 0 not connected, 1 preoperate, 2 operate, 3 wrong sensor

    def __post_init__(self):
        self.params.setdefault((0, 0), self.page1)
        for index, value in IDENT_TEXTS.items():
            self.params.setdefault((index, 0), value.encode())


@dataclass
class Port:
    mode: object = 3  # the master's mode value: 0..3, or anything the test wants sent
    device: object = None  # a Device, or None for an empty port


@dataclass
class Fault:
    """What a faulty master does with a request instead of answering it."""

    code: object = None  # reply "code" other than 200
    error: object = None  # reply "error" text
    status: int = None  # HTTP status other than 200
    body: bytes = None  # raw reply body (not JSON, for one)
    delay: float = None  # seconds before the reply (a hanging master)
    drop: bool = False  # close the connection without a reply
    reset: bool = False  # reset the connection without a reply (no FIN: the client's read fails)
    reply: object = None  # the whole reply object, sent as JSON
    headers: dict = None  # extra response headers (a "Location" for a redirect)
    declared_length: int = None  # a Content-Length other than the body's
    trickle: str = None  # "headers" or "body": the answer comes one byte at a time (peers/trickle.py)
    split: int = None  # the answer's first `split` bytes at once, the rest once the test says (send_rest)


class IfmMasterModel:
    """The master behind the transport."""

    def __init__(self, ports=4, modes=None):
        self.info = dict(DEVICE_INFO)
        modes = modes or ["OPERATE"] * ports
        self.ports = [Port(MODES.get(m, m), Device() if MODES.get(m, m) == 3 else None) for m in modes]
        # A master that answers a mode request for any port number.
        self.answerEveryPort = False
        self.faults = {}
        self.log = []
        self.signalled = 0
        self.tree = {"identifier": "/", "subs": [{"identifier": "deviceinfo"}, {"identifier": "iolinkmaster"}]}
        self._lock = threading.Lock()

    # -- knobs -------------------------------------------------------------------

    def fault(self, adr="*", **knobs):
        self.faults[adr] = Fault(**knobs)

    def clear_faults(self):
        self.faults.clear()

    def requests(self):
        """The parsed request objects received so far."""
        return [json.loads(text) for text in self.log]

    def paths(self):
        return [request["adr"] for request in self.requests()]

    # -- the master -----------------------------------------------------------------

    def handle(self, text):
        """Answer one request text: (fault or None, http status, body bytes)."""
        with self._lock:
            self.log.append(text)
        try:
            request = json.loads(text)
            adr = request["adr"]
        except (ValueError, KeyError, TypeError):
            return None, 200, self._reply(400)
        fault = self.faults.get(adr) or self.faults.get("*")
        if fault is not None:
            if (fault.status is not None or fault.body is not None or fault.drop or fault.reset
                    or fault.reply is not None or fault.headers or fault.declared_length is not None):
                body = fault.body
                if fault.reply is not None:
                    body = json.dumps(fault.reply).encode()
                return fault, fault.status or 200, body if body is not None else self._reply(200)
            if fault.code is not None:
                return fault, 200, self._reply(fault.code, error=fault.error, cid=request.get("cid"), adr=adr)
            if fault.delay is not None or fault.trickle is not None or fault.split is not None:
                return fault, 200, self._answer(request)
        return fault, 200, self._answer(request)

    @staticmethod
    def _reply(code, data=None, error=None, cid=-1, adr=None):
        # The maker's masters echo the request's "cid" and "adr".
        reply = {"cid": cid}
        if adr is not None:
            reply["adr"] = adr
        if data is not None:
            reply["data"] = data
        reply["code"] = code
        if error is not None:
            reply["error"] = error
        return json.dumps(reply).encode()

    def _answer(self, request):
        adr, cid, data = request["adr"], request.get("cid"), request.get("data") or {}

        def reply(code, value=None, error=None):
            return self._reply(code, value, error, cid=cid, adr=adr)

        if adr.startswith("deviceinfo/") and adr.endswith("/getdata"):
            node = adr[len("deviceinfo/"):-len("/getdata")]
            if node in self.info:
                return reply(200, {"value": self.info[node]})
            return reply(400)
        if adr == "gettree":
            return reply(200, self.tree)
        if adr == "firmware/signal":
            self.signalled += 1
            return reply(200)
        match = _PORT_PATH.match(adr)
        if not match:
            return reply(400)
        number, service = int(match.group(1)), match.group(2)
        if not 1 <= number <= len(self.ports):
            if self.answerEveryPort and service == "mode/getdata":
                return reply(200, {"value": 3})
            return reply(503)
        port = self.ports[number - 1]
        if service == "mode/getdata":
            return reply(200, {"value": port.mode})
        if not service.startswith("iolinkdevice/"):
            return reply(400)
        service = service[len("iolinkdevice/"):]
        device = port.device
        if service == "status/getdata":
            return reply(200, {"value": device.status if device else 0})
        if device is None:
            return reply(503)
        if service == "iolreadacyclic":
            value = device.params.get((data.get("index"), data.get("subindex")))
            if value is None:
                return reply(531, error="8011")
            return reply(200, {"value": value.hex().upper()})
        if service == "iolwriteacyclic":
            device.params[(data["index"], data["subindex"])] = bytes.fromhex(data["value"])
            return reply(200)
        if service == "pdin/getdata":
            return reply(200, {"value": device.pdin.hex().upper()})
        if service == "pdout/getdata":
            return reply(200, {"value": device.pdout.hex()})
        if service == "pdout/setdata":
            device.pdout = bytes.fromhex(data["newvalue"])
            return reply(200)
        return reply(400)


def delivered(sock, until):
    """Wait until the other end has acknowledged every byte written on
    `sock` (its kernel holds them, whoever reads them), at the latest until
    the monotonic time `until`; whether it did. A socket closed since holds
    nothing more to wait for. On loopback the data reaches the other end in
    the sender's call as a rule, but on a loaded host the kernel may hand it
    on later, from a thread of its own."""
    while True:
        try:
            unsent = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        except (OSError, ValueError):  # closed meanwhile
            return True
        if unsent == 0:
            return True
        if time.monotonic() >= until:
            return False
        time.sleep(0.001)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body leave in two writes; without this the body waits
        # for the client's delayed acknowledgement of the headers.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.peer._track(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.peer._untrack(self.connection)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode("utf-8")
        asked = self.server.peer._take()
        fault, status, body = self.server.peer.model.handle(text)
        if fault is not None and fault.delay:
            if self.server.peer._stopping.wait(fault.delay):
                self.close_connection = True
                return
        if fault is not None and fault.drop:
            self.close_connection = True
            return
        if fault is not None and fault.reset:
            self._reset()
            return
        if fault is not None and fault.split is not None:
            self.close_connection = True
            whole = ("HTTP/1.1 %d OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % (status, len(body))).encode() + body
            self.wfile.write(whole[:fault.split])
            self.server.peer._count("parts", self.connection)
            if self.server.peer._rest.wait(10) and not self.server.peer._stopping.is_set():
                if self.server.peer._resetForRest:
                    self._reset()
                    return
                self.wfile.write(whole[fault.split:])
                self.server.peer._count("answered", self.connection, asked)
            return
        if fault is not None and fault.trickle:
            self.close_connection = True
            trickle_answer(self.wfile.write, fault.trickle, self.server.peer._stopping)
            return
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in ((fault.headers or {}) if fault is not None else {}).items():
            self.send_header(name, value)
        declared = fault.declared_length if fault is not None else None
        self.send_header("Content-Length", str(len(body) if declared is None else declared))
        self.end_headers()
        self.wfile.write(body)
        self.server.peer._count("answered", self.connection, asked)
        if declared is not None:
            self.close_connection = True

    def _reset(self):
        # Closed at once, lingering for nothing: with the handler's reading
        # file let go of first, the socket goes with a reset here, and no
        # FIN is sent.
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.rfile.close()
        self.connection.close()
        self.server.peer._count("resets")

    def log_message(self, format, *args):
        pass


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that closes its connection with a reply unread resets it:
        # it hung up, which is no fault of the peer's.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class IfmHttpPeer:
    """The model behind an HTTP server on 127.0.0.1."""

    def __init__(self, model=None):
        self.model = model or IfmMasterModel()
        self.connections_opened = 0
        self.answered = 0
        self.asked = 0  # requests taken
        self._answeredUpTo = 0  # the newest request taken that has been answered
        self.resets = 0
        self.parts = 0
        self._written = {}  # what was counted -> the socket it was last written on
        self._answers = threading.Condition()
        self._stopping = threading.Event()
        self._rest = threading.Event()
        self._resetForRest = False
        self._open = set()
        self._guard = threading.Lock()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.peer = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="ifm peer %s" % self.address, daemon=True)
        self._thread.start()

    @property
    def address(self):
        host, port = self._server.server_address[:2]
        return "%s:%d" % (host, port)

    def _track(self, sock):
        with self._guard:
            self._open.add(sock)
            self.connections_opened += 1

    def _untrack(self, sock):
        with self._guard:
            self._open.discard(sock)

    def _take(self):
        with self._answers:
            self.asked += 1
            return self.asked

    def _count(self, what, sock=None, asked=0):
        with self._answers:
            setattr(self, what, getattr(self, what) + 1)
            self._written[what] = sock
            self._answeredUpTo = max(self._answeredUpTo, asked)
            self._answers.notify_all()

    def _wait_count(self, what, count, timeout):
        until = time.monotonic() + timeout
        with self._answers:
            if not self._answers.wait_for(lambda: getattr(self, what) >= count, timeout):
                return False
            sock = self._written.get(what)
        return sock is None or delivered(sock, until)

    def next_answer(self, timeout=10.0):
        """-> a wait (whether it came within `timeout` seconds of its call)
        for the reply of the first request taken after this call: written
        whole, and held by the client's kernel."""
        with self._answers:
            before = self.asked

        def wait():
            until = time.monotonic() + timeout
            with self._answers:
                if not self._answers.wait_for(lambda: self._answeredUpTo > before, timeout):
                    return False
                sock = self._written.get("answered")
            return sock is None or delivered(sock, until)
        return wait

    def wait_resets(self, count, timeout=10.0):
        """Whether `count` connections were reset within `timeout` seconds."""
        return self._wait_count("resets", count, timeout)

    def wait_parts(self, count, timeout=10.0):
        """Whether the first parts of `count` replies were written within `timeout` seconds."""
        return self._wait_count("parts", count, timeout)

    def send_rest(self, reset=False):
        """Let replies that come in two send their rest, or, with `reset`,
        reset their connections instead."""
        self._resetForRest = reset
        self._rest.set()

    def stop(self):
        self._stopping.set()
        self._rest.set()
        self._server.shutdown()
        with self._guard:
            open_now = list(self._open)
        for sock in open_now:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join(5)


def closed_address():
    """An address on 127.0.0.1 where nothing listens (connection refused)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % sock.getsockname()[1]
