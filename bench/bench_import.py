"""Import time of the two native modules in a fresh interpreter.

Each measurement runs in a new interpreter and the minimum of several runs
is kept. Printed against two baselines measured in the same run:
- json + enum: a floor for any module that builds enumerations;
- the packages the two modules import (standard modules, psutil, urllib3,
  bitstring, getmac, prettytable, pyserial), so the difference is what the
  module bodies themselves cost; these are also timed alone, with the
  dependencies imported before the clock starts.

Run: python bench/bench_import.py [runs]
"""
import subprocess
import sys

TIMED = """
import time
%s
t0 = time.perf_counter()
%s
print(time.perf_counter() - t0)
"""

FLOOR = "import json, enum"
DEPENDENCIES = (
    "import enum, urllib.parse, collections, xml.etree.ElementTree, inspect, array, platform, os, io, struct, re, "
    "json, time, datetime, threading, socket, ipaddress, zlib, psutil, shutil, tempfile, csv, queue, base64, "
    "bitstring, urllib3, getmac, hashlib, traceback, ctypes, prettytable\n"
    "try:\n    import serial.tools.list_ports\nexcept ImportError:\n    pass"
)
MODULES = "import tarvix.base.Kolbrand, tarvix.base._Zentrope"


def measure(statement, runs, setup="pass"):
    best = float("inf")
    for _ in range(runs):
        code = TIMED % (setup, statement)
        out = subprocess.run([sys.executable, "-c", code], check=True, stdout=subprocess.PIPE)
        best = min(best, float(out.stdout))
    return best


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    measure(MODULES, 2)  # warm the file cache
    floor = measure(FLOOR, runs)
    deps = measure(DEPENDENCIES, runs)
    modules = measure(MODULES, runs)
    bodies = measure(MODULES, runs, setup=DEPENDENCIES)
    print("Python %s, minimum of %d fresh interpreters" % (sys.version.split()[0], runs))
    print("json + enum                 %7.1f ms" % (floor * 1e3))
    print("dependencies only           %7.1f ms" % (deps * 1e3))
    print("Kolbrand + _Zentrope        %7.1f ms  (ratio to json + enum %.1f, to dependencies %.2f)"
          % (modules * 1e3, modules / floor, modules / deps))
    print("module bodies alone         %7.1f ms  (dependencies imported beforehand)" % (bodies * 1e3))


if __name__ == "__main__":
    main()
