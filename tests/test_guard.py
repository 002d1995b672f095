"""The guard fixture catches what a test leaves behind."""
import textwrap
from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

CASES = {
    "thread": """
        import threading
        def test_leaks():
            timer = threading.Timer(60, lambda: None)  # outlives the guard's wait
            timer.daemon = True
            timer.start()
    """,
    "socket": """
        import socket
        keep = []
        def test_leaks():
            keep.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    """,
    "pty": """
        import os
        keep = []
        def test_leaks():
            keep.append(os.openpty())
    """,
}


@pytest.fixture
def guarded(pytester):
    pytester.makeconftest((Path(__file__).parent / "conftest.py").read_text())
    return pytester


@pytest.mark.parametrize("kind", sorted(CASES))
def test_leftovers_fail_the_test(guarded, kind):
    pytester = guarded
    pytester.makepyfile(textwrap.dedent(CASES[kind]))
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["*test left*"])


def test_clean_test_passes(guarded):
    pytester = guarded
    pytester.makepyfile("def test_ok():\n    assert True\n")
    pytester.runpytest_subprocess("-p", "no:cacheprovider").assert_outcomes(passed=1)
