"""The driver module's `time`, with its clocks stepped by a test."""
import time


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
