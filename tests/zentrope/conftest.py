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
