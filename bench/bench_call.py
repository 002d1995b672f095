"""Call cost of a native method against a Python method with the same signature.

Run: python bench/bench_call.py   (builds the layer's test module if needed)
"""
import importlib
import sys
import timeit
from pathlib import Path

# The suite's own build of the native test module (incremental).
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from conftest import build_native  # noqa: E402


def import_testmod():
    sys.path.insert(0, str(build_native()))
    return importlib.import_module("_pyclass_testmod")


def main():
    tm = import_testmod()

    class Python:
        def bench3(self, a, b=1, c=2):
            return a

    class Native:
        bench3 = tm.bench3

    py_obj, native_obj = Python(), Native()
    number = 2_000_000
    cases = [("obj.bench3(1)", "positional, defaults used"), ("obj.bench3(1, c=3)", "one keyword")]
    for stmt, label in cases:
        t_py = min(timeit.repeat(stmt, globals={"obj": py_obj}, number=number, repeat=5))
        t_native = min(timeit.repeat(stmt, globals={"obj": native_obj}, number=number, repeat=5))
        print("%-28s python %6.1f ns  native %6.1f ns  ratio native/python %.2f"
              % (label, t_py / number * 1e9, t_native / number * 1e9, t_native / t_py))


if __name__ == "__main__":
    main()
