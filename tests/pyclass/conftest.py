import importlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
NATIVE = ROOT / "tests" / "native"


def build_testmod():
    """Build the native layer's test module (incremental) and return its folder.

    It goes through the package's own CMake module function, with warnings as
    errors; TARVIX_SANITIZE=1 in the environment builds it with the sanitizers,
    as .ci/run does for the package.
    """
    import pybind11

    sanitize = os.environ.get("TARVIX_SANITIZE") == "1"
    tag = "testmod-%s-%s%s" % (sys.implementation.cache_tag, sysconfig.get_platform(), "-asan" if sanitize else "")
    build = ROOT / "build" / tag
    if not (build / "build.ninja").exists():
        configure = [
            "cmake", "-S", str(NATIVE), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython_EXECUTABLE=%s" % sys.executable,
            "-Dpybind11_DIR=%s" % pybind11.get_cmake_dir(),
            "-DTARVIX_WERROR=ON",
            "-DTARVIX_SANITIZE=%s" % ("ON" if sanitize else "OFF"),
        ]
        subprocess.run(configure, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    result = subprocess.run(["cmake", "--build", str(build)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode:
        raise RuntimeError("building the test module failed:\n" + result.stdout.decode(errors="replace"))
    return build


@pytest.fixture(scope="session")
def testmod_dir():
    return build_testmod()


@pytest.fixture(scope="session")
def tm(testmod_dir):
    sys.path.insert(0, str(testmod_dir))
    try:
        return importlib.import_module("_pyclass_testmod")
    finally:
        sys.path.remove(str(testmod_dir))


@pytest.fixture
def run_python(testmod_dir):
    """Run a snippet in a fresh interpreter that can import the test module."""
    def run(code):
        env = dict(os.environ)
        env["PYTHONPATH"] = str(testmod_dir) + os.pathsep + env.get("PYTHONPATH", "")
        return subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=60)
    return run
