"""The driver module's `time` on a clock of the test's own.

`VirtualClock` moves only when the driver waits on a scripted line (the
line moves `now` by the time the wait takes there), when the driver sleeps,
or when the test moves it (`advance`, or `now` itself). So a time the driver
computes (a request's deadline, a frame's allowance) meets the line's script
exactly, whatever the host does meanwhile. `monotonic` is `now`; the wall
clock `time` runs with it from where the real one stood when the clock was
made. Everything else is the real module's.
"""
import time


class VirtualClock:
    def __init__(self):
        self.now = 0.0
        self._wallStart = time.time()

    def __getattr__(self, name):
        return getattr(time, name)

    def monotonic(self):
        return self.now

    def time(self):
        return self._wallStart + self.now

    def sleep(self, seconds):
        self.advance(seconds)

    def advance(self, seconds):
        self.now += max(0.0, float(seconds))
