"""The driver module's `time`, with its clocks stepped by a test, or on a
host that runs the thread of a request late (in a read, or once the line
has taken a write)."""
import os
import time

import serial.serialposix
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


class AwayOnceWritten(SteppedClock):
    """A host that runs the thread of the next serial write late once the
    line has taken the bytes: the host's monotonic clock, as the driver
    module and pyserial's time-outs read it, and the `os` of pyserial's
    posix port. After `arm(ready, by)`,
    the next `os.write` of a port puts its bytes on the line, waits until
    `ready()` is true (a bounded wait of the test's, such as the master
    having answered the frame) and finds the clock `by` seconds on, where it
    stays: the thread was away that long between the line taking the frame
    and its next look at the clock. Only the clock moves; nothing sleeps.
    `install(monkeypatch, driverModule)` puts it in place for the test, as
    the driver module's `time` among the rest."""

    def __init__(self):
        super().__init__()
        self._ready = None
        self._by = 0.0

    def arm(self, ready, by):
        self._ready, self._by = ready, by

    def install(self, monkeypatch, driverModule):
        clock = self

        class PosixOs:
            def __getattr__(self, name):
                return getattr(os, name)

            def write(self, fd, data):
                written = os.write(fd, data)
                if clock._ready is not None:
                    ready, clock._ready = clock._ready, None
                    if not ready():
                        raise AssertionError("what the line took was never answered")
                    clock.monotonic_step += clock._by
                return written

        monkeypatch.setattr(driverModule, "time", self)
        monkeypatch.setattr(serial.serialposix, "os", PosixOs())
        monkeypatch.setattr(serial.serialutil.Timeout, "TIME", staticmethod(self.monotonic))
