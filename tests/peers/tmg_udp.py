"""The UDP front of the TMG master model: several masters at once, each
answering from its own address and UDP port 1999, as TMG-IP masters do.

`UdpMasters(masters, netns=None)` binds one socket per master (its address,
port 1999) and one on every address for broadcasts, and serves them from one
thread; with `netns` (a path under /run/netns) that thread enters the network
namespace first, so the sockets live there. Each `UdpMaster` wraps a
`TmgMasterModel` and adds what only the network front knows: the discovery
reply, connect and release, identify, and the fault knobs of the network:

- `dropFirst`: the first N requests get no reply;
- `duplicate`: every reply is sent twice;
- `replyFrom`: the next reply comes from that other master's address;
- `shortFirst`: a 2-byte datagram goes out ahead of the next reply;
- `ahead`: datagrams that go out ahead of the next reply (a broken or cut
  one), whether that reply goes out or is held;
- `serviceTime`: seconds the master takes for every datagram before it
  answers (a busy master; the front's other masters wait meanwhile);
- `badName`: the discovery reply's station name is not UTF-8;
- `connectAccept`: false makes the connect reply refuse (byte 5 = 1);
- `holdNext`: the next reply is held back until `releaseHeld()` sends it,
  a reply that comes after the host has given up waiting; with
  `holdNext = "next"` it goes out when this master's next datagram comes,
  just before that one is answered (in the host's next exchange with it).
- `late`: every reply is held back, and what is held goes out when the next
  datagram comes: `late = "send"` at this master's next datagram (a resend
  included), `"request"` at its next request that differs from the one held
  for (the host has given up on that one), `"any"` at the next datagram to
  any master of the front. `dropHeld()` loses what is held.

`dealt` counts the datagrams the front has dealt with for a master (answered,
held or dropped), `sent` the datagrams the master's socket has sent, and
`waitDealt(count)` waits until `dealt` is `count`: a test that needs a reply
on the host's socket before the host waits for it waits for that.

Late replies and master errors are the model's own faults
(`master.model.fault("late")`); events and streams go out unasked with
`sendUnasked`. `serveBusy(masters, stop)` serves masters from a loop that
never blocks, for benchmarks in a process of their own.

`UdpSender` is someone else on the network: a host that is no master, a
sender posing as a master from another UDP port, or a master's own socket
flooding the host; it sends one datagram over and over from a thread until
stopped. Test code only.
"""
import os
import selectors
import socket
import struct
import threading
import time

from peers.netns import setns
from peers.tmg_master import FRAME, TmgMasterModel, telegram

MASTER_PORT = 1999
HOST_PORT = 2000
DISCOVERY = 0x96
IDENTIFY = 0x98
CONNECT = 0x99
RELEASE = 0x9A


def discovery_reply(mac, name, identification):
    """A discovery reply: head, MAC at bytes 6 to 11, the station name from
    byte 21 with its NUL, the identification block last."""
    body = bytearray(16)
    body[1:7] = mac
    body += name + b"\x00" + identification
    return struct.pack("<H", 5 + len(body)) + bytes([FRAME, DISCOVERY, 0]) + bytes(body)


class UdpMaster:
    def __init__(self, ip, model=None, name=b"Master A", mac=b"\x00\x02\xa1\x0b\x4c\xff"):
        self.ip = ip
        self.model = model if model is not None else TmgMasterModel()
        self.name = name
        self.mac = mac
        self.dropFirst = 0
        self.duplicate = False
        self.replyFrom = None
        self.shortFirst = False
        self.ahead = []
        self.badName = False
        self.serviceTime = 0.0
        self.connectAccept = True
        self.holdNext = False
        self.heldUntilNext = False
        self.late = None
        self.held = []
        self.heldFor = None
        self.blinks = 0
        self.connected = False
        self.requests = []     # every datagram received, discovery requests included
        self.dealt = 0
        self.sent = 0
        self._received = threading.Condition()
        self.sock = None
        self.front = None

    def answer(self, request):
        """The datagrams this master sends back for one request."""
        if len(request) >= 4 and request[2] == FRAME:
            code = request[3]
            if code == DISCOVERY:
                name = b"\xff\xfe bad" if self.badName else self.name
                return [discovery_reply(self.mac, name, self.model.masterIdentification())]
            if code == CONNECT:
                self.connected = self.connectAccept
                return [telegram(CONNECT, 0, b"\x00" if self.connectAccept else b"\x01")]
            if code == RELEASE:
                self.connected = False
                return [telegram(RELEASE, 0, b"\x00")]
            if code == IDENTIFY:
                self.blinks += 1
                return [telegram(IDENTIFY, 0)]
        return self.model.handle(request)

    def received(self, data):
        with self._received:
            self.requests.append(data)
            self._received.notify_all()

    def dealtWith(self):
        """The front is done with one more datagram of this master's."""
        with self._received:
            self.dealt += 1
            self._received.notify_all()

    def waitDealt(self, count, timeout=10.0):
        """Wait until the front has dealt with `count` datagrams of this
        master's; False after `timeout`."""
        with self._received:
            return self._received.wait_for(lambda: self.dealt >= count, timeout)

    def send(self, data, dest):
        """One datagram from this master's socket."""
        self.sock.sendto(data, dest)
        with self._received:
            self.sent += 1

    def waitRequests(self, count, timeout=10.0):
        """Wait until this master has received `count` datagrams (a request
        the driver sends without waiting for its reply); False after
        `timeout`."""
        with self._received:
            return self._received.wait_for(lambda: len(self.requests) >= count, timeout)

    def releaseHeld(self):
        held, self.held = self.held, []
        for reply, dest in held:
            self.send(reply, dest)

    def dropHeld(self):
        """The held replies are lost: they never go out."""
        self.held = []

    def _releaseBefore(self, request, master):
        """Send what is held when `request`, just come to `master`, is the
        event that lets it go (see `late`)."""
        if not self.held:
            return
        if self.heldUntilNext and master is self:
            self.heldUntilNext = False
            self.releaseHeld()
            return
        if self.late is None:
            return
        if (self.late == "any" or (master is self and self.late == "send")
                or (master is self and self.late == "request" and request != self.heldFor)):
            self.releaseHeld()

    def sendUnasked(self, *telegrams, dest=None):
        """Send telegrams (events, streams, anything) to the host now."""
        for data in telegrams:
            self.send(data, dest or self.front.host)


class UdpMasters:
    def __init__(self, masters, netns=None, host=("192.0.2.1", HOST_PORT), broadcastBind=""):
        self._broadcastBind = broadcastBind
        self.masters = list(masters)
        self.byIp = {m.ip: m for m in self.masters}
        self.host = host
        self._netns = netns
        self._selector = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._sockets = []
        self._ready = threading.Event()
        self._closing = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, name="tmg-udp-masters", daemon=True)
        self._thread.start()
        self._ready.wait(10)
        if self._error is not None:
            self.close()
            raise self._error

    def _bind(self, address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.bind((address, MASTER_PORT))
        self._sockets.append(sock)
        return sock

    def _run(self):
        try:
            if self._netns:
                setns(self._netns)
            for master in self.masters:
                master.sock = self._bind(master.ip)
                master.front = self
                self._selector.register(master.sock, selectors.EVENT_READ, master)
            self._wildcard = self._bind(self._broadcastBind)
            self._selector.register(self._wildcard, selectors.EVENT_READ, None)
            self._selector.register(self._wake_r, selectors.EVENT_READ, "wake")
        except BaseException as exc:  # reported to the constructor
            self._error = exc
            self._ready.set()
            return
        self._ready.set()
        while True:
            for key, _ in self._selector.select():
                if key.data == "wake":
                    return
                data, source = key.fileobj.recvfrom(2048)
                if key.data is None:
                    # A broadcast: every master answers discovery.
                    for master in self.masters:
                        master.received(data)
                        if len(data) >= 4 and data[3] == DISCOVERY:
                            self._reply(master, master.answer(data), source)
                        master.dealtWith()
                else:
                    key.data.received(data)
                    self._serve(key.data, data, source)
                    key.data.dealtWith()

    def _serve(self, master, data, source):
        for each in self.masters:
            each._releaseBefore(data, master)
        if master.dropFirst > 0:
            master.dropFirst -= 1
            return
        if master.late is not None:
            master.heldFor = data
        if master.serviceTime:
            # The master's own pace; a close ends the pause.
            self._closing.wait(master.serviceTime)
        self._reply(master, master.answer(data), source)

    def _reply(self, master, replies, dest):
        if master.shortFirst:
            master.shortFirst = False
            master.send(b"\x02\x00", dest)
        ahead, master.ahead = master.ahead, []
        for datagram in ahead:
            master.send(datagram, dest)
        if master.holdNext or master.late is not None:
            master.heldUntilNext = master.holdNext == "next"
            master.holdNext = False
            master.held.extend((reply, dest) for reply in replies)
            return
        sender = master
        if master.replyFrom is not None:
            sender = self.byIp[master.replyFrom]
            master.replyFrom = None
        for reply in replies:
            sender.send(reply, dest)
            if master.duplicate:
                sender.send(reply, dest)

    def close(self):
        self._closing.set()
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass
        self._thread.join(5)
        self._selector.close()
        for sock in self._sockets + [self._wake_r, self._wake_w]:
            sock.close()


class UdpSender:
    """Sends `datagram` to `host` from a thread, every `interval` seconds, or
    as a flood when `interval` is 0 (bursts of `burst`, a millisecond apart),
    until `stop()` or for at most `seconds`. The datagrams leave from
    `source` (address, port), bound in the network namespace `netns` (None:
    the test's own), or from the socket of the UdpMaster `master`. `sent`
    counts them; `started` is set once the first is out."""

    def __init__(self, datagram, host, interval=0.0, source=None, netns=None, master=None, burst=200,
                 seconds=30.0):
        self.datagram = datagram
        self.host = host
        self.interval = interval
        self.source = source
        self.netns = netns
        self.master = master
        self.burst = burst
        self.seconds = seconds
        self.sent = 0
        self.error = None
        self.started = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="udp-sender", daemon=True)

    def start(self):
        self._thread.start()
        assert self.started.wait(10), "the sender did not start: %r" % (self.error,)
        return self

    def _run(self):
        own = None
        try:
            if self.master is not None:
                sock = self.master.sock
            else:
                if self.netns:
                    setns(self.netns)
                own = sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind(self.source)
            end = time.monotonic() + self.seconds
            while time.monotonic() < end:
                for _ in range(self.burst if not self.interval else 1):
                    try:
                        sock.sendto(self.datagram, self.host)
                    except OSError:
                        pass  # a full buffer on the way: the flood goes on
                    self.sent += 1
                    self.started.set()
                if self._stop.wait(self.interval or 0.001):
                    break
        except BaseException as exc:  # reported by start()
            self.error = exc
        finally:
            if own is not None:
                own.close()

    def stop(self):
        self._stop.set()
        self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def serveBusy(masters, stop, ready=None, checkEvery=4096):
    """Serve `masters` from the calling thread without ever blocking: their
    sockets are non-blocking and polled in a loop, so a request is answered
    at once instead of after the scheduler has woken a waiting server. Meant
    for benchmarks, in a process of its own (it keeps one core busy); it
    returns once `stop` (anything with `is_set()`, looked at every
    `checkEvery` idle turns) is set. Only requests are answered; the fault
    knobs of `UdpMasters` do not apply."""
    socks = []
    try:
        for master in masters:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setblocking(False)
            sock.bind((master.ip, MASTER_PORT))
            master.sock = sock
            socks.append((sock, master))
        if ready is not None:
            ready.set()
        idle = 0
        while True:
            served = False
            for sock, master in socks:
                try:
                    data, source = sock.recvfrom(2048)
                except BlockingIOError:
                    continue
                served = True
                for reply in master.answer(data):
                    sock.sendto(reply, source)
            if served:
                idle = 0
                continue
            idle += 1
            if idle >= checkEvery:
                idle = 0
                if stop.is_set():
                    return
    finally:
        for sock, _ in socks:
            sock.close()
