"""A pseudo-terminal in front of an emulated USB master.

The host side opens the terminal's device path with a real ``serial.Serial``;
a thread serves the other side. ``PtyPeer`` is the terminal and its thread:
it hands what the host wrote to ``_received(data)`` and writes answers with
``send``. ``PtyFront`` is the TMG master on it: it cuts the host's bytes into
TMG telegrams by their length byte (byte 0, the whole telegram, at most 255
bytes) and hands each to the model's ``handle(request) -> list[bytes]``;
whatever the model returns is written back, one telegram after the other. A
model may also push unasked telegrams (events, stream data) with ``send``.

What ``send`` wrote is on the host's line as a whole when it returns: a
terminal moves written bytes to the reading side in a kernel work item of
its own, and a poll of the reading end waits for that work. So a test that
waits for an answer (``waitAnswers``) knows the host's next look at its line
(``in_waiting``) finds all of it; nothing depends on how fast a thread runs.

``close()`` stops the thread and closes both ends of the terminal; call it
(or use the object as a context manager) before the test ends. Closing it
while the host has the port open is the master being unplugged: the host's
next read or write fails.

Fault knobs on the wire, each for the next request answered (the model's own
`fault` covers silence, garbage, truncated and error replies):

- `split`: each telegram goes out in two writes, its first `split` bytes and
  then the rest once the host has taken the first part off its line;
- `burst`: all telegrams of one answer go out in one write;
- `glue`: bytes written right after the answer in the same write (a master
  info reply glued to another reply);
- `late`: the answer is held back until `release()`; `lateSent` is set once
  it is out.
- `behind`: every answer is held back until the next request comes, and goes
  out just before that one's answer is held in turn: a master that answers
  each request only once the host has written the next. `dropHeld()` loses
  the answer held.
- `brokenFirst`: bytes that go out in the place of the answer (a broken
  first answer: a lone length byte, a short frame, a cut or garbled reply);
  the answer itself follows once the next request comes, just before that
  one's answer: late, but in order.
- `strays`: a list of (delay, bytes) sent in the place of the answer, each
  `delay` seconds after the request came (replies of other requests in the
  middle of a wait); the answer itself is lost.
- `serviceTime`: seconds the master takes for every request before it
  answers (a busy master); 0 answers at once.

While the model streams (its `_streamPort` is set) the front sends one stream
telegram every `streamPeriod` seconds on its own.
"""
import fcntl
import os
import select
import struct
import termios
import threading
import tty
# Bound here: tests patch time.sleep (the drivers' pauses), never the peer's.
from time import monotonic, sleep

# Bound of every wait of a peer on the host; a test fails rather than hangs.
WAIT = 10.0


class PtyPeer:
    """A raw pseudo-terminal whose master end a thread serves.

    The slave end stays open for the peer's life: without it the master end
    fails with EIO between the host's opens. `answers` counts the requests
    the peer has dealt with (`answered()`): whatever it sends for one, unless
    held back, is on the wire by then. `waitAnswers(n)` waits until there
    are n; `waitIdle()` until the peer deals with nothing it has read (the
    answer the host has read may be counted a moment after it went out)."""

    def __init__(self, name):
        self._master, self._slave = os.openpty()
        # Raw from the start: no echo and no line editing before (or after)
        # the host's serial port configures the line.
        tty.setraw(self._slave)
        self.device = os.ttyname(self._slave)
        self._lock = threading.Lock()
        self._wake_r, self._wake_w = os.pipe()
        self._closing = False
        self._closed = threading.Event()
        self.answers = 0
        self._handling = False
        self._answered = threading.Condition()
        self._held = None
        self._reading = True
        self._notReading = threading.Event()
        self.lateSent = threading.Event()
        self._thread = threading.Thread(target=self._serve, name=name, daemon=True)
        self._thread.start()

    # --- the wire -------------------------------------------------------------------

    def send(self, data):
        """Write bytes to the host (an unasked telegram, or anything at all);
        they are on the host's line when this returns."""
        with self._lock:
            if self._closing:
                return
            os.write(self._master, bytes(data))
            # Polling the reading end runs the terminal's pending transfer
            # to it when nothing is readable yet.
            select.select([self._slave], [], [], 0)

    def hold(self, data):
        """Keep `data` back until `release()` (a late answer)."""
        with self._lock:
            self._held = bytes(data)

    def holdBehind(self, data):
        """Send the answer held so far, if any, and hold `data` instead."""
        with self._lock:
            previous, self._held = self._held, bytes(data)
        if previous is not None:
            self.send(previous)

    def dropHeld(self):
        """The held answer is lost: it never goes out."""
        with self._lock:
            self._held = None

    def release(self):
        """Send the held answer now; `lateSent` is set once it is out."""
        with self._lock:
            data, self._held = self._held, None
        if data is None:
            raise AssertionError("no answer is held")
        self.send(data)
        self.lateSent.set()

    def stopReading(self):
        """Take nothing more from the host (a master that stopped reading):
        once the terminal's buffer is full, the host's writes block. Returns
        once the serving thread has stopped reading."""
        self._notReading.clear()
        self._reading = False
        os.write(self._wake_w, b"r")
        if not self._notReading.wait(WAIT):
            raise AssertionError("the peer did not stop reading within %s s" % WAIT)

    def fillFrom(self, port):
        """Write zeros through the host's open `port` (its `fd`) until the
        line takes not one byte more, and keep it so until `resumeReading`;
        call it after `stopReading`. Zeros are no telegram head: a master
        skips them once it reads again.

        The terminal moves written bytes to this side in a work item of its
        own, which frees room on the host's side, until this side's buffer is
        full (`_READ_BUFFER` bytes). Room it frees after the last write
        (that work item may still run) would let a later write through: the
        host's output is suspended once the line is full (`holdHost`)."""
        deadline = monotonic() + WAIT
        while True:
            size = 4096
            while size:
                try:
                    os.write(port.fd, bytes(size))
                except BlockingIOError:
                    size //= 2
            if self._waitingHere() >= self._READ_BUFFER:
                break
            if monotonic() > deadline:
                raise AssertionError("the line did not fill within %s s" % WAIT)
            # No event tells the terminal's progress: look again shortly.
            sleep(0.001)
        self.holdHost()

    def holdHost(self):
        """Suspend the output of the host's side of the terminal, as a
        master that withdraws its flow control does: the host's writes take
        nothing, whatever room the terminal has, until `releaseHost`."""
        termios.tcflow(self._slave, termios.TCOOFF)

    def releaseHost(self):
        termios.tcflow(self._slave, termios.TCOON)

    # What the reading side of a terminal holds at most (the line
    # discipline's buffer less one byte).
    _READ_BUFFER = 4095

    def _waitingHere(self):
        return struct.unpack("i", fcntl.ioctl(self._master, termios.FIONREAD, b"\0\0\0\0"))[0]

    def resumeReading(self):
        """Read the host's line again, from what has waited on it."""
        self.releaseHost()
        self._reading = True
        os.write(self._wake_w, b"r")

    def waitTaken(self):
        """Wait until the host has read everything on its line."""
        deadline = monotonic() + WAIT
        while self._waiting() and monotonic() < deadline:
            # No event tells a reader's progress: look again shortly.
            sleep(0.001)
        if self._waiting():
            raise AssertionError("the host did not read its line within %s s" % WAIT)

    def _waiting(self):
        return struct.unpack("i", fcntl.ioctl(self._slave, termios.FIONREAD, b"\0\0\0\0"))[0]

    def answered(self):
        """One more answer is on the wire."""
        with self._answered:
            self.answers += 1
            self._answered.notify_all()

    def waitIdle(self, timeout=WAIT):
        """Wait until the peer deals with nothing it has read; False after
        `timeout`."""
        with self._answered:
            return self._answered.wait_for(lambda: not self._handling, timeout)

    def waitAnswers(self, count, timeout=WAIT):
        """Wait until `count` answers are on the wire; False after `timeout`."""
        with self._answered:
            return self._answered.wait_for(lambda: self.answers >= count, timeout)

    # --- life cycle -------------------------------------------------------------------

    def close(self):
        with self._lock:
            if self._closing:
                return
            self._closing = True
        self._closed.set()
        os.write(self._wake_w, b"x")
        self._thread.join(WAIT)
        for fd in (self._master, self._slave, self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- the serving thread -------------------------------------------------------------

    def _timers(self):
        """Send what is due on the peer's own clock; the seconds until the
        next thing is due, None for nothing."""
        return None

    def _received(self, data):
        raise NotImplementedError

    def _serve(self):
        while True:
            if self._reading:
                watched = [self._master, self._wake_r]
            else:
                watched = [self._wake_r]
                self._notReading.set()
            ready, _, _ = select.select(watched, [], [], self._timers())
            if self._wake_r in ready:
                os.read(self._wake_r, 64)
                if self._closing:
                    return
                continue
            if not ready:
                continue
            try:
                data = os.read(self._master, 4096)
            except OSError:
                # No descriptor open on the host side right now: the next
                # open of the host wakes the select again.
                sleep(0.005)
                continue
            if data:
                self._handle(data)

    def _handle(self, data):
        with self._answered:
            self._handling = True
        try:
            self._received(data)
        finally:
            with self._answered:
                self._handling = False
                self._answered.notify_all()


def _port_own(name):
    """An attribute of the double that reads and sets the port's own."""
    return property(lambda self: getattr(self.port, name), lambda self, value: setattr(self.port, name, value))


class PortDouble:
    """A double in front of the host's serial port (`port`): what it does
    not do itself is the port's own, its read and write time-outs included
    (the driver bounds each read by the one, down to a look at what waits,
    and reads the other)."""

    def __init__(self, port):
        self.port = port

    def __getattr__(self, name):
        return getattr(self.port, name)

    timeout = _port_own("timeout")
    write_timeout = _port_own("write_timeout")


class AnswerFirst(PortDouble):
    """The host's serial port for a test that needs a whole answer on the
    line before the host reads: each `write` returns once the peer has
    written its answer to it."""

    def __init__(self, port, peer):
        super().__init__(port)
        self._peer = peer

    def write(self, data):
        # The answer the host read last is counted once the peer is done
        # with its request.
        if not self._peer.waitIdle():
            raise AssertionError("the peer did not finish its last request within %s s" % WAIT)
        expected = self._peer.answers + 1
        written = self.port.write(data)
        if not self._peer.waitAnswers(expected):
            raise AssertionError("the peer did not answer within %s s" % WAIT)
        return written


class PtyFront(PtyPeer):
    def __init__(self, model, name="pty-peer"):
        self.model = model
        self.requests = []
        self._buffer = b""
        self.split = 0
        self.burst = False
        self.glue = b""
        self.late = False
        self.behind = False
        self.brokenFirst = None
        self._inOrder = None
        self.strays = []
        self.serviceTime = 0.0
        self.streamPeriod = 0.01
        self._nextSample = None
        super().__init__(name)

    def _timers(self):
        """Send a stream sample when one is due."""
        now = monotonic()
        if getattr(self.model, "_streamPort", None) is None:
            self._nextSample = None
        elif self._nextSample is None:
            self._nextSample = now + self.streamPeriod
        elif now >= self._nextSample:
            self._nextSample = now + self.streamPeriod
            self.model.streamSamples(1)
            for telegram in self.model.drain():
                self.send(telegram)
        return None if self._nextSample is None else max(0.0, self._nextSample - now)

    def _received(self, data):
        self._buffer += data
        self._cut()

    def _answer(self, telegrams):
        glue, self.glue = self.glue, b""
        late, self._inOrder = self._inOrder, None
        if late is not None:
            self.send(late)
        if self.brokenFirst is not None:
            broken, self.brokenFirst = self.brokenFirst, None
            self.send(broken)
            self._inOrder = b"".join(telegrams) + glue
            self.answered()
            return
        if self.strays:
            strays, self.strays = self.strays, []
            came = monotonic()
            for delay, data in strays:
                # Paced on the peer's clock; a close ends the pause.
                self._closed.wait(max(0.0, came + delay - monotonic()))
                self.send(data)
            self.answered()
            return
        if self.behind:
            self.holdBehind(b"".join(telegrams) + glue)
            self.answered()
            return
        if self.late:
            self.late = False
            self.hold(b"".join(telegrams) + glue)
            return
        if self.burst or glue:
            self.burst = False
            telegrams = [b"".join(telegrams) + glue]
        split, self.split = self.split, 0
        for telegram in telegrams:
            if split and len(telegram) > split:
                self.send(telegram[:split])
                self.waitTaken()
                self.send(telegram[split:])
            else:
                self.send(telegram)
        self.answered()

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
            if self.serviceTime:
                # The master's own pace; a close ends the pause.
                self._closed.wait(self.serviceTime)
            self._answer(list(self.model.handle(request) or []))
