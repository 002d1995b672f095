import gc
import os
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest


def _leftover_threads(before, grace=5.0):
    """Threads started by the test that are still alive once each has had
    its chance to end (a cancelled timer, a server thread after its
    shutdown): joined, with one bound for all of them, so that a slow machine
    only makes this wait longer."""
    deadline = time.monotonic() + grace
    extra = [t for t in threading.enumerate() if t not in before and t.is_alive()]
    for t in extra:
        if t is not threading.current_thread():
            t.join(max(0.0, deadline - time.monotonic()))
    return [t for t in extra if t.is_alive()]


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


def _native_flavour():
    """The environment's say on the native builds: (sanitize, optimisation level).

    TARVIX_SANITIZE=1 builds with the sanitizers, as .ci/run does for the
    package; TARVIX_OPT_LEVEL (0..3) overrides the optimisation level, as
    .ci/run does for the debug interpreter's build."""
    return os.environ.get("TARVIX_SANITIZE") == "1", os.environ.get("TARVIX_OPT_LEVEL", "")


def _tool(name):
    """A build tool of the running environment (where one was installed into
    the venv) before the one on PATH (the host's)."""
    beside = Path(sys.executable).parent / name
    return str(beside) if beside.exists() else name


def _cmake_build(folder, options):
    """Configure (once) and build (incremental) tests/native/ into `folder`."""
    sanitize, level = _native_flavour()
    cmake = _tool("cmake")
    # The sanitizer pass preloads ASan's runtime into the test process; the
    # build tools are not under test and run without it.
    env = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    if not (folder / "build.ninja").exists():
        ninja = _tool("ninja")
        if ninja != "ninja":
            options = options + ["-DCMAKE_MAKE_PROGRAM=%s" % ninja]
        configure = [
            cmake, "-S", str(NATIVE), "-B", str(folder), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARVIX_WERROR=ON",
            "-DTARVIX_SANITIZE=%s" % ("ON" if sanitize else "OFF"),
            "-DTARVIX_OPT_LEVEL=%s" % level,
        ] + options
        result = subprocess.run(configure, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        if result.returncode:
            raise RuntimeError("configuring %s failed:\n%s" % (folder.name, result.stdout.decode(errors="replace")))
    result = subprocess.run([cmake, "--build", str(folder)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if result.returncode:
        raise RuntimeError("building %s failed:\n%s" % (folder.name, result.stdout.decode(errors="replace")))
    return folder


def _flavour_suffix():
    sanitize, level = _native_flavour()
    return ("-asan" if sanitize else "") + ("-O%s" % level if level else "")


def build_native():
    """Build the native layer's test module (incremental) and return its folder.

    The module goes through the package's own CMake module function, with
    warnings as errors, for the running interpreter."""
    import pybind11

    tag = "testmod-%s%s-%s%s" % (sys.implementation.cache_tag, sys.abiflags, sysconfig.get_platform(),
                                  _flavour_suffix())
    return _cmake_build(ROOT / "build" / tag, [
        "-DTARVIX_CODEC_TESTS=OFF",
        "-DPython_EXECUTABLE=%s" % sys.executable,
        "-Dpybind11_DIR=%s" % pybind11.get_cmake_dir(),
    ])


def build_codec_tests():
    """Build the codec table tests (incremental) and return the program.

    A plain C++ program: one build per flavour serves every interpreter."""
    folder = _cmake_build(ROOT / "build" / ("codec-tests" + _flavour_suffix()), ["-DTARVIX_TEST_MODULE=OFF"])
    return folder / "codec_tests"


# What the session's tests need built, by fixture name; built once at the end
# of the collection, before the first test runs and outside every test's
# time-out (on a slow machine, or with the sanitizers, a build takes longer
# than a test may).
_NATIVE_BUILDS = {
    "native_build": ("the native layer's test module", build_native),
    "codec_tests": ("the codec table tests", build_codec_tests),
}
_native_built = {}


def _native(name):
    if name not in _native_built:
        try:
            _native_built[name] = (_NATIVE_BUILDS[name][1](), None)
        except Exception as error:  # noqa: BLE001 - reported by every test that needs it
            _native_built[name] = (None, str(error))
    return _native_built[name]


def pytest_collection_finish(session):
    if session.config.option.collectonly:
        return
    wanted = {name for item in session.items for name in getattr(item, "fixturenames", ()) if name in _NATIVE_BUILDS}
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    for name in sorted(wanted):
        if reporter is not None:
            reporter.write_line("building %s" % _NATIVE_BUILDS[name][0])
        _native(name)


def _built(name):
    result, error = _native(name)
    if error is not None:
        pytest.fail(error, pytrace=False)
    return result


@pytest.fixture(scope="session")
def native_build():
    """The folder of the native layer's test module."""
    return _built("native_build")


@pytest.fixture(scope="session")
def codec_tests():
    """The codec table tests' program."""
    return _built("codec_tests")


@pytest.fixture(scope="session")
def zm():
    """The driver module."""
    import importlib

    return importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture(scope="session")
def K():
    """The utility module."""
    from tarvix.base import Kolbrand

    return Kolbrand


@pytest.fixture
def vendor_table_kept(zm, monkeypatch):
    """Naming a master loads the vendor-ID table into a class attribute of
    the generic master; it is put back as it was after the test."""
    for name in ("_vendors", "_vendorsVersion"):
        monkeypatch.setattr(zm.IoddMasterDriver, name, zm.IoddMasterDriver.__dict__[name])


@pytest.fixture
def tick_waits(zm, monkeypatch):
    """The event tick's waits at the driver's locks made from here on, and
    what other threads got done meanwhile (peers.busy.TickWaits): ask for it
    before the masters and base drivers whose locks it is for."""
    from peers.busy import TickWaits

    waits = TickWaits()
    monkeypatch.setattr(zm, "threading", waits.module)
    return waits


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
