import gc
import os
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest


def _leftover_threads(before, grace=1.0):
    """Threads started by the test that are still alive after a short grace."""
    deadline = time.monotonic() + grace
    while True:
        extra = [t for t in threading.enumerate() if t not in before and t.is_alive()]
        if not extra or time.monotonic() >= deadline:
            return extra
        time.sleep(0.01)


def _open_ports():
    """Open sockets and terminal devices of this process, by descriptor."""
    ports = {}
    fd_dir = "/proc/self/fd"
    if not os.path.isdir(fd_dir):
        return ports
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:") or target.startswith("/dev/pts/") or target == "/dev/ptmx":
            ports[fd] = target
    return ports


@pytest.fixture(autouse=True)
def nothing_left_behind():
    """Fail a test that leaves a thread (a timer included), a socket or a serial port open."""
    threads_before = set(threading.enumerate())
    ports_before = _open_ports()
    yield
    extra = _leftover_threads(threads_before)
    if extra:
        for t in extra:
            cancel = getattr(t, "cancel", None)
            if cancel is not None:
                cancel()
        pytest.fail("test left threads running: %s" % ", ".join(sorted(t.name for t in extra)))
    leaked = {fd: target for fd, target in _open_ports().items() if ports_before.get(fd) != target}
    if leaked:
        gc.collect()
        leaked = {fd: target for fd, target in _open_ports().items() if ports_before.get(fd) != target}
    if leaked:
        pytest.fail("test left sockets or serial ports open: %s" % ", ".join(sorted(leaked.values())))


ROOT = Path(__file__).resolve().parents[1]
NATIVE = ROOT / "tests" / "native"


def build_native():
    """Build tests/native/ (incremental) and return its folder.

    It holds the native layer's test module and the codec table tests.

    The module goes through the package's own CMake module function, with warnings as
    errors; TARVIX_SANITIZE=1 in the environment builds it with the sanitizers,
    as .ci/run does for the package.
    """
    import pybind11

    sanitize = os.environ.get("TARVIX_SANITIZE") == "1"
    tag = "testmod-%s%s-%s%s" % (sys.implementation.cache_tag, sys.abiflags, sysconfig.get_platform(),
                                  "-asan" if sanitize else "")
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
def native_build():
    return build_native()


@pytest.fixture
def registry(monkeypatch):
    """A driver registry of this test's own, in place of the process-wide one."""
    import importlib

    from tarvix.base import Kolbrand

    fresh = Kolbrand.CommonDriverManager()
    monkeypatch.setattr(importlib.import_module("tarvix.base._Zentrope").IoddBaseDriver, "commonDrivers", fresh)
    return fresh


@pytest.fixture
def statistics(monkeypatch):
    """Statistics of this test's own, in place of the process-wide ones."""
    import importlib

    from tarvix.base import Kolbrand

    zm = importlib.import_module("tarvix.base._Zentrope")
    fresh = Kolbrand.Statistics(zm.driverlist)
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", fresh)
    return fresh


@pytest.fixture
def listed(monkeypatch):
    """The host's serial ports as a list the test fills; `comports` is looked up
    by the drivers at each discovery, so the patched listing is what they see."""
    import serial.tools.list_ports

    ports = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *args, **kwargs: list(ports))
    return ports
