import http.server
import importlib
import os
import subprocess
import sys
import textwrap
import threading
import types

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


# --- vendor-ID table -----------------------------------------------------------

VENDOR_FILE = "Vendor_ID_Table.xml"
# The namespace the driver looks for DocumentInfo in before it falls back on
# the root's first child.
VENDOR_DOC_NS = "http://www.io-link.com/IODD/2010/10"
VENDOR_TABLE_NS = "http://www.io-link.com/VendorIDTable"


def _vendor_xml(version, vendors=(), ns=VENDOR_TABLE_NS):
    """A small vendor-ID table as bytes: DocumentInfo first, in the root's
    namespace, then one Manufacturer per (id, name) pair; a name of None
    writes an empty ManufacturerName."""
    rows = "".join(
        '<Manufacturer ID="%d"><ManufacturerInfo><ManufacturerName>%s</ManufacturerName>'
        "</ManufacturerInfo></Manufacturer>" % (vid, name or "")
        for vid, name in vendors)
    xmlns = ' xmlns="%s"' % ns if ns else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<VendorIDTable%s><DocumentInfo Version="%d"/>%s'
            "</VendorIDTable>\n" % (xmlns, version, rows)).encode("utf-8")


@pytest.fixture
def vendor_env(zm, tmp_path, monkeypatch):
    """The vendor table's class state reset to "not loaded", the driver
    module's package directory moved to tmp/package (the module file is
    taken to be tmp/package/base/_Zentrope.so) and the user directory set to
    tmp/user. `write(where, data)` puts a copy in "package" or "user";
    `xml(version, vendors, ns)` builds a small table."""
    package = tmp_path / "package"
    (package / "base").mkdir(parents=True)
    user = tmp_path / "user"
    user.mkdir()
    master = zm.IoddMasterDriver
    monkeypatch.setattr(zm, "__file__", str(package / "base" / "_Zentrope.so"))
    monkeypatch.setattr(master, "_vendors", {})
    monkeypatch.setattr(master, "_vendorsVersion", 0)
    monkeypatch.setattr(master, "_userDir", str(user))
    # Never the published address: a test that downloads sets its own.
    monkeypatch.setattr(master, "_vendorUrl", "http://127.0.0.1:9/share/Downloads/" + VENDOR_FILE)
    dirs = {"package": package, "user": user}

    def write(where, data):
        path = dirs[where] / VENDOR_FILE
        path.write_bytes(data)
        return path

    return types.SimpleNamespace(master=master, vid_to_str=zm.IoddBaseDriver._vidToStr, package=package, user=user,
                                 write=write, xml=_vendor_xml,
                                 user_copy=user / VENDOR_FILE, file_name=VENDOR_FILE, doc_ns=VENDOR_DOC_NS,
                                 table_ns=VENDOR_TABLE_NS)


@pytest.fixture
def table_server(vendor_env, monkeypatch):
    """A loopback HTTP server handing out `status` and `body` for every GET,
    recording the paths asked for; `_vendorUrl` points at it."""
    state = types.SimpleNamespace(status=200, body=b"", requests=[])

    class Handler(http.server.BaseHTTPRequestHandler):
        # Keep-alive, so a download that left its connection open would
        # leave a socket behind.
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            state.requests.append(self.path)
            try:
                self.send_response(state.status)
                self.send_header("Content-Length", str(len(state.body)))
                self.end_headers()
                self.wfile.write(state.body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client stopped reading an oversized body

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), name="vendor-table-server")
    thread.start()
    monkeypatch.setattr(vendor_env.master, "_vendorUrl",
                        "http://127.0.0.1:%d/share/Downloads/%s" % (server.server_address[1], VENDOR_FILE))
    try:
        yield state
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)
