"""Where a step of the user's raised, on every interpreter: the traceback that
a master's timer ticks log ends with the user's own frame (file, line,
function) and the exception, and a failure the driver hands on as an object
(the context of its own error, the front's error handler) carries that frame
in its `__traceback__`."""
import threading
import traceback

import pytest

TIMEOUT = 10  # bound of the wait for the timer thread's line; never reached when all is well


def users_own_step(*args, **kwargs):
    raise ValueError("user failure")


def users_frame():
    code = users_own_step.__code__
    return 'File "%s", line %d, in %s' % (code.co_filename, code.co_firstlineno + 1, code.co_name)


def trigger(master, zm):
    z = zm.Zentrope
    master.triggerEvent(1, 40, z.EventType.NOTIFICATION, z.EventMode.SINGLE_SHOT)


def first_event_read(master, front, zm):
    master.readEvent = users_own_step
    master._eventTimerCallback()


def event_processing(master, front, zm):
    master.logEvent = users_own_step
    trigger(master, zm)
    master._eventTimerCallback()


def event_callback(master, front, zm):
    master.setEventCallback(None, users_own_step, front)
    trigger(master, zm)
    master._eventTimerCallback()


def event_callback_on_the_timer_thread(master, front, zm):
    """As in use: the tick runs on the timer's own thread, under no frame of
    the test."""
    logged = threading.Event()
    log = front._logger.log

    def log_and_tell(lvl, head, msg, *args):
        log(lvl, head, msg, *args)
        if "Event callback failed" in msg:
            logged.set()

    front._logger.log = log_and_tell
    master.eventCheckPeriod = 0.1
    master.setEventCallback(None, users_own_step, front)
    trigger(master, zm)
    try:
        assert logged.wait(TIMEOUT)
    finally:
        master.disconnect()


def stream_tick(master, front, zm):
    master.streamProcessDataStart(1, None, 2550, True)  # timed reading, the tick run here
    try:
        master.readProcessData = users_own_step
        master._pdStreamTimerCallback()
    finally:
        del master.readProcessData
        master.streamProcessDataStop()


def stream_generator_tick(master, front, zm):
    master.streamProcessDataStartCmd(1, 2550)  # the master's own sampling, the tick run here
    try:
        master.readProcessData = users_own_step
        master._pdGenStreamTimerCallback()
    finally:
        master.streamProcessDataStopCmd()


@pytest.mark.parametrize("provoke, head, prefix", [
    (first_event_read, "WARNING", "Failed to read event: user failureTraceback (most recent call last):\n"),
    (event_processing, "ERROR", "sim port 1: Failed to process event: user failure\nTraceback"),
    (event_callback, "ERROR", "sim port 1: Event callback failed: user failure\nTraceback"),
    (event_callback_on_the_timer_thread, "ERROR", "sim port 1: Event callback failed: user failure\nTraceback"),
    (stream_tick, "ERROR", "PD stream callback error: user failureTraceback"),
    (stream_generator_tick, "ERROR", "PD stream generator stopped: sim port 1: user failureTraceback"),
])
def test_logged_traceback_ends_in_the_users_own_frame(zm, connected, front, log_lines, provoke, head, prefix):
    provoke(connected, front, zm)
    texts = [text for level, text in log_lines if level == head and "user failure" in text]
    assert len(texts) == 1 and texts[0].startswith(prefix)
    trace = texts[0]
    assert users_frame() in trace
    # The user's frame is the innermost one: only its source line and the
    # exception follow it.
    assert trace.index(users_frame()) > trace.index("Traceback (most recent call last):")
    assert trace.endswith("ValueError: user failure")
    assert "File " not in trace[trace.index(users_frame()) + len(users_frame()):]


# --- a failure handed on as an object ------------------------------------------------


def users_other_step(*args, **kwargs):
    raise RuntimeError("second failure")


class KeepingHandler:
    """A front error handler that keeps what it is given."""

    def __init__(self):
        self.errors = []

    def handleError(self, error, mode=None):
        self.errors.append(error)


def device_not_found(zm, master, device):
    """The driver's own error raised while handling the user's: the user's is its context."""
    master.read = users_own_step
    with pytest.raises(zm.Kolbrand.DriverException) as raised:
        master.readPage1(1)
    return raised.value.__context__


def failed_stream_start_rolled_back(zm, master, device):
    """A clean-up step that fails after the user's step failed: the first failure is the context."""
    master.streamProcessDataStartCmd = users_own_step
    master.enableEventChecking = users_other_step
    with pytest.raises(RuntimeError, match="^second failure$") as raised:
        master.streamProcessDataStart(1)
    return raised.value.__context__


def device_information_read(zm, master, device):
    """A failed read of device information goes to the front's error handler and is read as None."""
    handler = device.iodd._errorHandler = KeepingHandler()
    device.iodd._readEx = users_own_step
    assert device.getDeviceInfo(18) is None
    (error,) = handler.errors
    return error


@pytest.mark.parametrize("hand_on", [device_not_found, failed_stream_start_rolled_back, device_information_read])
def test_failure_handed_on_carries_the_users_own_frame(zm, connected, device, hand_on):
    error = hand_on(zm, connected, device)
    assert isinstance(error, ValueError) and str(error) == "user failure"
    frames = [(frame.filename, frame.lineno, frame.name) for frame in traceback.extract_tb(error.__traceback__)]
    code = users_own_step.__code__
    assert frames[-1:] == [(code.co_filename, code.co_firstlineno + 1, code.co_name)]
