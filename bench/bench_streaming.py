"""Process-data streaming: timed sampling of a simulated port at 1 ms for 2 s.

1. Baseline: a bare RepeatTimer at 1 ms with a callback that only counts, for
   the same 2 s: the share of expected ticks the timer itself delivers.
2. The stream: `streamProcessDataStart(port, file, 1, timedSampling=True)` on
   a connected simulated master with a simulated device on the port; after
   2 s `streamProcessDataStop()`. Reported: the samples kept against the
   expected number (elapsed time / 1 ms), the ratio to the baseline's share,
   and whether the file holds exactly the table's rows.

Both run ROUNDS times (default 5); the summary gives the medians and the
goal: at least 98 % of the samples kept, the file equal to the table in
every round. The machine's load average is printed with it.

Run: python bench/bench_streaming.py [ROUNDS]   (after installing the package)
"""
import csv
import os
import statistics
import sys
import tempfile
import threading
import time

from tarvix.base import Kolbrand, _Zentrope as Z
from tarvix.standin import Velumet
from tarvix.standin_sim import SimVelumet

SAMPLE_MS = 1
SECONDS = 2.0
GOAL = 0.98


def baseline():
    ticks = [0]

    def tick():
        ticks[0] += 1

    timer = Kolbrand.RepeatTimer("bench-baseline", SAMPLE_MS / 1000, tick)
    start = time.monotonic()
    timer.start()
    time.sleep(SECONDS)
    timer.cancel()
    elapsed = time.monotonic() - start
    timer.join(5)
    return ticks[0], elapsed / (SAMPLE_MS / 1000)


def stream(path):
    Kolbrand.CommonDriverManager.iodd = Velumet()
    drv = Z.SimBaseDriver(None, None)
    try:
        master = drv.getSimMasterDrivers("sim")
        master.connect(None, True)
        device = SimVelumet().createDevice(master, 1)
        device.connect()
        device.setReadProcessData([bytes([k % 256, k // 256]) for k in range(4096)])
        start = time.monotonic()
        master.streamProcessDataStart(1, path, SAMPLE_MS, True, format="%H:%M:%S.%f")
        time.sleep(SECONDS)
        table = master.streamProcessDataStop()
        elapsed = time.monotonic() - start
        device.disconnect()
        return table, elapsed / (SAMPLE_MS / 1000)
    finally:
        drv.close()


def one_round():
    ticks, expected = baseline()
    base_share = ticks / expected
    print("baseline RepeatTimer at %d ms: %d of %d ticks (%.1f %%)" % (SAMPLE_MS, ticks, expected, 100 * base_share))

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stream.tsv")
        table, expected = stream(path)
        with open(path, newline="", encoding="utf-8") as f:
            records = list(csv.reader(f, dialect="excel-tab"))[1:]
    kept = table.count
    share = kept / expected
    agree = records == [[row[0].strftime("%H:%M:%S.%f"), Kolbrand.toHexDelim(row[1], " ")] for row in table.rows]
    print("timed stream at %d ms for %.0f s: %d of %d samples kept (%.1f %%), %.2f x baseline"
          % (SAMPLE_MS, SECONDS, kept, expected, 100 * share, share / base_share))
    print("file rows %d, table rows %d, records equal: %s" % (len(records), kept, agree))
    assert not [t for t in threading.enumerate() if t.name.startswith("Stream")]
    return base_share, share, agree


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print("load average: %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    results = [one_round() for _ in range(rounds)]
    base = statistics.median(r[0] for r in results)
    share = statistics.median(r[1] for r in results)
    agree = all(r[2] for r in results)
    met = share >= GOAL and agree
    print("median of %d rounds: baseline %.1f %%, stream %.1f %% kept (goal >= %.0f %%), file equal to the table in "
          "every round: %s; goal %s" % (rounds, 100 * base, 100 * share, 100 * GOAL, agree, "met" if met else "NOT met"))


if __name__ == "__main__":
    main()
