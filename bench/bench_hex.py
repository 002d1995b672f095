"""toHexDelim on one 64-byte telegram against the same formatting in plain Python.

Run: python bench/bench_hex.py   (after installing the package)
"""
import timeit

from tarvix.base import Kolbrand


def python_hex_delim(data, delim="."):
    return delim.join("%02X" % b for b in data)


def main():
    data = bytes(range(64))
    assert Kolbrand.toHexDelim(data, ".") == python_hex_delim(data)
    number = 200_000
    cases = [
        ("bytes, '.'", "f(data, '.')", data),
        ("bytearray, '.'", "f(data, '.')", bytearray(data)),
        ("list of ints, '.'", "f(data, '.')", list(data)),
    ]
    for label, stmt, arg in cases:
        t_py = min(timeit.repeat(stmt, globals={"f": python_hex_delim, "data": arg}, number=number, repeat=5))
        t_native = min(timeit.repeat(stmt, globals={"f": Kolbrand.toHexDelim, "data": arg}, number=number, repeat=5))
        print("%-20s python %8.1f ns  toHexDelim %8.1f ns  speed-up %.1fx"
              % (label, t_py / number * 1e9, t_native / number * 1e9, t_py / t_native), flush=True)


if __name__ == "__main__":
    main()
