"""An ifm IO-Link master on a USB virtual COM port: the ifm master model of
``ifm_ip`` behind a pseudo-terminal, speaking the ifm serial frame.

A frame is 0x01 0x01, ten ASCII hexadecimal digits (the payload length
combined by exclusive or with 2**36: "1" and nine digits) and the payload;
requests and replies alike. The peer cuts the host's bytes into frames,
keeps each raw frame in ``frames``, hands the request text to the model and
writes the reply back framed.

Knobs change how the coming replies go out, ``knob(name, count=None,
**params)`` (``count`` None: every reply from now on):

- "silence": no reply at all;
- "late": the reply after ``delay`` seconds (``late_sent`` is set once it
  has gone out);
- "split": the header in pieces (``pieces``, default 3), written ``pause``
  seconds apart (default 0.02), the payload right after the last;
- "marker": the reply with the wrong marker bytes ``marker`` (default 02 01);
- "unframed": the reply's JSON text without any header;
- "short": the header of the whole reply, then only its first ``keep`` bytes
  (default half of it);
- "zero": a header announcing 0 bytes and nothing after it;
- "huge": a header announcing ``length`` (default 0xFFFFFFFFF) and then the
  reply;
- "lower": the length field's digits in lower case.

The terminal is raw from the start and its slave end stays open for the
peer's life (without it the master end fails with EIO between the host's
opens). ``close()`` stops the thread, cancels late replies and closes both
ends; use the peer as a context manager or close it in a fixture.
"""
import os
import select
import threading
import time
import tty

from ifm_ip import IfmMasterModel

MARKER = b"\x01\x01"
HEADER_SIZE = 12


def frame(payload, lower=False, marker=MARKER, length=None):
    digits = "%X" % ((len(payload) if length is None else length) ^ 0x1000000000)
    return marker + (digits.lower() if lower else digits).encode("ascii") + payload


class IfmUsbPeer:
    def __init__(self, model=None, name="ifm-usb-peer"):
        self.model = model or IfmMasterModel()
        self.frames = []
        self.late_sent = threading.Event()
        self._knobs = []
        self._buffer = b""
        self._lock = threading.Lock()
        self._timers = []
        self._closing = False
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.device = os.ttyname(self._slave)
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, name=name, daemon=True)
        self._thread.start()

    # -- knobs ------------------------------------------------------------------

    def knob(self, name, count=None, **params):
        with self._lock:
            self._knobs.append([name, count, params])

    def clear(self):
        with self._lock:
            self._knobs.clear()

    def _take_knob(self):
        with self._lock:
            if not self._knobs:
                return None, {}
            entry = self._knobs[0]
            if entry[1] is not None:
                entry[1] -= 1
                if entry[1] <= 0:
                    self._knobs.pop(0)
            return entry[0], entry[2]

    # -- the line ---------------------------------------------------------------

    def send(self, data):
        with self._lock:
            if not self._closing:
                os.write(self._master, bytes(data))

    def close(self):
        with self._lock:
            if self._closing:
                return
            self._closing = True
            timers = list(self._timers)
        for timer in timers:
            timer.cancel()
            timer.join(5)
        os.write(self._wake_w, b"x")
        self._thread.join(5)
        for fd in (self._master, self._slave, self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._master, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            try:
                data = os.read(self._master, 4096)
            except OSError:
                data = b""
            if not data:
                continue
            self._buffer += data
            self._cut()

    def _cut(self):
        while len(self._buffer) >= HEADER_SIZE:
            if self._buffer[:2] != MARKER:
                # Not a frame start: the model never sees it.
                self._buffer = self._buffer[1:]
                continue
            length = int(self._buffer[2:HEADER_SIZE], 16) ^ 0x1000000000
            if len(self._buffer) < HEADER_SIZE + length:
                return
            raw = self._buffer[:HEADER_SIZE + length]
            self._buffer = self._buffer[HEADER_SIZE + length:]
            self.frames.append(raw)
            _fault, _status, body = self.model.handle(raw[HEADER_SIZE:].decode("ascii"))
            self._reply(body)

    def _reply(self, body):
        name, params = self._take_knob()
        if name == "silence":
            return
        if name == "late":
            def later():
                self.send(frame(body))
                self.late_sent.set()
            timer = threading.Timer(params.get("delay", 0.5), later)
            timer.daemon = True
            with self._lock:
                self._timers.append(timer)
            timer.start()
        elif name == "split":
            whole = frame(body)
            pieces = params.get("pieces", 3)
            cuts = [HEADER_SIZE * i // pieces for i in range(pieces)] + [HEADER_SIZE]
            for begin, end in zip(cuts, cuts[1:]):
                if begin:
                    time.sleep(params.get("pause", 0.02))
                self.send(whole[begin:end])
            self.send(whole[HEADER_SIZE:])
        elif name == "marker":
            self.send(frame(body, marker=params.get("marker", b"\x02\x01")))
        elif name == "unframed":
            self.send(body)
        elif name == "short":
            self.send(frame(body)[:HEADER_SIZE + params.get("keep", len(body) // 2)])
        elif name == "zero":
            self.send(frame(b""))
        elif name == "huge":
            self.send(frame(body, length=params.get("length", 0xFFFFFFFFF)))
        elif name == "lower":
            self.send(frame(body, lower=True))
        elif name == "raw":
            self.send(params["data"])
        else:
            self.send(frame(body))
