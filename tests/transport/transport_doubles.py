"""Doubles of the transport tests: the front object with a recording logger,
entries of pyserial's port listing, USB base and master drivers that join the
transport classes to a minimal identification, a web server on loopback, the
socket of an HTTP connection on a host that runs its reading thread late, an
IP base driver and entries of psutil's interface listing."""
import collections
import http.server
import importlib
import socket
import struct
import threading
import types

import serial

from peers.pty_front import PtyFront  # noqa: F401
from peers.tmg_master import MASTER_INFO, TmgMasterModel  # noqa: F401
from peers.recording_front import Front, RecordingLogger  # noqa: F401


zm = importlib.import_module("tarvix.base._Zentrope")

MASTER_INFO_REQUEST = bytes.fromhex("0500026700")

TMG_VID = 0x2843

Addr = collections.namedtuple("Addr", "family address netmask broadcast ptp")


def v4(address, netmask="255.255.255.0", broadcast=None, ptp=None):
    return Addr(socket.AF_INET, address, netmask, broadcast, ptp)


def v6(address):
    return Addr(socket.AF_INET6, address, "ffff:ffff:ffff:ffff::", None, None)


LOOPBACK = v4("127.0.0.1", "255.0.0.0")


def usb_port(device, vid=TMG_VID, pid=0x0201, serial_number="A1B2", manufacturer="  Pepperl+Fuchs  ",
             description="IO-Link USB Master", product="IO-Link Master", name=None):
    """One entry of pyserial's port listing, as its Linux listing fills it."""
    return types.SimpleNamespace(device=device, name=name or device.rsplit("/", 1)[-1], vid=vid, pid=pid,
                                 serial_number=serial_number, manufacturer=manufacturer, description=description,
                                 product=product)


def decode_master_info(reply, address):
    """The master info dict of an identification reply (bytes after the port)."""
    data = reply[5:]
    return {
        "Address": address,
        "Vendor ID": struct.unpack(">H", data[6:8])[0],
        "Device ID": int.from_bytes(data[8:11], "big"),
        "Vendor": "Test vendor",
        "Product Name": "Test master",
        "Product Code": "TM-1",
        "Firmware Version": ".".join(data[0:3].decode()),
        "Stack Version": ".".join(data[11:14].decode()),
    }


class PtyUsbMaster(zm.UsbSerialMasterDriver, zm.CommonMasterDriver):
    """A USB master driver that identifies its master and takes the rest of the
    protocol as given: four ports; activation and the event timer are only
    recorded, and it never streams."""

    NUM_PORTS = 4

    @staticmethod
    def driverName():
        return "TMG-USB"

    @staticmethod
    def getBaseDriverType():
        return UsbBase

    def __init__(self, baseDrv, address, options=None, connect=False):
        zm.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        zm.CommonMasterDriver.__init__(self, baseDrv, address, options, connect, 0)
        self.nextdata = b""
        self.journal = []
        if connect:
            self.connect(options)
        else:
            self.connect(options, check=True)
            self.disconnect()
        zm.IoddBaseDriver.commonDrivers.addMasterDriver(address, self)

    def getMasterInfo(self, noLock=False):
        lock = None if noLock else self._threadLock
        if lock is not None:
            lock.acquire()
        try:
            self.journal.append(("identify", noLock))
            self.handle.write(MASTER_INFO_REQUEST)
            reply = self.handle.read(20)
            if len(reply) < 20:
                raise serial.SerialTimeoutException("timed out")
            return decode_master_info(reply, self.address)
        finally:
            if lock is not None:
                lock.release()

    def _getNumPorts(self, options):
        self.journal.append(("numPorts",))
        self.numPorts = self.NUM_PORTS
        self._portModes = [None] * self.NUM_PORTS
        self._portsActivated = [False] * self.NUM_PORTS

    def _readPortModes(self):
        self.journal.append(("portModes",))

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.journal.append(("activate", ports, noLock))

    def _setupEventTimer(self):
        # The lock must be held, as for the real timer set-up.
        assert self._threadLock.locked()
        self.journal.append(("eventTimer",))

    def _stopEventTimer(self):
        self.journal.append(("stopEventTimer",))

    def isStreamingActive(self, port=None):
        return None  # these masters never stream


class UsbBase(zm.SerialBaseDriver):
    """A USB base driver discovering masters with the TMG USB vendor id."""

    @staticmethod
    def driverName():
        return "TMG-USB"

    @staticmethod
    def getMasterDriverType():
        return PtyUsbMaster

    def __init__(self, driverPaths=None, options=None):
        super().__init__(driverPaths, options)
        self._version, self._build, self._datum = "1.0", "7", "2026-12-01"
        self._active = True
        zm.IoddBaseDriver.commonDrivers.addBaseDriver(self)

    def discover(self, address=None, match=None, info=None, noLock=False):
        return self._getSerialMasters(TMG_VID, 0, address, match, info, noLock)

    def discoveryBlink(self, target):
        pass


class WebServer:
    """An HTTP server on 127.0.0.1 with a port of its own, serving the routes
    the test puts into `routes`: path -> function(handler) writing the whole
    answer. Every request is kept in `requests` as (method, path, headers,
    body)."""

    def __init__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                server.connections.append(self.connection)

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.requests.append((self.command, self.path, dict(self.headers), body))
                route = server.routes.get(self.path)
                if route is None:
                    self.answer(404, b"no such page")
                else:
                    route(self)

            do_GET = do_POST = _serve

            def answer(self, status, body, headers=()):
                self.send_response(status)
                for key, value in headers:
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.routes = {}
        self.requests = []
        self.connections = []
        self.release = threading.Event()
        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that stops reading a long answer

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.address = "127.0.0.1:%d" % self.httpd.server_address[1]
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="web-server", daemon=True)
        self._thread.start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        # Connections kept alive by a client end now, and their threads with them.
        for connection in self.connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.httpd.server_close()
        self._thread.join(5)


class ReadThrough:
    """A double of a connection's socket that stands in for it, and whose
    reader (the unbuffered binary file http.client reads a response from)
    reads through the double's `recv_into`; everything else is the socket's
    own."""

    def __init__(self, sock):
        self._sock = sock

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def makefile(self, mode="r", buffering=None, **kwargs):
        if mode != "rb" or buffering != 0:
            raise ValueError("only an unbuffered binary reader is made: %r, %r" % (mode, buffering))
        self._sock._io_refs += 1
        return socket.SocketIO(self, "rb")


class ReadEndsLate(ReadThrough):
    """The socket of an HTTP connection on a host that runs the reading
    thread late: its first read that may wait (a time-out above 0) ends as
    one that timed out, but only once `ready()` is true (the peer has written
    its reply meanwhile), as a read whose thread returned long after its
    time-out. With `look_raises`, a read that may not wait (time-out 0)
    raises that instead of reading, as one that finds part of a TLS record.
    Everything else is the socket's own; http.client's reader of a response
    reads through the double."""

    def __init__(self, sock, ready, look_raises=None):
        super().__init__(sock)
        self._ready = ready
        self._lookRaises = look_raises
        self.armed = True

    def recv_into(self, buffer, nbytes=0, flags=0):
        timeout = self._sock.gettimeout()
        if self.armed and (timeout is None or timeout > 0):
            self.armed = False
            if not self._ready():
                raise AssertionError("the peer never wrote what the late thread was to find")
            raise socket.timeout("timed out")
        if timeout == 0 and self._lookRaises is not None:
            raise self._lookRaises("the read would have to wait")
        return self._sock.recv_into(buffer, nbytes, flags)


class RecordLayer(ReadThrough):
    """The socket of an HTTP connection with a record layer between it and
    its reader, as a TLS socket has: a read takes all the kernel holds (with
    the socket's time-out) when the layer holds nothing, and the layer hands
    it out `chunk` bytes at a time; `pending()` gives what it holds, as a
    TLS socket's does. Everything else is the socket's own; http.client's
    reader of a response reads through the double."""

    def __init__(self, sock, chunk=16):
        super().__init__(sock)
        self._chunk = chunk
        self._held = bytearray()

    def pending(self):
        return len(self._held)

    def recv_into(self, buffer, nbytes=0, flags=0):
        if not self._held:
            self._held += self._sock.recv(1 << 16)
        count = min(len(self._held), self._chunk, nbytes or len(buffer))
        buffer[:count] = bytes(self._held[:count])
        del self._held[:count]
        return count


class IpBase(zm.HttpBaseDriver):
    """An IP base driver with nothing but a name."""

    @staticmethod
    def driverName():
        return "TMG-IP"
