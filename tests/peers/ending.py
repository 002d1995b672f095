"""A script that ends while its daemon threads are inside driver calls: the
pieces its child interpreter uses (imported there with `tests/` on the path),
and the test's side (`runScript`, `assertEndedCleanly`).

Once the interpreter finalises, a daemon thread that asks for the GIL again
is ended by it, inside whatever native frames it is in. To make that happen
where a test wants it, each thread waits at a `Gate`: a pipe read that
nothing answers (a silent line, a lock nobody lets go, a pause that lasts),
entered from the driver's own call through a wrapped port, socket or lock or
the patched `time.sleep`. `OpenedWhenFinalising` opens the gate only once
the interpreter finalises (its `__del__` runs as the interpreter clears the
modules, after it has begun to end daemon threads): a byte per waiting
thread; then it waits, within a bound, until every byte is taken (each
thread has left its read and asks for the GIL again at once) and every
thread that took one has ended or sleeps again. What became of the threads
then shows in the process's exit status and output, which the test checks.

`endInside(point, ...)` puts a master's daemon readers (or its event timer)
at one of the `POINTS` and returns once one of them waits there.
"""
import array
import fcntl
import os
import select
import subprocess
import sys
import termios
import threading
import time
import types

from peers.lock_double import LockDouble

# Bound of every wait of the script's own; a wait that runs out fails the
# script (or, at finalisation, lets it end as it is).
BOUND = 20.0

# The run of a script that does not end by then never will.
EXIT_BOUND = 60

# Where a thread is when the script ends.
SILENT_LINE = "a read on a silent line"
MASTER_LOCK = "a wait for the master's lock"
PAUSE = "the pause after a send"
EVENT_TIMER = "the event timer inside its poll"
BACK_TO_BACK = "reads back to back"
POINTS = (SILENT_LINE, MASTER_LOCK, PAUSE, EVENT_TIMER, BACK_TO_BACK)


class Gate:
    """Where daemon threads wait: `block()` reads one byte of a pipe, with
    the GIL released. `waitEntered(n)` waits until n threads have come to it;
    `entered` lists their native thread ids."""

    def __init__(self):
        self._read, self._write = os.pipe()
        self.entered = []
        self._cond = threading.Condition()

    def block(self):
        with self._cond:
            self.entered.append(threading.get_native_id())
            self._cond.notify_all()
        os.read(self._read, 1)

    def waitEntered(self, count, bound=BOUND):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.entered) >= count, bound):
                raise RuntimeError("%d of %d threads came to the gate" % (len(self.entered), count))


class OpenedWhenFinalising:
    """Opens `gate` for `count` threads once the interpreter finalises,
    then runs `after()`, if given.

    Everything its `__del__` uses is held here, since other modules may be
    cleared before it runs. It is kept by a module of its own, listed in
    `sys.modules`: the script's module would not do, as the frames of its
    daemon threads keep that module's namespace (and what is in it) beyond
    the clearing of the modules."""

    def __init__(self, gate, count, after=None):
        self._gate = gate
        self._count = count
        self._after = after
        self._os = types.SimpleNamespace(write=os.write, open=os.open, read=os.read, close=os.close,
                                         O_RDONLY=os.O_RDONLY)
        self._ioctl = fcntl.ioctl
        self._select = select.select
        self._monotonic = time.monotonic
        self._array = array.array
        self._fionread = termios.FIONREAD
        keeper = types.ModuleType("_openedWhenFinalising")
        keeper.kept = self
        sys.modules[keeper.__name__] = keeper

    def _untaken(self):
        left = self._array("i", [0])
        self._ioctl(self._gate._read, self._fionread, left, True)
        return left[0]

    def _running(self, tid):
        """Whether the thread runs (or waits for a processor) rather than
        sleeping or having ended."""
        try:
            fd = self._os.open("/proc/self/task/%d/stat" % tid, self._os.O_RDONLY)
        except OSError:
            return False
        try:
            stat = self._os.read(fd, 4096)
        except OSError:
            return False
        finally:
            self._os.close(fd)
        return stat.rsplit(b")", 1)[-1].split()[0] == b"R"

    def _waitUntil(self, done, deadline):
        # Lets go of the GIL between its looks.
        while not done() and self._monotonic() < deadline:
            self._select([], [], [], 0.001)

    def __del__(self):
        deadline = self._monotonic() + BOUND
        self._os.write(self._gate._write, b"x" * self._count)
        self._waitUntil(lambda: not self._untaken(), deadline)
        woken = self._gate.entered[:self._count]
        self._waitUntil(lambda: not any(self._running(tid) for tid in woken), deadline)
        if self._after is not None:
            self._after()


def never():
    return False


class GatedPort:
    """A serial port whose reads wait at `gate` (a silent line) whenever
    `waits()` says so on the reading thread; everything else is the port's
    own."""

    def __init__(self, port, gate):
        vars(self).update(_port=port, _gate=gate, waits=never)

    def __getattr__(self, name):
        return getattr(self._port, name)

    def __setattr__(self, name, value):
        if name == "waits":
            vars(self)["waits"] = value
        else:
            setattr(self._port, name, value)

    def read(self, size=1):
        if self.waits():
            self._gate.block()
            return b""
        return self._port.read(size)


class GatedSocket(GatedPort):
    """A UDP socket whose blocking receives wait at `gate` whenever `waits()`
    says so (the look for datagrams already there, without blocking, goes
    on)."""

    def recvfrom(self, size, *flags):
        if self._port.gettimeout() != 0 and self.waits():
            self._gate.block()
        return self._port.recvfrom(size, *flags)


class GatedLock(LockDouble):
    """A lock whose takes wait at `gate` first whenever `waits()` says so: a
    thread waiting for a master's lock. The driver tries a master's lock
    without blocking before it waits for it, so every take is gated."""

    def __init__(self, lock, gate):
        self._lock = lock
        self._gate = gate
        self.waits = never

    def acquire(self, blocking=True, timeout=-1):
        if self.waits():
            self._gate.block()
        return self._lock.acquire(blocking, timeout)


def gateSleeps(gate, waits):
    """`time.sleep` (the driver's pauses, looked up when it pauses) waits at
    `gate` whenever `waits()` says so; else it sleeps as ever."""
    sleep = time.sleep

    def gated(seconds):
        if waits():
            gate.block()
        else:
            sleep(seconds)

    time.sleep = gated


class Callers:
    """`count` daemon threads, each calling `call()` over and over;
    `waitCalls(n)` waits until each has made n calls."""

    def __init__(self, count, call):
        self._cond = threading.Condition()
        self._calls = [0] * count
        self.threads = [threading.Thread(target=self._loop, args=(i, call), daemon=True) for i in range(count)]
        for thread in self.threads:
            thread.start()

    def _loop(self, i, call):
        while True:
            try:
                call()
            except Exception:  # noqa: BLE001 - the thread only has to keep calling
                pass
            with self._cond:
                self._calls[i] += 1
                self._cond.notify_all()

    def waitCalls(self, count, bound=BOUND):
        with self._cond:
            if not self._cond.wait_for(lambda: min(self._calls) >= count, bound):
                raise RuntimeError("calls made by the readers: %s" % self._calls)


def options(point):
    """The master's options for `point`: event polls only where the event
    timer is the thread that waits."""
    if point == EVENT_TIMER:
        return {"eventCheckPeriod": 0.05}
    return {"eventCollectionSize": 0}


def endInside(point, master, connect, call, lineAttr="handle", gatedLine=GatedPort):
    """Connect `master` (`connect()`) and put its threads at `point`: two
    daemon threads calling `call()` (four back to back, none for the event
    timer's point), the first of which waits at `point` until the interpreter
    finalises. `lineAttr` names the attribute of the master (or else of its
    base driver) that holds its port or socket, which `gatedLine` wraps; a
    master without a line (None) has its event timer wait for its lock."""
    gate = Gate()
    locks = []
    if point == MASTER_LOCK or (point == EVENT_TIMER and lineAttr is None):
        # Put in before the connect: every step takes the master's locks
        # (its own and its link's, which may be its base driver's).
        base = vars(master).get("baseDrv")
        for owner, name in ((master, "_threadLock"), (master, "_commThreadLock"), (base, "_threadLock")):
            if owner is None or name not in vars(owner):
                continue
            held = vars(owner)[name]
            lock = next((lock for lock in locks if held in (lock, lock._lock)), None)
            if lock is None:
                lock = GatedLock(held, gate)
                locks.append(lock)
            vars(owner)[name] = lock
    connect()
    readers = []

    def reader():
        return threading.current_thread() in readers

    def eventTimer():
        return threading.current_thread() is master._eventTimer

    if point in (SILENT_LINE, EVENT_TIMER) and lineAttr is not None:
        owner = master if lineAttr in vars(master) else master.baseDrv
        line = vars(owner)[lineAttr] = gatedLine(getattr(owner, lineAttr), gate)
        line.waits = reader if point == SILENT_LINE else eventTimer
    if point == EVENT_TIMER:
        gateSleeps(gate, eventTimer)
    elif point == PAUSE:
        gateSleeps(gate, reader)
    for lock in locks:
        lock.waits = reader if point == MASTER_LOCK else eventTimer
    if point == BACK_TO_BACK:
        Callers(4, call).waitCalls(2)
        return
    if point != EVENT_TIMER:
        readers[:] = Callers(2, call).threads
    gate.waitEntered(1)
    OpenedWhenFinalising(gate, 1)


# --- the test's side ---------------------------------------------------------------------------------


def runScript(script, *args, path=()):
    """Run `script` in an interpreter of its own, with `tests/` (and the
    folders `path`) on its path: -> the finished process (output as text)."""
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.pathsep.join(str(p) for p in (tests, *path, os.environ.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=EXIT_BOUND, env=dict(os.environ, PYTHONPATH=path))


def assertEndedCleanly(done, said="the script ends"):
    """The script ran to its end (it printed `said`) and so did its
    interpreter: exit status 0, nothing reported from the exit."""
    assert done.returncode == 0, done.stderr
    assert said in done.stdout, done.stderr
    assert "Fatal Python error" not in done.stderr
    assert "Exception ignored" not in done.stderr
