"""The pure codecs' C++ table tests (tests/native/codec_tests.cpp) pass."""
import subprocess


def test_codec_tables(codec_tests):
    result = subprocess.run([str(codec_tests)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=60)
    output = result.stdout.decode(errors="replace")
    assert result.returncode == 0, output
    assert output.endswith("codec tables ok\n")
