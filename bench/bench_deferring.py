"""What threads that defer to the event tick cost while nothing changes. The
master's lock is held directly (`with master._threadLock:`) for a few
seconds while the master's event tick waits for it, first in line; meanwhile
THREADS threads ask for the lock through the driver and defer to the tick.
The bench measures the CPU time the whole process spends per second of that
wait and the wake-ups of its threads per second (their voluntary context
switches), beside a baseline measured in the same run: as many threads
waiting as long on a plain `threading.Lock` that is held.

The master is a simulated one, whose tick is run by hand on a thread of its
own. Goal: deferring costs what waiting on the plain lock costs, a few
CPU-milliseconds and wake-ups per second at most, however many threads
defer.

Before and after in one run: `python bench/before_after.py --before PYTHON
bench/bench_deferring.py` runs it under an interpreter whose installed
tarvix is the build to compare with, then under this one, and prints each
figure with its ratio after/before.

Run: python bench/bench_deferring.py [--threads N,...] [--seconds S]
"""
import argparse
import glob
import threading
import time

SETTLE = 0.3


def wakeUps():
    """The voluntary context switches of every thread of this process."""
    total = 0
    for status in glob.glob("/proc/self/task/*/status"):
        try:
            with open(status) as lines:
                for line in lines:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def measured(seconds):
    """(CPU ms per s, wake-ups per s) of the process over `seconds`."""
    cpu, woken, began = time.process_time(), wakeUps(), time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    return (time.process_time() - cpu) * 1000 / elapsed, (wakeUps() - woken) / elapsed


def plainWait(count, seconds):
    lock = threading.Lock()
    threads = [threading.Thread(target=lambda: (lock.acquire(), lock.release())) for _ in range(count)]
    with lock:
        for thread in threads:
            thread.start()
        time.sleep(SETTLE)
        figures = measured(seconds)
    for thread in threads:
        thread.join()
    return figures


def deferring(count, seconds):
    from tarvix.base import Kolbrand, _Zentrope
    from tarvix.standin import Velumet

    Kolbrand.CommonDriverManager.iodd = Velumet()
    base = _Zentrope.SimBaseDriver()
    try:
        master = base.getSimMasterDrivers("sim")
        master.connect(None, True)
        Z = _Zentrope.Zentrope
        master.triggerEvent(1, 0x4000, Z.EventType.WARNING, Z.EventMode.APPEARED, Z.EventSource.DEVICE)
        threads = [threading.Thread(target=lambda: master.getEventCollectionSize(1)) for _ in range(count)]
        with master._threadLock:
            tick = threading.Thread(target=master._eventTimerCallback)
            tick.start()
            time.sleep(SETTLE)
            for thread in threads:
                thread.start()
            time.sleep(SETTLE)
            figures = measured(seconds)
        for thread in [tick] + threads:
            thread.join()
        return figures
    finally:
        base.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="16,64", help="numbers of deferring threads, comma separated")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each wait")
    options = parser.parse_args()
    for count in (int(n) for n in options.threads.split(",")):
        plainCpu, plainWoken = plainWait(count, options.seconds)
        cpu, woken = deferring(count, options.seconds)
        for label, plain, figure, unit in (("CPU", plainCpu, cpu, "ms CPU per s"),
                                           ("wake-ups", plainWoken, woken, "wake-ups per s")):
            print("%3d threads on a plain lock, %-8s %9.2f %s" % (count, label, plain, unit))
            print("%3d threads deferring, %-8s       %9.2f %s" % (count, label, figure, unit))
            print("%3d threads, %s deferring against the plain lock: %s" % (
                count, label, "%.2fx" % (figure / plain) if plain else "%.2f against none" % figure))


if __name__ == "__main__":
    main()
