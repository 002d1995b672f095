"""A pseudo-terminal in front of an emulated USB master.

The host side opens the terminal's device path with a real ``serial.Serial``;
a thread serves the other side. It cuts the host's bytes into TMG telegrams
by their length byte (byte 0, the whole telegram, at most 255 bytes) and
hands each to the model's ``handle(request) -> list[bytes]``; whatever the
model returns is written back, one telegram after the other. A model may
also push unasked telegrams (events, stream data) with ``send``.

``close()`` stops the thread and closes both ends of the terminal; call it
(or use the object as a context manager) before the test ends.
"""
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

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._master, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            try:
                data = os.read(self._master, 4096)
            except OSError:
                # No descriptor open on the host side right now.
                data = b""
            if not data:
                continue
            self._buffer += data
            self._cut()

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
            for reply in self.model.handle(request) or []:
                self.send(reply)
