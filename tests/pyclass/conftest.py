import importlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCE = ROOT / "tests" / "native"


def build_testmod():
    """Build the layer's test module into build/ (incremental) and return its folder."""
    tag = "testmod-%s-%s" % (sys.implementation.cache_tag, sysconfig.get_platform())
    build = ROOT / "build" / tag
    import pybind11

    env = dict(os.environ)
    configure = [
        "cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DPython_EXECUTABLE=%s" % sys.executable,
        "-Dpybind11_DIR=%s" % pybind11.get_cmake_dir(),
    ]
    if not (build / "build.ninja").exists():
        subprocess.run(configure, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    result = subprocess.run(["cmake", "--build", str(build)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)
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
