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
