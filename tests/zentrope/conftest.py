import importlib
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(scope="session")
def zm():
    return importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture
def run_python():
    """Run a snippet in a fresh interpreter; returns the completed process."""
    def run(code):
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=dict(os.environ), timeout=60)
    return run


# A meta-path finder that makes the named modules (and their submodules)
# unimportable, for snippets run by `run_python`: `hide(names, error)`.
HIDE_PACKAGES = """
import sys

class _Hide:
    def __init__(self, names, error):
        self.names, self.error = names, error
    def find_spec(self, name, path=None, target=None):
        if any(name == n or name.startswith(n + ".") for n in self.names):
            raise self.error("No module named %r" % name)
        return None

def hide(names, error=ModuleNotFoundError):
    finder = _Hide(set(names), error)
    sys.meta_path.insert(0, finder)
    return finder
"""


# Members still waiting for their behaviour, reported once at the end of the
# run by test_stubs.py: {class qualname: [member names]}.
STUBS_KEY = pytest.StashKey[dict]()


def pytest_terminal_summary(terminalreporter, config):
    stubs = config.stash.get(STUBS_KEY, None)
    if stubs is None:
        return
    total = sum(len(names) for names in stubs.values())
    terminalreporter.section("stubs still present in tarvix.base._Zentrope: %d" % total, sep="-")
    for owner, names in stubs.items():
        line = "%s: %d" % (owner, len(names))
        if config.option.verbose > 0:
            line += " (" + ", ".join(names) + ")"
        terminalreporter.write_line(line)


# --- Driver framework doubles ---------------------------------------------------


@pytest.fixture
def registry(zm):
    """The process-wide driver registry that every base driver shares."""
    return zm.IoddBaseDriver.commonDrivers


@pytest.fixture
def base_driver_class(zm, registry):
    """A concrete base driver over the root, built the way the system's own
    base drivers are: inactive first, then the root's constructor, then active
    and registered. It records what reaches its abstract operations in
    `journal`. Every driver still registered at the end is closed."""
    made = []

    class FakeBaseDriver(zm.IoddBaseDriver):
        info = {"name": "Fake", "version": "1.2.3", "build": "0004", "date": "2026/12/12"}

        def __init__(self, driverPaths=None, options=None):
            self._active = False
            super().__init__(driverPaths, options)
            self.journal = []
            self._active = True
            registry.addBaseDriver(self)
            made.append(self)

        @staticmethod
        def driverName():
            return "Fake"

        def getDriverInfo(self):
            return self.info

        def getMaster(self, target, options=None, connect=False):
            self.journal.append(("getMaster", target, options, connect))
            return "master of %s" % (target,)

    yield FakeBaseDriver
    for drv in made:
        if registry.checkBaseDriverActive(type(drv)):
            drv.close()
        drv._active = False


class RecordingStatistics:
    """Stands in for `IoddBaseDriver.globalStat`: answers each request with a
    tuple naming it, and keeps the requests in order."""

    def __init__(self):
        self.requests = []

    def getMasterStatistics(self, drv, addr=None):
        self.requests.append(("getMasterStatistics", drv, addr))
        return ("master", addr)

    def getDevStatistics(self, drv, port=None, address=None):
        self.requests.append(("getDevStatistics", drv, port, address))
        return ("device", port, address)


@pytest.fixture
def recording_statistics(zm, monkeypatch):
    stats = RecordingStatistics()
    monkeypatch.setattr(zm.IoddBaseDriver, "globalStat", stats)
    return stats
