"""A pseudo-terminal in front of an emulated USB master.

The host side opens the terminal's device path with a real ``serial.Serial``;
a thread serves the other side. It cuts the host's bytes into TMG telegrams
by their length byte (byte 0, the whole telegram, at most 255 bytes) and
hands each to the model's ``handle(request) -> list[bytes]``; whatever the
model returns is written back, one telegram after the other. A model may
also push unasked telegrams (events, stream data) with ``send``.

``close()`` stops the thread and closes both ends of the terminal; call it
(or use the object as a context manager) before the test ends. Closing it
while the host has the port open is the master being unplugged: the host's
next read or write fails.

Fault knobs on the wire, each for the next request answered (the model's own
`fault` covers silence, garbage, truncated and error replies):

- `split`: each telegram goes out in two writes, its first `split` bytes and
  then the rest a moment later;
- `burst`: all telegrams of one answer go out in one write;
- `glue`: bytes written right after the answer in the same write (a master
  info reply glued to another reply);
- `late`: seconds to hold the answer back; `lateSent` is set once it is out.

While the model streams (its `_streamPort` is set) the front sends one stream
telegram every `streamPeriod` seconds on its own.
"""
import time
import os
import select
import threading
import tty


class PtyFront:
    def __init__(self, model, name="pty-peer"):
        self.model = model
        self._master, self._slave = os.openpty()
        # Raw from the start: no echo and no line editing before (or after)
        # the host's serial port configures the line.
        tty.setraw(self._slave)
        self.device = os.ttyname(self._slave)
        self.requests = []
        self._buffer = b""
        self._lock = threading.Lock()
        self._wake_r, self._wake_w = os.pipe()
        self._closing = False
        self.split = 0
        self.burst = False
        self.glue = b""
        self.late = 0
        self.lateSent = threading.Event()
        self.streamPeriod = 0.01
        self._lateDue = None   # (time, bytes)
        self._nextSample = None
        self._thread = threading.Thread(target=self._serve, name=name, daemon=True)
        self._thread.start()

    # --- the model's side ------------------------------------------------------

    def send(self, data):
        """Write bytes to the host (an unasked telegram, or anything at all)."""
        with self._lock:
            if not self._closing:
                os.write(self._master, bytes(data))

    # --- life cycle --------------------------------------------------------------

    def close(self):
        if self._closing:
            return
        with self._lock:
            self._closing = True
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

    # --- the serving thread --------------------------------------------------------

    def _timers(self):
        """Send what is due: a held-back answer, a stream sample."""
        now = time.monotonic()
        if self._lateDue is not None and now >= self._lateDue[0]:
            data, self._lateDue = self._lateDue[1], None
            self.send(data)
            self.lateSent.set()
        if getattr(self.model, "_streamPort", None) is None:
            self._nextSample = None
        elif self._nextSample is None:
            self._nextSample = now + self.streamPeriod
        elif now >= self._nextSample:
            self._nextSample = now + self.streamPeriod
            self.model.streamSamples(1)
            for telegram in self.model.drain():
                self.send(telegram)
        waits = [t - now for t in (self._nextSample, self._lateDue and self._lateDue[0]) if t]
        return max(0.0, min(waits)) if waits else None

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._master, self._wake_r], [], [], self._timers())
            if self._wake_r in ready:
                return
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                # No descriptor open on the host side right now.
                time.sleep(0.005)
                continue
            if not data:
                continue
            self._buffer += data
            self._cut()

    def _answer(self, telegrams):
        glue, self.glue = self.glue, b""
        if self.late:
            delay, self.late = self.late, 0
            self._lateDue = (time.monotonic() + delay, b"".join(telegrams) + glue)
            return
        if self.burst or glue:
            self.burst = False
            telegrams = [b"".join(telegrams) + glue]
        split, self.split = self.split, 0
        for telegram in telegrams:
            if split and len(telegram) > split:
                self.send(telegram[:split])
                time.sleep(0.02)
                self.send(telegram[split:])
            else:
                self.send(telegram)

    def _cut(self):
        while self._buffer:
            length = self._buffer[0]
            if length < 4:
                # Not a telegram head: the model never sees it.
                self._buffer = self._buffer[1:]
                continue
            if len(self._buffer) < length:
                return
            request, self._buffer = self._buffer[:length], self._buffer[length:]
            self.requests.append(request)
            self._answer(list(self.model.handle(request) or []))
