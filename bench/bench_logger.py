"""A filtered-out Logger.debug call against a Python method that returns at once.

Run: python bench/bench_logger.py   (after installing the package)
"""
import timeit

from tarvix.base.Kolbrand import Logger


class Returns:
    def debug(self, msg, *args):
        return None


def main():
    filtered = Logger(3)  # debug is level 9: filtered out
    baseline = Returns()
    number = 2_000_000
    cases = [
        ("no argument", "obj.debug('tick')"),
        ("two arguments", "obj.debug('sent %s to %s', 'AB', 3)"),
    ]
    for label, stmt in cases:
        t_py = min(timeit.repeat(stmt, globals={"obj": baseline}, number=number, repeat=5))
        t_native = min(timeit.repeat(stmt, globals={"obj": filtered}, number=number, repeat=5))
        print("%-14s python return %6.1f ns  filtered Logger.debug %6.1f ns  ratio logger/python %.2f"
              % (label, t_py / number * 1e9, t_native / number * 1e9, t_native / t_py))


if __name__ == "__main__":
    main()
