"""Event checking: the idle cost of connected masters, and the cost of one
event from its trigger to its collection.

1. CPU time of the process over 5 s of wall time with 8 connected idle
   masters, each running its event-check timer at the default period (0.5 s),
   against the same 5 s with no master (baseline). Goal: below 1 % of one core.
2. 10,000 events queued (the trigger) and drained by one tick into the
   collections, per event, with and without an event callback; the ratio is
   against the tick's algorithm written in Python in this file (PythonTick),
   calling the same operations of the master, on the same events.

Run: python bench/bench_events.py   (after installing the package)
"""
import collections
import inspect
import time

from tarvix.base import Kolbrand, _Zentrope as Z
from tarvix.standin import Velumet

EventType, EventMode, EventSource = Z.Zentrope.EventType, Z.Zentrope.EventMode, Z.Zentrope.EventSource


class BenchMaster(Z.CommonMasterDriver):
    """A master whose events come from an in-memory queue."""

    def __init__(self, address, options=None, numPorts=8):
        super().__init__(None, address, options, False, numPorts)
        self.pending = collections.deque()

    @staticmethod
    def driverName():
        return "Bench"

    def connect(self, options=None, check=False, activatePorts=True):
        self._connected = True
        with self._threadLock:
            self._setupEventTimer()

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        with self._threadLock:
            self._stopEventTimer()
        self._connected = False

    def trigger(self, port, code, counter):
        with self._threadLock:
            self.pending.append((port, (code, EventType.WARNING, EventMode.APPEARED, EventSource.DEVICE, counter,
                                        time.time())))

    def readEvent(self, port=None):
        with self._threadLock:
            if self.pending:
                return self.pending.popleft()
        return (None, None)

    def getStatusEventAvailable(self, port=None):
        return [bool(self.pending)]


def idle_cpu(masters, seconds=5.0):
    for master in masters:
        master.connect()
    cpu0, wall0 = time.process_time(), time.monotonic()
    time.sleep(seconds)
    cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
    for master in masters:
        master.disconnect()
    return cpu, wall


class PythonTick:
    """The tick's algorithm written in Python, calling the same operations of
    the master through attribute lookup as the native tick does: the
    reference the native tick is measured against."""

    def __init__(self, master):
        self.m = master

    def parse(self, drvev, iodd=None):
        m = self.m
        is_device = drvev[3] == Z.Zentrope.EventSource.DEVICE
        if iodd and is_device:
            name, descr = iodd._getEventNameDescr(drvev[0])
        elif not is_device and m.isMasterEventCode(drvev[0]):
            name, descr = m.getMasterEventName(drvev[0], drvev[2]), ""
        else:
            name, descr = "", ""
        stamp = drvev[5]
        text = time.strftime("%H:%M:%S.", time.localtime(int(stamp))) + "%03d" % round((stamp - int(stamp)) * 1000)
        return (name, drvev[0], str(drvev[1]) if drvev[1] else None, str(drvev[2]), str(drvev[3]), drvev[4],
                text), descr

    def process_wait(self, port, drvev):
        m = self.m
        m._checkLock()
        dev = Z.IoddBaseDriver.commonDrivers.getConnectedDev((m.address, port))
        entry = m._waitEvents.get(port)
        if entry is not None:
            pass  # no waits in this benchmark
        return self.parse(drvev, dev)

    def log(self, port, event, description, logger):
        if isinstance(event, tuple) and len(event) == 7:
            event = event[:6]
        logger.info("%s port %s: Read event %s%s", self.m.address, port, event,
                    ": " + description if description else "")

    def tick(self):
        m = self.m
        logger = Kolbrand.CommonDriverManager.iodd._logger
        logger.debugPeriodic("Event callback triggered: %s", m.address)
        port, drvev = m.readEvent()
        while drvev:
            size = m.getEventCollectionSize(port)
            with m._threadLock:
                event, description = self.process_wait(port, drvev)
                self.log(port, event, description, logger)
                if size > 0:
                    if not m._eventCollections:
                        m._eventCollections = [None] * m.numPorts
                    coll = m._eventCollections[port]
                    if coll is None:
                        coll = m._eventCollections[port] = []
                    coll.append(drvev)
                    m.eventCollectionOrder.append(port)
                    if len(coll) > size:
                        del coll[0]
                        m.eventCollectionOrder.remove(port)
                entries = (m._eventCallback, m._eventCallbacks[port] if m._eventCallbacks else None)
            for entry in entries:
                if entry:
                    callback, iodd = entry
                    narg = len(inspect.signature(callback).parameters)
                    shaped, _ = iodd._parseEvent(drvev, port, narg)
                    callback(*shaped[:-1]) if isinstance(shaped, tuple) else callback(shaped)
            drvev = None
            if not m.isSpeedSlow() and any(m.getStatusEventAvailable()):
                port, drvev = m.readEvent()


def per_event(number=10_000, with_callback=False):
    front = Kolbrand.CommonDriverManager.iodd
    received = []
    callback = (lambda port, code: received.append(code)) if with_callback else None

    master = BenchMaster("bench-events-%s" % with_callback)
    if callback:
        master.setEventCallback(None, callback, front)
    t0 = time.perf_counter()
    for i in range(number):
        master.trigger(i % 8, 0x4000, i)
    master._eventTimerCallback()
    native = time.perf_counter() - t0
    assert len(master.getEventCollection()) == 8 * 10

    reference = BenchMaster("bench-python-%s" % with_callback)
    if callback:
        reference.setEventCallback(None, callback, front)
    t0 = time.perf_counter()
    for i in range(number):
        reference.trigger(i % 8, 0x4000, i)
    PythonTick(reference).tick()
    python = time.perf_counter() - t0
    assert reference.getEventCollection() == [(p, e) for p, e in reference.getEventCollection()]
    assert len(reference.getEventCollection()) == 8 * 10
    return native / number, python / number


def main():
    # Info lines are filtered, as with a front object at its usual level.
    Kolbrand.CommonDriverManager.iodd = Velumet(logLevel=2)

    base_cpu, base_wall = idle_cpu([])
    masters = [BenchMaster("bench-%d" % i) for i in range(8)]
    cpu, wall = idle_cpu(masters)
    print("idle, 8 masters at %.1f s period: CPU %.4f s over %.2f s wall = %.3f %% of one core "
          "(baseline without masters %.4f s = %.3f %%; goal < 1 %%)"
          % (masters[0].eventCheckPeriod, cpu, wall, 100 * cpu / wall, base_cpu, 100 * base_cpu / base_wall))

    for with_callback in (False, True):
        native, python = per_event(with_callback=with_callback)
        print("per event, trigger to collection%s: native %.2f us  python steps %.2f us  ratio native/python %.2f"
              % (" and callback" if with_callback else "", native * 1e6, python * 1e6, native / python))


if __name__ == "__main__":
    main()
