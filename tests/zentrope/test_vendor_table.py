"""The vendor-ID table: reading one copy, loading the newer of the package and
user copies, the vendor-name lookup, and the update by download from a
loopback server."""
import os
import socket
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import pytest
import urllib3

from peers.stepped_clock import WakesLate
from peers.trickle import trickle_answer
from tarvix.base import Kolbrand
from tarvix.standin import Velumet


def manufacturer(vid, name, prefix=""):
    return ('<{p}Manufacturer ID="{vid}"><{p}ManufacturerInfo><{p}ManufacturerName>{name}</{p}ManufacturerName>'
            "</{p}ManufacturerInfo></{p}Manufacturer>").format(p=prefix, vid=vid, name=name)


# --- reading one copy ------------------------------------------------------------

DOC = "{doc}"  # replaced by the driver's document namespace

READS = [
    pytest.param('<T xmlns="urn:vid"><DocumentInfo Version="5"/>%s%s</T>'
                 % (manufacturer(1, "Alpha"), manufacturer(42, "Beta")),
                 (5, {1: "Alpha", 42: "Beta"}), id="root-namespace"),
    pytest.param('<T><DocumentInfo Version="3"/>%s</T>' % manufacturer(7, "Plain"),
                 (3, {7: "Plain"}), id="no-namespace"),
    pytest.param('<T xmlns="urn:vid" xmlns:d="{doc}"><Other/><d:DocumentInfo Version="9"/>%s</T>'
                 % manufacturer(1, "A"), (9, {1: "A"}), id="document-namespace-not-first"),
    pytest.param('<x:T xmlns:x="urn:vid" xmlns:o="urn:other"><o:DocumentInfo Version="2"/>%s%s</x:T>'
                 % (manufacturer(1, "Mine", "x:"), manufacturer(2, "Foreign", "o:")),
                 (2, {1: "Mine"}), id="foreign-namespace-ignored"),
    pytest.param('<T><DocumentInfo Version="1"/>%s%s%s</T>'
                 % (manufacturer(5, "First"), manufacturer(6, "Other"), manufacturer(5, "Later")),
                 (1, {5: "Later", 6: "Other"}), id="duplicate-id-keeps-later"),
    pytest.param('<T><DocumentInfo Version="1"/>%s</T>' % manufacturer(8, ""), (1, {8: None}),
                 id="empty-name-is-none"),
    pytest.param('<T><DocumentInfo Version="4"/></T>', (4, {}), id="no-manufacturers"),
]


@pytest.mark.parametrize("text, expected", READS)
def test_read_one_copy(vendor_env, tmp_path, text, expected):
    path = tmp_path / "table.xml"
    path.write_text(text.replace(DOC, vendor_env.doc_ns))
    assert vendor_env.master._readVendorListEx(str(path)) == expected


NO_INFO = "Could not find DocumentInfo in Vendor ID file."
REFUSED = "must not declare a DOCTYPE or entities"

BAD_FILES = [
    pytest.param(b'<T><Info Version="1"/><DocumentInfo Version="1"/></T>', Kolbrand.VelumetException, NO_INFO,
                 id="documentinfo-not-first"),
    pytest.param(b"<T/>", Kolbrand.VelumetException, NO_INFO, id="empty-root"),
    pytest.param(b"<T><DocumentInfo/></T>", KeyError, "Version", id="no-version"),
    pytest.param(b'<T><DocumentInfo Version="v1"/></T>', ValueError, "v1", id="version-not-integer"),
    pytest.param(('<T><DocumentInfo Version="1"/>%s</T>' % manufacturer("0x10", "Hex")).encode(), ValueError,
                 "0x10", id="id-not-decimal"),
    pytest.param(b'<T><DocumentInfo Version="1"/><Manufacturer ID="3"/></T>', AttributeError, "text",
                 id="no-name-element"),
    pytest.param(b'<T><DocumentInfo Version="1"/><Manufacturer ID="3"><Manu', ET.ParseError, None,
                 id="truncated"),
    pytest.param(b'<!DOCTYPE T [<!ENTITY a "aaaaaaaa">]><T><DocumentInfo Version="1"/>&a;</T>',
                 Kolbrand.VelumetException, REFUSED, id="internal-entity"),
    pytest.param(b'<!DOCTYPE T SYSTEM "file:///etc/passwd"><T><DocumentInfo Version="1"/></T>',
                 Kolbrand.VelumetException, REFUSED, id="external-doctype"),
    pytest.param('<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE T [<!ENTITY a "b">]><T/>'.encode("utf-16"),
                 Kolbrand.VelumetException, REFUSED, id="doctype-in-utf16"),
    pytest.param(b'<T><DocumentInfo Version="1"/><Manufacturer ID="3">&a;</Manufacturer></T>', ET.ParseError,
                 "undefined entity", id="undeclared-entity"),
]


@pytest.mark.parametrize("data, error, text", BAD_FILES)
def test_read_one_copy_fails(vendor_env, tmp_path, data, error, text):
    path = tmp_path / "table.xml"
    path.write_bytes(data)
    with pytest.raises(error, match=text):
        vendor_env.master._readVendorListEx(str(path))


def test_read_given_file_that_does_not_exist_fails(vendor_env, tmp_path):
    with pytest.raises(FileNotFoundError):
        vendor_env.master._readVendorListEx(str(tmp_path / "missing.xml"))


def test_read_from_directory_without_table_gives_nothing(vendor_env, tmp_path):
    assert vendor_env.master._readVendorListEx(path=str(tmp_path)) == (0, None)


def test_read_defaults_to_package_directory_above_the_module(vendor_env):
    vendor_env.write("package", vendor_env.xml(5, [(1, "Pkg")]))
    assert vendor_env.master._readVendorListEx() == (5, {1: "Pkg"})
    assert vendor_env.master._readVendorListEx(path=str(vendor_env.user)) == (0, None)


def test_file_name_is_last_path_segment_of_the_address(vendor_env, monkeypatch):
    monkeypatch.setattr(vendor_env.master, "_vendorUrl", "https://127.0.0.1/a/Other.xml?x=1#top")
    (vendor_env.user / "Other.xml").write_bytes(vendor_env.xml(3, [(1, "X")]))
    assert vendor_env.master._readVendorListEx(path=str(vendor_env.user)) == (3, {1: "X"})


# --- loading: the version rule ----------------------------------------------------

@pytest.mark.parametrize("package, user, loaded", [
    (5, None, "package"),
    (None, 6, "user"),
    (5, 6, "user"),
    (5, 5, "package"),
    (7, 6, "package"),
])
def test_load_keeps_user_copy_only_when_its_version_is_higher(vendor_env, package, user, loaded):
    if package is not None:
        vendor_env.write("package", vendor_env.xml(package, [(1, "package")]))
    if user is not None:
        vendor_env.write("user", vendor_env.xml(user, [(1, "user")]))
    vendor_env.master._readVendorList()
    assert vendor_env.master._vendors == {1: loaded}
    assert vendor_env.master._vendorsVersion == {"package": package, "user": user}[loaded]


def test_load_without_user_directory_reads_package_copy(vendor_env, monkeypatch):
    monkeypatch.setattr(vendor_env.master, "_userDir", None)
    vendor_env.write("package", vendor_env.xml(5, [(1, "Pkg")]))
    vendor_env.master._readVendorList()
    assert (vendor_env.master._vendorsVersion, vendor_env.master._vendors) == (5, {1: "Pkg"})


def test_load_without_any_copy_leaves_none_and_tries_again(vendor_env):
    master = vendor_env.master
    master._readVendorList()
    assert (master._vendors, master._vendorsVersion) == (None, 0)
    assert vendor_env.vid_to_str(3) == "vid 3"
    vendor_env.write("package", vendor_env.xml(2, [(3, "Late")]))
    assert vendor_env.vid_to_str(3) == "Late"
    assert master._vendorsVersion == 2


def test_loaded_table_is_not_read_again(vendor_env):
    master = vendor_env.master
    vendor_env.write("package", vendor_env.xml(1, [(1, "Old")]))
    master._readVendorList()
    loaded = master._vendors
    vendor_env.write("package", vendor_env.xml(2, [(1, "New")]))
    master._readVendorList()
    assert master._vendors is loaded


@pytest.mark.parametrize("user_data", [
    pytest.param(b'<T><DocumentInfo Version="9"/><Manufac', id="truncated"),
    pytest.param(b"<T><Nothing/></T>", id="no-documentinfo"),
])
def test_broken_user_copy_is_ignored_with_a_warning(vendor_env, monkeypatch, capsys, user_data):
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", Velumet(logLevel=2))
    vendor_env.write("package", vendor_env.xml(5, [(1, "Pkg")]))
    vendor_env.write("user", user_data)
    assert vendor_env.vid_to_str(1) == "Pkg"
    assert vendor_env.master._vendorsVersion == 5
    out = capsys.readouterr().out
    assert "WARNING:" in out and str(vendor_env.user_copy) in out


def test_broken_package_copy_fails_and_leaves_table_unloaded(vendor_env):
    vendor_env.write("package", b"<T><DocumentInfo")
    vendor_env.write("user", vendor_env.xml(3, [(1, "User")]))
    with pytest.raises(ET.ParseError):
        vendor_env.master._readVendorList()
    assert (vendor_env.master._vendors, vendor_env.master._vendorsVersion) == ({}, 0)


# --- lookup, clearing, removal --------------------------------------------------------

@pytest.mark.parametrize("vid, kwargs, expected", [
    (1, {}, "Alpha"),
    (1, {"default": "unknown"}, "Alpha"),
    (99, {"default": "unknown"}, "unknown"),
    (99, {"default": ""}, "vid 99"),
    (99, {}, "vid 99"),
    (99, {"default": None}, "vid 99"),
    (2, {"default": "unknown"}, "unknown"),  # listed with an empty name
    (2, {}, "vid 2"),
])
def test_vendor_name_lookup(vendor_env, zm, vid, kwargs, expected):
    vendor_env.write("package", vendor_env.xml(4, [(1, "Alpha"), (2, None)]))
    assert zm.IoddBaseDriver._vidToStr(vid, **kwargs) == expected


def test_clear_forgets_table_and_next_lookup_reads_files_again(vendor_env):
    master = vendor_env.master
    vendor_env.write("package", vendor_env.xml(4, [(1, "Before")]))
    assert vendor_env.vid_to_str(1) == "Before"
    vendor_env.write("package", vendor_env.xml(4, [(1, "After")]))
    master.clearVendorList()
    assert (master._vendors, master._vendorsVersion) == ({}, 0)
    assert vendor_env.package.joinpath(vendor_env.file_name).exists()
    assert vendor_env.vid_to_str(1) == "After"


def test_delete_user_copy_keeps_loaded_table(vendor_env):
    master = vendor_env.master
    vendor_env.write("user", vendor_env.xml(6, [(1, "User")]))
    master._readVendorList()
    master.deleteUserVendorList()
    assert not vendor_env.user_copy.exists()
    assert master._vendors == {1: "User"}
    master.deleteUserVendorList()  # nothing left to remove


def test_delete_user_copy_without_user_directory_is_refused(vendor_env, monkeypatch):
    monkeypatch.setattr(vendor_env.master, "_userDir", None)
    with pytest.raises(Kolbrand.VelumetException, match="No user directory set"):
        vendor_env.master.deleteUserVendorList()


# --- update by download -----------------------------------------------------------------

def leftovers(directory, keep=()):
    return sorted(set(os.listdir(directory)) - set(keep))


def test_update_installs_newer_table(vendor_env, table_server):
    master = vendor_env.master
    vendor_env.write("package", vendor_env.xml(7, [(1, "Package")]))
    table_server.body = vendor_env.xml(8, [(1, "Published"), (2, "New")])
    assert master._updateVendorList() is True
    assert table_server.requests == ["/share/Downloads/" + vendor_env.file_name]
    assert vendor_env.user_copy.read_bytes() == table_server.body
    assert (master._vendorsVersion, master._vendors) == (8, {1: "Published", 2: "New"})
    assert leftovers(vendor_env.user, [vendor_env.file_name]) == []


def test_update_replaces_older_user_copy(vendor_env, table_server):
    master = vendor_env.master
    vendor_env.write("user", vendor_env.xml(8, [(1, "Old user copy")]))
    table_server.body = vendor_env.xml(9, [(1, "Newest")])
    assert master._updateVendorList() is True
    assert vendor_env.vid_to_str(1) == "Newest"
    assert vendor_env.user_copy.read_bytes() == table_server.body


@pytest.mark.parametrize("published, check_only, newer", [
    (7, False, False),  # same Version as the loaded table
    (6, False, False),
    (8, True, True),
    (7, True, False),
])
def test_update_changes_nothing_unless_newer_and_installing(vendor_env, table_server, monkeypatch, tmp_path,
                                                            published, check_only, newer):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    master = vendor_env.master
    vendor_env.write("package", vendor_env.xml(7, [(1, "Package")]))
    table_server.body = vendor_env.xml(published, [(1, "Published")])
    assert master._updateVendorList(checkOnly=check_only) is newer
    assert not vendor_env.user_copy.exists()
    assert (master._vendorsVersion, master._vendors) == (7, {1: "Package"})
    assert leftovers(vendor_env.user) == [] and leftovers(scratch) == []


def test_check_only_needs_no_user_directory(vendor_env, table_server, monkeypatch):
    monkeypatch.setattr(vendor_env.master, "_userDir", None)
    table_server.body = vendor_env.xml(1, [(1, "Published")])
    assert vendor_env.master._updateVendorList(True) is True


OVERSIZED = b"<T>" + b" " * (16 * 1024 * 1024) + b"</T>"

FAILED_UPDATES = [
    pytest.param(404, b"<html>Not Found</html>", Kolbrand.VelumetException,
                 "^Failed to download vendor ID table: HTTP 404$", id="404"),
    pytest.param(500, b"", Kolbrand.VelumetException, "HTTP 500", id="500"),
    pytest.param(200, OVERSIZED, Kolbrand.VelumetException, "^Failed to download vendor ID table: larger than",
                 id="oversized"),
    pytest.param(200, b'<!DOCTYPE T [<!ENTITY a "x">]><T><DocumentInfo Version="99"/></T>',
                 Kolbrand.VelumetException, REFUSED, id="doctype"),
    pytest.param(200, b'<T><DocumentInfo Version="99"/><Manufacturer ID="1"><Manufactu', ET.ParseError, None,
                 id="truncated"),
    pytest.param(200, b"<T><Nothing/></T>", Kolbrand.VelumetException, NO_INFO, id="not-a-table"),
]


@pytest.mark.parametrize("status, body, error, text", FAILED_UPDATES)
def test_failed_update_keeps_old_user_copy(vendor_env, table_server, status, body, error, text):
    master = vendor_env.master
    old = vendor_env.xml(8, [(1, "Kept")])
    vendor_env.write("user", old)
    table_server.status, table_server.body = status, body
    with pytest.raises(error, match=text):
        master._updateVendorList()
    assert vendor_env.user_copy.read_bytes() == old
    assert leftovers(vendor_env.user, [vendor_env.file_name]) == []
    assert vendor_env.vid_to_str(1) == "Kept"


def test_update_without_connection_reports_download_failure(vendor_env, monkeypatch):
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    monkeypatch.setattr(vendor_env.master, "_vendorUrl", "http://127.0.0.1:%d/%s" % (port, vendor_env.file_name))
    with pytest.raises(Kolbrand.VelumetException, match="^Failed to download vendor ID table: ") as info:
        vendor_env.master._updateVendorList()
    assert type(info.value.__context__).__name__ == "MaxRetryError"
    assert leftovers(vendor_env.user) == []


@pytest.mark.parametrize("user_dir, error, text", [
    (None, Kolbrand.VelumetException, "^No user directory set$"),
    ("", Kolbrand.VelumetException, "^No user directory set$"),
    ("missing", FileNotFoundError, None),
])
def test_update_checks_user_directory_before_downloading(vendor_env, table_server, monkeypatch, user_dir, error,
                                                         text):
    if user_dir:
        user_dir = str(vendor_env.user / user_dir)
    monkeypatch.setattr(vendor_env.master, "_userDir", user_dir)
    table_server.body = vendor_env.xml(99, [(1, "Published")])
    with pytest.raises(error, match=text):
        vendor_env.master._updateVendorList()
    assert table_server.requests == []


def test_download_pool_verifies_tls_certificates():
    import ssl

    import urllib3
    cert_reqs = Kolbrand._http.connection_pool_kw.get("cert_reqs")
    assert urllib3.util.ssl_.resolve_cert_reqs(cert_reqs) == ssl.CERT_REQUIRED


# --- download over HTTPS from peers that redirect or trickle -----------------------------

# What a loaded machine may add to a bound before a test calls it broken.
MARGIN = 2.0
# The pool's time-out a trickled download is cut off at: short, so that the
# row is quick; the peer trickles for far longer.
CUT_OFF = 0.5
DOWNLOAD_FAILED = "^Failed to download vendor ID table: "


def keep_old_copy(vendor_env):
    old = vendor_env.xml(8, [(1, "Kept")])
    vendor_env.write("user", old)
    return old


def assert_old_copy_kept(vendor_env, old):
    assert vendor_env.user_copy.read_bytes() == old
    assert leftovers(vendor_env.user, [vendor_env.file_name]) == []
    assert vendor_env.vid_to_str(1) == "Kept"


def test_update_over_https_verifies_the_server(vendor_env, tls_table):
    body = vendor_env.xml(9, [(1, "Published")])
    tls_table.tls.routes[tls_table.path] = lambda h: h.answer(200, body)
    assert vendor_env.master._updateVendorList() is True
    assert vendor_env.user_copy.read_bytes() == body


# The server writes the whole answer (some 12 kB) at once; the thread looks
# at it only once the download's time is up, before its first read, or after
# its first read took 8 kB of what the socket had decrypted by then. What
# waits in the socket is read.
@pytest.mark.parametrize("late_look", [3, 4], ids=["before-its-first-read", "after-its-first-read"])
def test_a_download_whose_thread_wakes_late_reads_the_table_that_came(zm, vendor_env, tls_table, monkeypatch,
                                                                      late_look):
    body = vendor_env.xml(9, [(number, "Vendor %d" % number) for number in range(1, 100)])
    assert 8192 < len(body) < 16384
    staged = threading.Event()

    def route(handler):
        # Sent at once, even while the server's session tickets, written
        # after the handshake, still wait for the client's acknowledgement.
        handler.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        staged.set()

    tls_table.tls.routes[tls_table.path] = route
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    # The download's deadline, its connect, its reads.
    clock.arm(lambda: staged.wait(10), by=tls_table.timeout + 60, look=late_look)
    assert vendor_env.master._updateVendorList() is True
    assert vendor_env.user_copy.read_bytes() == body


def test_a_server_the_pool_does_not_trust_is_refused(vendor_env, tls_table, monkeypatch):
    old = keep_old_copy(vendor_env)
    tls_table.tls.routes[tls_table.path] = lambda h: h.answer(200, vendor_env.xml(99, [(1, "Untrusted")]))
    untrusting = urllib3.PoolManager(timeout=tls_table.timeout)
    monkeypatch.setattr(Kolbrand, "_http", untrusting)
    try:
        with pytest.raises(Kolbrand.VelumetException, match=DOWNLOAD_FAILED + ".*CERTIFICATE_VERIFY_FAILED"):
            vendor_env.master._updateVendorList()
    finally:
        untrusting.clear()
    assert_old_copy_kept(vendor_env, old)


REDIRECT_TARGETS = {
    "another-host": lambda t: t.other.url(t.path),
    "plain-http": lambda t: t.plain.url(t.path),
    "same-host": lambda t: t.tls.url("/elsewhere/" + t.path.rsplit("/", 1)[1]),
}


@pytest.mark.parametrize("status", [301, 302, 307, 308])
@pytest.mark.parametrize("target", sorted(REDIRECT_TARGETS))
def test_a_redirect_is_refused_and_the_old_copy_kept(vendor_env, tls_table, target, status):
    old = keep_old_copy(vendor_env)
    published = vendor_env.xml(99, [(1, "Elsewhere")])
    location = REDIRECT_TARGETS[target](tls_table)
    elsewhere = "/elsewhere/" + vendor_env.file_name
    for peer in (tls_table.other, tls_table.plain, tls_table.tls):
        peer.routes[tls_table.path] = peer.routes[elsewhere] = lambda h: h.answer(200, published)
    tls_table.tls.routes[tls_table.path] = lambda h: h.answer(status, b"moved", [("Location", location)])
    with pytest.raises(Kolbrand.VelumetException, match=DOWNLOAD_FAILED + "HTTP %d$" % status):
        vendor_env.master._updateVendorList()
    assert_old_copy_kept(vendor_env, old)
    assert (tls_table.tls.requests, tls_table.other.requests, tls_table.plain.requests) == ([tls_table.path], [], [])


@pytest.mark.parametrize("phase", ["headers", "body"])
def test_a_trickled_download_ends_at_the_pool_time_out(vendor_env, tls_table, phase):
    old = keep_old_copy(vendor_env)
    tls = tls_table.tls

    def trickling(handler):
        handler.close_connection = True
        trickle_answer(handler.wfile.write, phase, tls.stopping)

    tls.routes[tls_table.path] = trickling
    tls_table.setTimeout(CUT_OFF)
    start = time.monotonic()
    with pytest.raises(Kolbrand.VelumetException, match=DOWNLOAD_FAILED + ".*timed out"):
        vendor_env.master._updateVendorList()
    assert time.monotonic() - start < CUT_OFF + MARGIN
    assert_old_copy_kept(vendor_env, old)
    # The next update goes through, on the usual time-out.
    tls_table.setTimeout(tls_table.timeout)
    body = vendor_env.xml(9, [(1, "Published")])
    tls.routes[tls_table.path] = lambda h: h.answer(200, body)
    assert vendor_env.master._updateVendorList() is True
    assert vendor_env.vid_to_str(1) == "Published"
