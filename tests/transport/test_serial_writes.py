"""A master's serial write, on both USB families, while its line takes
nothing: bounded by the port's write time-out whatever the line does, with
the other threads, a signal's handler and a close of the port going on
meanwhile, and the port's settings left to its owner."""
import json
import platform
import threading
import time

import pytest
import serial

from tarvix.base import Kolbrand
from tarvix.standin import Velumet

from peers.ifm_ip import IfmMasterModel
from peers.ifm_usb import IfmUsbPeer
from peers.pty_front import WAIT, PtyFront
from peers.races import signalledWhen
from peers.stepped_clock import SteppedClock, watchWrites
from peers.tmg_master import TmgDevice, TmgMasterModel
from transport_doubles import zm

# What a loaded host may add to a wait measured on the real clock.
HOST_ROOM = 1.0
# The numbers of the kernel's poll calls, as a thread's `syscall` file in
# /proc shows the call it waits in.
POLL_CALLS = {"x86_64": {"7", "271"}, "aarch64": {"73"}}.get(platform.machine(), set())
# ... and of its select calls, in which pyserial's read waits.
SELECT_CALLS = {"x86_64": {"23", "270"}, "aarch64": {"72"}}.get(platform.machine(), set())


# A master's time-outs: a request's wait that no test here runs out.
TIME_OUTS = {"timeout": 5.0, "receiveRetries": 1}


class Line:
    """A connected master of one family on its emulated master's terminal:
    `ask()` makes a request that gives `value`."""

    def __init__(self, family):
        if family == "TMG over USB":
            model = TmgMasterModel(vendorId=1)
            model.plug(0, TmgDevice(params={(0x40, 0): b"v40"}))
            self.peer = PtyFront(model)
            self.base = zm.TmgUsbSerialBaseDriver()
            self.master = zm.TmgUsbSerialMasterDriver(self.base, self.peer.device,
                                                      dict(TIME_OUTS, activatePorts="off"), connect=True)
            self.master.disableEventChecking()
            self.ask = lambda: bytes(self.master.read(0, 0x40, 0, None, None))
            self.value = b"v40"
        else:
            self.peer = IfmUsbPeer(IfmMasterModel())
            self.base = zm.IfmUsbSerialBaseDriver()
            self.master = zm.IfmUsbSerialMasterDriver(self.base, self.peer.device,
                                                      dict(TIME_OUTS), True)
            self.ask = lambda: bytes(self.master.read(0, 16, 0, None))
            self.value = b"ifm electronic gmbh"
        self.port = self.master.handle

    def close(self):
        try:
            if self.master.connected():
                self.master.disconnect(force=True)
        finally:
            self.port.close()
            self.base.close()
            self.peer.close()


@pytest.fixture(params=["TMG over USB", "ifm over USB"])
def line(request, registry, statistics, vendor_table_kept, monkeypatch):
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", Velumet())
    made = Line(request.param)
    yield made
    made.close()


class WriteStage(SteppedClock):
    """The driver module's clock while the driver's next write to `line`'s
    port waits for room. Once the driver takes the port's write, the host's
    output is held (the line takes nothing) and each look of that thread at
    the clock runs the next of `looks` (each given the stage) until `stop()`;
    then the looks are the request's own again. A look beyond `looks` fails
    the request with AssertionError: the write woke with no room while it
    should have waited on. `waiting` is set at the first look."""

    def __init__(self, line, monkeypatch, looks, more=False):
        super().__init__()
        self.line = line
        self.looks = list(looks)
        self.more = more
        self.waiting = threading.Event()
        self.threads = []
        self._writer = None
        self._watching = False
        monkeypatch.setattr(zm, "time", self)
        watchWrites(monkeypatch, self._taken, line.port)

    def _taken(self, port):
        if self._writer is None:
            self._writer = threading.current_thread()
            self._watching = True
            self.line.peer.holdHost()

    def monotonic(self):
        if self._watching and threading.current_thread() is self._writer:
            self.waiting.set()
            if self.looks:
                self.looks.pop(0)(self)
            elif not self.more:
                raise AssertionError("the write woke with no room on the line")
        return super().monotonic()

    def inItsWait(self):
        """Wait (bounded) until the writing thread waits in the kernel for
        room on its line; False if it does not within the bound."""
        return self.waiting.wait(WAIT) and self._waitsIn(POLL_CALLS)

    def inARead(self):
        """Wait (bounded) until the writing thread, its write done, waits in
        the kernel for bytes on its line; False if it does not within the
        bound."""
        return self._waitsIn(SELECT_CALLS)

    def _waitsIn(self, kernelCalls):
        calls = "/proc/self/task/%d/syscall" % self._writer.native_id
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with open(calls) as state:
                if state.read().split(" ", 1)[0] in kernelCalls:
                    return True
            # No event tells where another thread waits: look again shortly.
            time.sleep(0.001)
        return False

    def stop(self):
        """The looks are the request's own from now on."""
        self._watching = False

    def release(self):
        """The line takes bytes again, and the looks are the request's own."""
        self.stop()
        self.line.peer.releaseHost()

    def meanwhile(self, action):
        """`action()` on a thread of its own."""
        thread = threading.Thread(target=action, name="meanwhile")
        self.threads.append(thread)
        thread.start()

    def join(self):
        for thread in self.threads:
            thread.join(WAIT)
            assert not thread.is_alive(), "the other thread did not end"


def nothing(stage):
    pass


def timed(call):
    """(what `call()` returned or raised, seconds on the real clock)."""
    began = time.monotonic()
    try:
        outcome = call()
    except Exception as error:  # noqa: BLE001 - the outcome is what the test looks at
        outcome = error
    return outcome, time.monotonic() - began


def test_a_line_that_takes_nothing_fails_the_write_at_its_write_time_out(line, monkeypatch):
    line.port.write_timeout = 0.2
    stage = WriteStage(line, monkeypatch, [], more=True)
    outcome, took = timed(line.ask)
    assert isinstance(outcome, serial.SerialTimeoutException) and str(outcome) == "Write timeout", outcome
    # Not before its time, and not much after it.
    assert 0.2 <= took < 0.2 + HOST_ROOM
    stage.release()
    assert line.ask() == line.value


def test_a_thread_that_looks_late_writes_what_the_line_takes_by_then(line, monkeypatch):
    line.port.write_timeout = 0.1

    def awayWhileTheLineFreed(stage):
        # The wait for room ran out, and the thread looks at its clock only
        # long after the line took bytes again, within the request's wait.
        stage.release()
        stage.monotonic_step += 1.0

    WriteStage(line, monkeypatch, [nothing, awayWhileTheLineFreed])
    assert line.ask() == line.value


# (the port's write time-out while the write waits: None waits for the line)
@pytest.mark.parametrize("timeout", [WAIT, None, 30 * 24 * 3600.0, 1e300], ids=["seconds", "None", "30 days", "1e300"])
def test_while_a_write_waits_for_room_other_threads_run_and_the_ports_settings_stay_its_owners(
        line, monkeypatch, timeout):
    port = line.port
    port.write_timeout = timeout
    seen = []

    def owner():
        # The port's owner, on another thread, reads and sets its write
        # time-out while the write waits, then the master reads again.
        if stage.inItsWait():
            seen.append(port.write_timeout)
            port.write_timeout = 0.5
        stage.release()

    stage = WriteStage(line, monkeypatch, [lambda stage: stage.meanwhile(owner)])
    assert line.ask() == line.value
    stage.join()
    assert seen == [timeout] and port.write_timeout == 0.5


class Interrupted(Exception):
    pass


def freeTheLine(stage):
    stage.release()


def raiseInterrupted(stage):
    stage.stop()
    raise Interrupted("from the handler")


# (what the application's signal handler does, what the request then gives)
SIGNALLED = {
    "returns": (freeTheLine, None),
    "raises": (raiseInterrupted, Interrupted),
}


@pytest.mark.parametrize("handled", list(SIGNALLED))
def test_a_signal_during_the_wait_runs_its_handler_at_once(line, monkeypatch, handled):
    handler, raised = SIGNALLED[handled]
    # A wait without a bound, which the signal's handler ends; should the
    # handler not run in it, the line is freed at the bound instead.
    line.port.write_timeout = None
    stage = WriteStage(line, monkeypatch, [nothing])
    freed = []

    def freeAtTheBound():
        if not began.wait(WAIT):
            freed.append("the handler did not run while the write waited")
            stage.release()

    with signalledWhen(stage.inItsWait, lambda: handler(stage)) as began:
        stage.meanwhile(freeAtTheBound)
        outcome, _ = timed(line.ask)
    stage.join()
    assert freed == [], freed
    if raised is None:
        assert outcome == line.value
    else:
        assert isinstance(outcome, raised), outcome
        stage.release()
        assert line.ask() == line.value


def test_a_port_closed_during_a_write_ends_it_at_once(line, monkeypatch):
    port = line.port
    port.write_timeout = WAIT

    def closing(stage):
        stage.stop()
        stage.meanwhile(lambda: stage.inItsWait() and port.close())

    stage = WriteStage(line, monkeypatch, [closing])
    outcome, took = timed(line.ask)
    stage.join()
    assert isinstance(outcome, zm.Kolbrand.MasterNotConnectedException), outcome
    # At the close, long before the write time-out.
    assert took < WAIT / 2


@pytest.fixture
def ifm_line(registry, statistics, vendor_table_kept, monkeypatch):
    """The line of an ifm master over USB alone."""
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", Velumet())
    made = Line("ifm over USB")
    yield made
    made.close()


def test_a_write_that_waited_for_the_line_leaves_the_reply_its_whole_wait(ifm_line, monkeypatch):
    # No write time-out: the write waits while the line takes nothing, here
    # far longer than the request's wait for its reply on the driver's
    # clock. The master has the frame once the line takes it again, and its
    # answer goes out once the driver waits for it.
    line = ifm_line
    line.port.write_timeout = None
    line.peer.knob("late", count=1)
    answered = line.peer.answers
    released = []

    def answerOnceTheDriverWaits(stage):
        stopped = stage.inItsWait()
        stage.release()
        released.append(stopped and line.peer.waitAnswers(answered + 1) and stage.inARead())
        line.peer.release()

    def stoppedLong(stage):
        stage.monotonic_step += 10 * TIME_OUTS["timeout"] * TIME_OUTS["receiveRetries"]
        stage.meanwhile(lambda: answerOnceTheDriverWaits(stage))

    stage = WriteStage(line, monkeypatch, [stoppedLong])
    assert line.ask() == line.value
    stage.join()
    assert released == [True]


def test_a_frame_the_line_takes_in_parts_goes_out_whole_and_once(ifm_line):
    line = ifm_line
    # Far more than the terminal holds: the line takes it in parts as the
    # master reads.
    text = '{"code":"request","cid":7,"adr":"%s"}' % ("x" * 300000)
    reply = json.loads(line.master._sendRcv(line.master.address, text, None))
    assert reply["code"] == 400 and reply["cid"] == 7
    assert line.peer.frames[-1] == b"\x01\x0110%08X" % len(text) + text.encode("ascii")
