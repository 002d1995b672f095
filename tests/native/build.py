"""Build the native layer's test module (incremental) and return its folder."""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCE = Path(__file__).resolve().parent


def build_testmod():
    import pybind11

    tag = "testmod-%s-%s" % (sys.implementation.cache_tag, sysconfig.get_platform())
    build = ROOT / "build" / tag
    if not (build / "build.ninja").exists():
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython_EXECUTABLE=%s" % sys.executable,
            "-Dpybind11_DIR=%s" % pybind11.get_cmake_dir(),
        ]
        subprocess.run(configure, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    result = subprocess.run(["cmake", "--build", str(build)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode:
        raise RuntimeError("building the test module failed:\n" + result.stdout.decode(errors="replace"))
    return build


def import_testmod():
    build = str(build_testmod())
    sys.path.insert(0, build)
    try:
        import _pyclass_testmod
    finally:
        sys.path.remove(build)
    return _pyclass_testmod
