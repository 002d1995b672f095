"""The driver module's `time`, with its clocks stepped by a test, or on a
host that runs the thread of a request late (in a read, or once the line
has taken a write)."""
import threading
import time

import serial
import serial.serialutil


class SteppedClock:
    """Stands in for the driver module's `time`: `monotonic` and `time` run
    on from where the test's steps put them; the rest is the real module."""

    def __init__(self):
        self.monotonic_step = 0.0
        self.wall_step = 0.0

    def __getattr__(self, name):
        return getattr(time, name)

    def monotonic(self):
        return time.monotonic() + self.monotonic_step

    def time(self):
        return time.time() + self.wall_step


class WakesLate(SteppedClock):
    """A host that runs the thread of the next request late, for a test that
    stages what happens while the thread is away: after `arm(ready, by)`, that
    request takes its deadline on time (its first look at the monotonic
    clock); its `look`-th look (by default the next: its first read on a
    connection already made) returns only once `ready()` is true (a bounded
    wait of the test's, such as a peer having written its reply) and finds
    the clock `by` seconds on, where it stays."""

    def __init__(self):
        super().__init__()
        self._ready = None
        self._by = 0.0
        self._late = 0
        self._looks = 0

    def arm(self, ready, by, look=2):
        self._ready, self._by, self._late, self._looks = ready, by, look, 0

    def monotonic(self):
        if self._ready is not None:
            self._looks += 1
            if self._looks == self._late:
                ready, self._ready = self._ready, None
                if not ready():
                    raise AssertionError("what was staged while the thread was away never happened")
                self.monotonic_step += self._by
        return super().monotonic()


def watchWrites(monkeypatch, taken, *ports):
    """For the test, `taken(port)` runs on the driver's thread each time the
    driver takes the `write` of one of `ports`, or of a port it opens from
    then on (`serial.Serial`), just before it writes: the port is
    pyserial's own still, written as the driver writes any."""

    def watched(cls):
        class Watched(cls):
            @property
            def write(self):
                taken(self)
                return cls.write.__get__(self)
        return Watched

    monkeypatch.setattr(serial, "Serial", watched(serial.Serial))
    for port in ports:
        monkeypatch.setattr(port, "__class__", watched(type(port)))


class AwayOnceWritten(SteppedClock):
    """A host that runs the thread of the next serial write late once the
    line has taken the frame: the host's monotonic clock, as the driver
    module and pyserial's time-outs read it. After `arm(ready, by)`, once the
    driver has taken a port's write for its next frame, that thread's next
    look at the clock waits until `ready()` is true (a bounded wait of the
    test's, such as the master having answered the frame) and finds the
    clock `by` seconds on, where it stays: the thread was away that long
    between the line taking the frame and that look (a write looks at the
    clock only while the line takes nothing). Only the clock moves; nothing
    sleeps; `away` tells that the look came. `install(monkeypatch,
    driverModule, *ports)` puts it in place for the test, as the driver
    module's `time` among the rest, for the writes of `ports` and of the
    ports opened from then on."""

    def __init__(self):
        super().__init__()
        self._ready = None
        self._by = 0.0
        self._writer = None
        self.away = False

    def arm(self, ready, by):
        self._ready, self._by, self._writer = ready, by, None

    def _taken(self, port):
        if self._ready is not None and self._writer is None:
            self._writer = threading.current_thread()

    def monotonic(self):
        if self._writer is not None and self._writer is threading.current_thread():
            ready, self._ready, self._writer = self._ready, None, None
            if not ready():
                raise AssertionError("what the line took was never answered")
            self.monotonic_step += self._by
            self.away = True
        return super().monotonic()

    def install(self, monkeypatch, driverModule, *ports):
        monkeypatch.setattr(driverModule, "time", self)
        monkeypatch.setattr(serial.serialutil.Timeout, "TIME", staticmethod(self.monotonic))
        watchWrites(monkeypatch, self._taken, *ports)
