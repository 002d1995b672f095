"""The built modules load and link nothing but the C library."""
import shutil
import subprocess

import pytest

ALLOWED = ("libc.so", "libm.so", "ld-linux")


def readelf(name, *options):
    """readelf's output for the installed shared library of module `name`."""
    module = __import__("tarvix.base." + name, fromlist=[name])
    program = shutil.which("readelf")
    if program is None:
        pytest.skip("readelf is not installed")
    return subprocess.run([program, *options, module.__file__], check=True,
                          stdout=subprocess.PIPE).stdout.decode()


@pytest.mark.parametrize("name", ["Kolbrand", "_Zentrope"])
def test_module_links_only_libc(name):
    out = readelf(name, "-d")
    needed = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert needed, "no NEEDED entries read"
    if any(n.startswith("libasan") for n in needed):
        pytest.skip("sanitizer build: links the C++ and sanitizer runtimes dynamically")
    assert [n for n in needed if not n.startswith(ALLOWED)] == []


@pytest.mark.parametrize("name", ["Kolbrand", "_Zentrope"])
def test_module_exports_only_its_init_function(name):
    out = readelf(name, "--dyn-syms", "-W")
    # Num: Value Size Type Bind Vis Ndx Name
    rows = [line.split() for line in out.splitlines() if line.strip()[:1].isdigit()]
    defined = [r[7] for r in rows if len(r) >= 8 and r[6] != "UND" and r[4] != "LOCAL"]
    assert defined == ["PyInit_" + name]
