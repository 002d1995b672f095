"""The ifm request codec's own C++ table (codec_table.cpp), built with the
machine's C++ compiler against the codec sources alone: no Python inside."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.slow
def test_codec_table(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    program = tmp_path / "codec_table"
    build = subprocess.run(
        [compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "src"),
         str(Path(__file__).with_name("codec_table.cpp")), str(ROOT / "src/base/_Zentrope/ifm/telegram.cpp"),
         "-o", str(program)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    assert build.returncode == 0, build.stdout.decode(errors="replace")
    run = subprocess.run([str(program)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    assert run.returncode == 0 and run.stdout.decode() == "ok\n", run.stdout.decode(errors="replace")
