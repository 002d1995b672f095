"""Cost of Stat.add against the same record written as a plain Python class.

Drivers add two to four values per telegram, so this is the statistics' hot
path. Run: python bench/bench_stat.py   (after installing the package)
"""
import timeit
from collections import deque

from tarvix.base import Kolbrand


class PyStat:
    """The record as plain Python: the baseline."""

    def __init__(self, scale=1, strformat='%s', histSize=10):
        self.count = 0
        self.min = 1000000.0
        self.max = -1000000.0
        self._sum = 0
        self.scale = scale
        self.format = strformat
        self.hist = deque(maxlen=histSize) if histSize else None

    def add(self, value):
        self.count += 1
        self._sum += value
        if value < self.min:
            self.min = value
        if value > self.max:
            self.max = value
        self.hist.append(value)


def per_call(stmt, env, number, repeat=5):
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def side_by_side(stmt, envs, number, rounds=7):
    """Best time per call of `stmt` in each env, the envs measured in turn
    round after round, so a change of machine load hits both alike."""
    timers = [timeit.Timer(stmt, globals=env) for env in envs]
    best = [float("inf")] * len(envs)
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number) / number)
    return best


def nothing(stat):
    return None


def main():
    number = 1_000_000
    cases = [("float 0.0123", 0.0123), ("int 3", 3)]
    for label, value in cases:
        t_py, t_native = side_by_side("record.add(value)", [
            {"record": PyStat(1000, "%.3f ms"), "value": value},
            {"record": Kolbrand.Stat(1000, "%.3f ms"), "value": value},
        ], number)
        print("Stat.add(%-13s x%d  python %6.1f ns  native %6.1f ns  speed-up %.2fx"
              % (label + ")", number, t_py * 1e9, t_native * 1e9, t_py / t_native))
    # What any native method costs before its body runs: Statistics.stat(None)
    # returns at once. It bounds the speed-up that any body can reach.
    t_floor = per_call("f(None)", {"f": Kolbrand.Statistics.stat}, number)
    t_pyfloor = per_call("f(None)", {"f": nothing}, number)
    print("call floor: native function returning at once %.1f ns, python one %.1f ns"
          % (t_floor * 1e9, t_pyfloor * 1e9))


if __name__ == "__main__":
    main()
