import importlib
import os
import subprocess
import sys

import pytest


@pytest.fixture(scope="session")
def testmod_dir(native_build):
    return native_build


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
