"""The built modules load and link nothing but the C library."""
import shutil
import subprocess

import pytest

ALLOWED = ("libc.so", "libm.so", "ld-linux")


@pytest.mark.parametrize("name", ["Kolbrand", "_Zentrope"])
def test_module_links_only_libc(name):
    module = __import__("tarvix.base." + name, fromlist=[name])
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    out = subprocess.run([readelf, "-d", module.__file__], check=True, stdout=subprocess.PIPE).stdout.decode()
    needed = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert needed, "no NEEDED entries read"
    assert [n for n in needed if not n.startswith(ALLOWED)] == []
