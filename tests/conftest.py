import threading
import time

import pytest


def _leftover_threads(before, grace=1.0):
    """Threads started by the test that are still alive after a short grace."""
    deadline = time.monotonic() + grace
    while True:
        extra = [t for t in threading.enumerate() if t not in before and t.is_alive()]
        if not extra or time.monotonic() >= deadline:
            return extra
        time.sleep(0.01)


@pytest.fixture(autouse=True)
def no_thread_left_behind():
    """Fail a test that leaves a thread (a timer included) running."""
    before = set(threading.enumerate())
    yield
    extra = _leftover_threads(before)
    if extra:
        for t in extra:
            cancel = getattr(t, "cancel", None)
            if cancel is not None:
                cancel()
        pytest.fail("test left threads running: %s" % ", ".join(sorted(t.name for t in extra)))
