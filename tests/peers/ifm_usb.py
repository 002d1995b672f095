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
- "late": the reply is held back until ``release()`` (``late_sent`` is set
  once it has gone out);
- "behind": the reply is held back until the next request comes and goes
  out just before that one's reply is held in turn (``dropHeld()`` loses the
  reply held);
- "split": the header in pieces (``pieces``, default 3), each written once
  the host has taken the one before off its line, the payload right after
  the last; with ``hold=True`` the pieces after the first are held back
  until ``release()``;
- "marker": the reply with the wrong marker bytes ``marker`` (default 02 01);
- "unframed": the reply's JSON text without any header;
- "short": the header of the whole reply, then only its first ``keep`` bytes
  (default half of it);
- "zero": a header announcing 0 bytes and nothing after it;
- "huge": a header announcing ``length`` (default 0xFFFFFFFFF) and then the
  reply;
- "lower": the length field's digits in lower case;
- "copy": the reply goes out, and a copy of it goes out again when the next
  request comes, just before that one's reply (a master that sent it twice);
- "later": the reply goes out only when the ``requests``-th request after
  this one comes (default 1), just before that one's reply (a master slow
  to answer this request);
- "lose": each reply is lost with the probability ``rate``, drawn from a
  generator seeded with ``seed`` (default 0): the same replies are lost in
  every run;
- "garbled": the reply whole, its first byte lost to noise on the line (so
  its payload is no JSON);
- "broken": what the knob ``form`` (one of the above) sends goes out now, and
  the reply itself goes out late, when the next request comes, just before
  that one's reply (a broken first answer, then the real one in order);
- "paced": ``chunks`` (bytes) go out in place of the reply, the first at
  once and then one every ``period`` seconds on the peer's clock (a master
  that babbles or trickles), until they are all out or ``clear()``.

``stall()`` makes the peer stop reading its side of the line, so that what
the host writes fills the line's buffer; ``fill(hostPort)`` fills it and
keeps it full; ``leaveRoom()`` then lets the host write a few kilobytes more
(less than a large frame); ``resume()`` reads on.

The terminal is the one of ``pty_front.PtyPeer``: what ``send`` wrote is on
the host's line when it returns, and ``waitAnswers`` waits for replies.
``close()`` stops the thread and closes both ends; use the peer as a context
manager or close it in a fixture.
"""

import fcntl
import os
import random
import select
import struct
import termios
import threading
# Bound here: tests patch time.sleep (the drivers' pauses), never the peer's.
from time import monotonic, sleep

from peers.ifm_ip import IfmMasterModel
from peers.pty_front import WAIT, PtyPeer

MARKER = b"\x01\x01"
HEADER_SIZE = 12


def frame(payload, lower=False, marker=MARKER, length=None):
    digits = "%X" % ((len(payload) if length is None else length) ^ 0x1000000000)
    return marker + (digits.lower() if lower else digits).encode("ascii") + payload


class IfmUsbPeer(PtyPeer):
    def __init__(self, model=None, name="ifm-usb-peer"):
        self.model = model or IfmMasterModel()
        self.frames = []
        self._knobs = []
        self._copy = None
        self._later = []
        self._buffer = b""
        self._paced = []
        self._period = 0.0
        self._nextDue = None
        self._stalled = False
        self._stallSeen = threading.Event()
        self._resume_r, self._resume_w = self._resume_fds = os.pipe()
        super().__init__(name)
        self.late_sent = self.lateSent

    # -- knobs ------------------------------------------------------------------

    def knob(self, name, count=None, **params):
        with self._lock:
            self._knobs.append([name, count, params])

    def clear(self):
        with self._lock:
            self._knobs.clear()
            self._paced = []
            self._nextDue = None

    def stall(self):
        """Stop reading the line; nothing the host writes after this call
        returns is read until resume()."""
        with self._lock:
            self._stalled = True
            self._stallSeen.clear()
        os.write(self._resume_w, b"x")
        if not self._stallSeen.wait(WAIT):
            raise AssertionError("the peer did not stall within %s s" % WAIT)

    def fill(self, hostPort):
        """Write filler (no frame) to the stalled line from the host's side
        (`hostPort`, opened non-blocking as pyserial opens it) until it takes
        no more, and keep it so until resume(). The terminal moves what it
        holds to the peer's read buffer in work of its own; once that buffer
        is full (it holds 4095 bytes), nothing makes room on the line until
        the peer reads. Room that work frees after the last write would let a
        later write through: the host's output is suspended once the line is
        full."""
        fd = hostPort.fileno()
        self._fillOnce(fd)
        deadline = monotonic() + WAIT
        while self._peerWaiting() < 4095:
            if monotonic() > deadline:
                raise AssertionError("the terminal did not move the filler within %s s" % WAIT)
            # No event tells the terminal's progress: look again shortly.
            sleep(0.001)
        self._fillOnce(fd)
        self.holdHost()

    def leaveRoom(self, hostPort):
        """On a filled line, let the host write again, and take one byte of
        filler off it: the terminal then takes some kilobytes more from the
        host (the filler it moves on frees a buffer of its own), far less
        than a frame of 16 KB, while the peer still reads nothing. Returns
        once the host's side can write."""
        self.releaseHost()
        os.read(self._master, 1)
        deadline = monotonic() + WAIT
        while not select.select([], [hostPort.fileno()], [], 0)[1]:
            if monotonic() > deadline:
                raise AssertionError("the terminal made no room within %s s" % WAIT)
            # The room the terminal's work frees wakes no waiting writer:
            # look again shortly.
            sleep(0.001)

    @staticmethod
    def _fillOnce(fd):
        for size in (4096, 1):
            while True:
                try:
                    os.write(fd, b"\0" * size)
                except BlockingIOError:
                    break

    def _peerWaiting(self):
        return struct.unpack("i", fcntl.ioctl(self._master, termios.FIONREAD, b"\0\0\0\0"))[0]

    def resume(self):
        self.releaseHost()
        with self._lock:
            self._stalled = False
        os.write(self._resume_w, b"x")

    def close(self):
        super().close()
        # Once: a second close must not close descriptors that have been
        # given to someone else since.
        fds, self._resume_fds = self._resume_fds, ()
        for fd in fds:
            os.close(fd)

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

    def _serve(self):
        # PtyPeer's loop, with a stall: while stalled the line is not read.
        while True:
            with self._lock:
                stalled = self._stalled
            if stalled:
                self._stallSeen.set()
                watched, due = [self._wake_r, self._resume_r], None
            else:
                watched, due = [self._master, self._wake_r, self._resume_r], self._timers()
            ready, _, _ = select.select(watched, [], [], due)
            if self._wake_r in ready:
                return
            if self._resume_r in ready:
                os.read(self._resume_r, 64)
            if self._master not in ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                # No descriptor open on the host side right now: the next
                # open of the host wakes the select again.
                sleep(0.005)
                continue
            if data:
                self._received(data)

    def _timers(self):
        """Send the paced chunk that is due; the seconds until the next."""
        with self._lock:
            if not self._paced:
                return None
            now = monotonic()
            if now < self._nextDue:
                return self._nextDue - now
            chunk = self._paced.pop(0)
            # Due times keep to the schedule, whenever this thread runs.
            self._nextDue += self._period
        self.send(chunk)
        return 0.0

    def _received(self, data):
        self._buffer += data
        while len(self._buffer) >= HEADER_SIZE:
            if self._buffer[:2] != MARKER:
                # Not a frame start: the model never sees it.
                start = self._buffer.find(MARKER[:1], 1)
                self._buffer = self._buffer[start:] if start > 0 else b""
                continue
            length = int(self._buffer[2:HEADER_SIZE], 16) ^ 0x1000000000
            if len(self._buffer) < HEADER_SIZE + length:
                return
            raw = self._buffer[:HEADER_SIZE + length]
            self._buffer = self._buffer[HEADER_SIZE + length:]
            self.frames.append(raw)
            _fault, _status, body = self.model.handle(raw[HEADER_SIZE:].decode("ascii"))
            self._reply(body)
            self.answered()

    def _reply(self, body):
        for entry in self._later:
            entry[0] -= 1
        due = [data for left, data in self._later if left <= 0]
        self._later = [entry for entry in self._later if entry[0] > 0]
        for data in due:
            self.send(data)
        copy, self._copy = self._copy, None
        if copy is not None:
            self.send(copy)
        name, params = self._take_knob()
        if name == "silence":
            return
        if name == "lose":
            draw = params.setdefault("random", random.Random(params.get("seed", 0)))
            if draw.random() < params["rate"]:
                return
            name = None
        if name == "copy":
            self._copy = frame(body)
        if name == "broken":
            self._copy = frame(body)
            name = params["form"]
        if name == "later":
            self._later.append([params.get("requests", 1), frame(body)])
        elif name == "late":
            self.hold(frame(body))
        elif name == "behind":
            self.holdBehind(frame(body))
        elif name == "split":
            whole = frame(body)
            pieces = params.get("pieces", 3)
            cuts = [HEADER_SIZE * i // pieces for i in range(pieces)] + [HEADER_SIZE]
            parts = [whole[begin:end] for begin, end in zip(cuts, cuts[1:])]
            parts[-1] += whole[HEADER_SIZE:]
            self.send(parts[0])
            if params.get("hold"):
                self.hold(b"".join(parts[1:]))
                return
            for part in parts[1:]:
                self.waitTaken()
                self.send(part)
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
        elif name == "garbled":
            self.send(frame(b"#" + body[1:]))
        elif name == "paced":
            with self._lock:
                self._paced = list(params["chunks"])
                self._period = params["period"]
                self._nextDue = monotonic()
        else:
            self.send(frame(body))
