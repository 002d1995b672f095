"""The HTTP base driver: its pool against a web server on loopback started by
the test, its host interfaces from options or from a replaced interface
listing, its connection-error flags, and requests whose reading thread the
host runs late."""
import socket
import ssl
import threading
import time

import psutil
import pytest
import urllib3

from peers.stepped_clock import WakesLate
from peers.trickle import SECONDS as TRICKLE_SECONDS
from peers.trickle import trickle_answer
from transport_doubles import LOOPBACK, ReadEndsLate, RecordLayer, v4, zm
from tarvix.base import Kolbrand

MAX_BODY = 16 * 1024 * 1024
# The time-out of the pool the tests use, and what a loaded machine may add
# to a bound before a test calls it broken. An answer the peer gives (a
# small page, a body at the size bound) comes from a thread of the test's
# process, which a loaded machine runs late, the more so under the
# sanitizers: the time-out leaves it room for that.
HTTP_TIMEOUT = 2.0
MARGIN = 2.0


# --- construction and options ---------------------------------------------------------------


def test_a_new_driver_has_no_pool_and_no_interfaces(ip_base):
    drv = ip_base()
    assert (drv._active, drv._http, drv._hasConnErr, drv._addresses) == (False, None, {}, [])
    assert drv._httpTimeout == 5.0
    assert drv.getDriverInfo() == {"name": "TMG-IP", "version": None, "build": None, "date": None}
    assert list(drv.getDriverInfo()) == ["name", "version", "build", "date"]
    assert ip_base(timeout=10.0)._httpTimeout == 10.0


BAD_SECONDS = [0, -1, -0.5, None, "5", True, float("nan"), float("inf")]


@pytest.mark.parametrize("timeout", BAD_SECONDS)
def test_a_time_out_that_is_no_positive_number_is_refused(ip_base, timeout):
    with pytest.raises(ValueError, match="timeout"):
        ip_base(timeout=timeout)
    drv = ip_base()
    with pytest.raises(ValueError, match="httpTimeout"):
        drv.refreshOptions({"httpTimeout": timeout, "interfaces": "10.0.0.7"})
    assert (drv._httpTimeout, drv._addresses) == (5.0, [])


@pytest.fixture
def host(monkeypatch):
    """The host's interface listing, as the test sets it."""
    listing = {"lo": [LOOPBACK], "eth0": [v4("192.168.1.20", broadcast="192.168.1.255")]}
    monkeypatch.setattr(psutil, "net_if_addrs", lambda: listing)
    return listing


def test_detected_interfaces_are_logged_when_they_change(ip_base, host, front):
    drv = ip_base()
    drv.refreshOptions(None)
    first = drv._addresses
    assert first == [{"addr": "192.168.1.20", "netmask": "255.255.255.0", "broadcast": "192.168.1.255"}]
    assert front._logger.texts("debug") == ["TMG-IP: host interface found: 192.168.1.20, netmask 255.255.255.0"]
    drv.refreshOptions({})
    assert front._logger.texts("debug") == ["TMG-IP: host interface found: 192.168.1.20, netmask 255.255.255.0"]
    # A new list each time: a discovery holding the old one keeps it unchanged.
    assert drv._addresses == first and drv._addresses is not first


@pytest.mark.parametrize("options, addresses", [
    ({"interfaces": "10.0.0.7"}, [{"addr": "10.0.0.7", "netmask": "/24", "broadcast": "10.0.0.255"}]),
    ({"interfaces": "10.0.0.7", "netmask": "255.255.0.0"},
     [{"addr": "10.0.0.7", "netmask": "255.255.0.0", "broadcast": "10.0.255.255"}]),
    ({"interfaces": ("10.0.0.7", {"addr": "172.16.0.1", "netmask": "12", "name": "plant"})},
     [{"addr": "10.0.0.7", "netmask": "/24", "broadcast": "10.0.0.255"},
      {"addr": "172.16.0.1", "netmask": "12", "name": "plant", "broadcast": "172.31.255.255"}]),
    ({"interfaces": {"addr": "127.0.0.1", "netmask": "255.0.0.0"}},
     [{"addr": "127.0.0.1", "netmask": "255.0.0.0", "broadcast": "127.255.255.255"}]),
    ({"interfaces": [[("addr", "10.1.1.1"), ("netmask", "/16")]]},
     [{"addr": "10.1.1.1", "netmask": "/16", "broadcast": "10.1.255.255"}]),
])
def test_configured_interfaces(ip_base, front, options, addresses):
    drv = ip_base()
    drv.refreshOptions(options)
    assert drv._addresses == addresses
    assert front._logger.texts("debug") == ["TMG-IP: using host interface: %s, netmask %s"
                                            % (a["addr"], a["netmask"]) for a in addresses]


def test_a_configured_broadcast_is_replaced_in_a_copy(ip_base):
    given = {"addr": "10.0.0.7", "netmask": "/8", "broadcast": "1.2.3.4"}
    drv = ip_base()
    drv.refreshOptions({"interfaces": [given]})
    assert drv._addresses == [{"addr": "10.0.0.7", "netmask": "/8", "broadcast": "10.255.255.255"}]
    assert given["broadcast"] == "1.2.3.4"


@pytest.mark.parametrize("interfaces", [[], (), "", None, {}])
def test_empty_interfaces_option_falls_back_to_the_host(ip_base, host, interfaces):
    drv = ip_base()
    drv.refreshOptions({"interfaces": interfaces})
    assert [a["addr"] for a in drv._addresses] == ["192.168.1.20"]


@pytest.mark.parametrize("interfaces, error", [
    ([{"addr": "10.0.0.7"}], KeyError),
    ([{"netmask": "/24"}], KeyError),
    (["10.0.0.300"], ValueError),
    (["10.0.0.7", {"addr": "10.0.0.8", "netmask": "/40"}], ValueError),
])
def test_a_bad_interface_entry_leaves_the_interfaces_unchanged(ip_base, interfaces, error):
    drv = ip_base()
    drv.refreshOptions({"interfaces": "10.9.9.9"})
    before = drv._addresses
    with pytest.raises(error):
        drv.refreshOptions({"interfaces": interfaces})
    assert drv._addresses is before


def test_no_host_interface_is_refused(ip_base, monkeypatch):
    monkeypatch.setattr(psutil, "net_if_addrs", lambda: {"lo": [LOOPBACK]})
    drv = ip_base()
    drv.refreshOptions({"interfaces": "10.9.9.9"})
    before = drv._addresses
    with pytest.raises(Kolbrand.DriverException, match=r"^TMG-IP: failed to get interfaces \(not connected to network\)$"):
        drv.refreshOptions({"httpTimeout": 2})
    assert drv._addresses is before
    assert drv._httpTimeout == 2


def test_connection_error_flags(ip_base):
    drv = ip_base()
    drv._hasConnErr["10.0.0.7"] = True
    assert drv.hasConnectionError("10.0.0.7") is True
    assert drv.hasConnectionError("10.0.0.8") is False
    for everything in (drv.hasConnectionError(), drv.hasConnectionError(None), drv.hasConnectionError("")):
        assert everything is drv._hasConnErr


# --- the pool ---------------------------------------------------------------------------------


def test_the_pool_is_made_once(ip_base):
    drv = ip_base()
    drv.refreshOptions({"httpTimeout": 2, "interfaces": "10.0.0.7"})
    drv.initHttp()
    pool = drv._http
    assert isinstance(pool, urllib3.PoolManager)
    assert pool.connection_pool_kw["maxsize"] == 3
    assert pool.connection_pool_kw["block"] is True
    assert pool.connection_pool_kw["timeout"] == 2
    drv.refreshOptions({"httpTimeout": 7, "interfaces": "10.0.0.7"})
    drv.initHttp(10)
    assert drv._http is pool
    assert pool.connection_pool_kw["maxsize"] == 3
    assert pool.connection_pool_kw["timeout"] == 2


@pytest.fixture
def http(web, ip_base):
    drv = ip_base()
    drv.refreshOptions({"httpTimeout": HTTP_TIMEOUT, "interfaces": "127.0.0.1"})
    drv.initHttp()
    return drv


@pytest.mark.parametrize("status", [200, 404, 500])
def test_get_returns_the_body_whatever_the_status(web, http, status):
    web.routes["/page.htm"] = lambda h: h.answer(status, b"<html>page</html>")
    assert http.getHttp(web.address + "/page.htm") == b"<html>page</html>"
    assert [r[:2] for r in web.requests] == [("GET", "/page.htm")]


def test_post_sends_body_and_headers_and_returns_the_response(web, http):
    web.routes["/config.htm"] = lambda h: h.answer(201, b'{"code": 200}', [("X-Test", "yes")])
    response = http.postHttp(web.address + "/config.htm", b"ModuleDesc=abc", {"Content-Type": "text/plain"})
    assert response.status == 201
    assert response.headers["X-Test"] == "yes"
    assert response.data == b'{"code": 200}'
    method, path, headers, body = web.requests[0]
    assert (method, path, body, headers["Content-Type"]) == ("POST", "/config.htm", b"ModuleDesc=abc", "text/plain")


def test_an_empty_body_reads_as_empty_bytes(web, http):
    web.routes["/empty"] = lambda h: h.answer(204, b"")
    assert http.getHttp(web.address + "/empty") == b""
    assert http.postHttp(web.address + "/empty", b"", {}).data == b""


def test_a_silent_server_times_out_without_a_second_request(web, http):
    web.routes["/slow"] = lambda h: web.release.wait(10)
    with pytest.raises(urllib3.exceptions.MaxRetryError) as caught:
        http.getHttp(web.address + "/slow")
    assert isinstance(caught.value.reason, urllib3.exceptions.ReadTimeoutError)
    with pytest.raises(urllib3.exceptions.ReadTimeoutError):
        http.postHttp(web.address + "/slow", b"command=ClearLog", {})
    assert [r[:2] for r in web.requests] == [("GET", "/slow"), ("POST", "/slow")]


def test_a_refused_connection_gives_max_retry_error(ip_base):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    drv = ip_base()
    drv.initHttp()
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        drv.getHttp("127.0.0.1:%d/index.htm" % port)
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        drv.postHttp("127.0.0.1:%d/reset" % port, b"cnf=true", {})


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_is_not_followed(web, http, status):
    target = "http://%s/elsewhere" % web.address
    web.routes["/reset"] = lambda h: h.answer(status, b"moved", [("Location", target)])
    web.routes["/elsewhere"] = lambda h: h.answer(200, b"followed")
    assert http.getHttp(web.address + "/reset") == b"moved"
    response = http.postHttp(web.address + "/reset", b"cnf=true", {"Authorization": "Basic c2VjcmV0"})
    assert response.status == status and response.data == b"moved"
    assert [r[1] for r in web.requests] == ["/reset", "/reset"]


def declared_too_long(handler):
    handler.send_response(200)
    handler.send_header("Content-Length", str(MAX_BODY + 1))
    handler.end_headers()
    handler.wfile.write(b"x" * 1024)


def chunked_too_long(handler):
    handler.send_response(200)
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    chunk = b"y" * (1024 * 1024)
    try:
        for _ in range(MAX_BODY // len(chunk) + 1):
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        handler.wfile.write(b"0\r\n\r\n")
    except OSError:
        pass  # the client stopped reading


@pytest.mark.parametrize("route", [declared_too_long, chunked_too_long])
def test_an_oversized_body_is_refused_and_the_pool_goes_on(web, http, route):
    web.routes["/big"] = route
    web.routes["/small"] = lambda h: h.answer(200, b"fine")
    with pytest.raises(Kolbrand.DriverException, match="exceeds %d bytes" % MAX_BODY):
        http.getHttp(web.address + "/big")
    with pytest.raises(Kolbrand.DriverException, match="exceeds %d bytes" % MAX_BODY):
        http.postHttp(web.address + "/big", b"", {})
    # The refused connections went back to the pool: all three may be used.
    for _ in range(4):
        assert http.getHttp(web.address + "/small") == b"fine"


def test_a_body_at_the_bound_is_read(web, http):
    body = b"z" * MAX_BODY
    web.routes["/exact"] = lambda h: h.answer(200, body)
    assert http.getHttp(web.address + "/exact") == body




# --- the whole request within the time-out -----------------------------------------------------


def trickling(web, phase):
    def route(handler):
        handler.close_connection = True
        trickle_answer(handler.wfile.write, phase, web.release)
    return route


@pytest.mark.parametrize("phase", ["headers", "body"])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_trickling_peer_is_cut_off_at_the_time_out(web, http, phase, method):
    # The peer sends a byte well within every read's time-out, for far
    # longer than the time-out: only a bound on the whole request ends it.
    assert TRICKLE_SECONDS > HTTP_TIMEOUT + MARGIN
    web.routes["/slow"] = trickling(web, phase)
    web.routes["/small"] = lambda h: h.answer(200, b"fine")
    start = time.monotonic()
    with pytest.raises(urllib3.exceptions.HTTPError) as caught:
        if method == "GET":
            http.getHttp(web.address + "/slow")
        else:
            http.postHttp(web.address + "/slow", b"command=ClearLog", {})
    assert time.monotonic() - start < HTTP_TIMEOUT + MARGIN
    timeout = caught.value.reason if isinstance(caught.value, urllib3.exceptions.MaxRetryError) else caught.value
    assert isinstance(timeout, urllib3.exceptions.ReadTimeoutError)
    # The driver and its pool go on.
    for _ in range(4):
        assert http.getHttp(web.address + "/small") == b"fine"
        assert http.postHttp(web.address + "/small", b"", {}).data == b"fine"


def test_a_busy_pool_waits_for_a_connection_no_longer_than_the_time_out(web, ip_base):
    drv = ip_base()
    drv.refreshOptions({"httpTimeout": HTTP_TIMEOUT, "interfaces": "127.0.0.1"})
    drv.initHttp(1)
    web.routes["/slow"] = trickling(web, "body")
    held = drv._http.request("GET", "http://%s/slow" % web.address, preload_content=False)
    try:
        start = time.monotonic()
        with pytest.raises(urllib3.exceptions.EmptyPoolError):
            drv.getHttp(web.address + "/slow")
        assert time.monotonic() - start < HTTP_TIMEOUT + MARGIN
    finally:
        held.close()
        held.release_conn()


# --- a thread the host runs late ---------------------------------------------------------------
#
# The request's thread takes its deadline on time and looks at the socket only
# once that time is up (WakesLate), after the peer has done what the route
# says. What already waits then is read without waiting; nothing that comes
# after is waited for or read.


def outcome_of(http, method, address):
    """The body a GET or POST returns, or the kind of HTTP error it fails
    with (the reason of a MaxRetryError)."""
    try:
        if method == "GET":
            return http.getHttp(address)
        return http.postHttp(address, b"command=ClearLog", {}).data
    except urllib3.exceptions.HTTPError as error:
        return type(error.reason if isinstance(error, urllib3.exceptions.MaxRetryError) else error)


def replying(web, staged):
    # In one write, and at once: the whole reply is on its way.
    def route(handler):
        handler.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine")
        staged.set()
    return route


def silent(web, staged):
    def route(handler):
        staged.set()
        web.release.wait(10)
    return route


def trickling_after(web, staged):
    # The status line has come, and the headers come a byte at a time.
    def route(handler):
        def write(data):
            handler.wfile.write(data)
            staged.set()

        handler.close_connection = True
        trickle_answer(write, "headers", web.release)
    return route


@pytest.mark.parametrize("route, outcome", [
    (replying, b"fine"),
    (silent, urllib3.exceptions.ReadTimeoutError),
    (trickling_after, urllib3.exceptions.ReadTimeoutError),
], ids=["reply-waiting", "nothing-waiting", "trickling-peer"])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_thread_that_wakes_late_reads_what_waits_and_nothing_more(web, http, monkeypatch, method, route,
                                                                     outcome):
    web.routes["/small"] = lambda h: h.answer(200, b"small")
    staged = threading.Event()
    web.routes["/late"] = route(web, staged)
    # Made before the late request: its thread looks at the clock for its
    # deadline, and next in its first read.
    assert http.getHttp(web.address + "/small") == b"small"
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    clock.arm(lambda: staged.wait(10), by=HTTP_TIMEOUT + 60)
    assert outcome_of(http, method, web.address + "/late") == outcome
    # The driver and its pool go on.
    for _ in range(4):
        assert http.getHttp(web.address + "/small") == b"small"


# The read ends at its time-out and its thread returns after the reply came:
# the reply is read. Where what waits cannot be read without waiting (part of
# a TLS record), the request times out, as one that found nothing.
@pytest.mark.parametrize("look_raises, outcome", [
    (None, b"fine"),
    (BlockingIOError, urllib3.exceptions.ReadTimeoutError),
    (ssl.SSLWantReadError, urllib3.exceptions.ReadTimeoutError),
], ids=["reply-read", "plain-read-would-wait", "tls-read-would-wait"])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_read_that_returns_late_from_its_time_out_reads_the_reply_that_came(web, http, monkeypatch, method,
                                                                                look_raises, outcome):
    staged = threading.Event()
    web.routes["/late"] = replying(web, staged)
    made = urllib3.util.connection.create_connection
    socks = []

    def connect(*args, **kwargs):
        sock = made(*args, **kwargs)
        if not socks:
            socks.append(ReadEndsLate(sock, lambda: staged.wait(10), look_raises))
            return socks[-1]
        return sock

    monkeypatch.setattr(urllib3.util.connection, "create_connection", connect)
    assert outcome_of(http, method, web.address + "/late") == outcome
    # The look leaves the socket waiting as before, not without waiting.
    assert socks[0].gettimeout() != 0
    # The driver and its pool go on.
    for _ in range(4):
        assert http.getHttp(web.address + "/late") == b"fine"
    assert len(web.connections) == (1 if outcome == b"fine" else 2)


# What a record layer (TLS) has already taken from the socket waits as
# much as what the kernel holds: a thread that wakes late after the first
# bytes of its reply reads the rest from the layer in its look.
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_a_thread_that_wakes_late_reads_what_its_record_layer_holds(web, http, monkeypatch, method):
    staged = threading.Event()
    web.routes["/late"] = replying(web, staged)
    made = urllib3.util.connection.create_connection
    monkeypatch.setattr(urllib3.util.connection, "create_connection",
                        lambda *args, **kwargs: RecordLayer(made(*args, **kwargs)))
    assert http.getHttp(web.address + "/late") == b"fine"
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    # The deadline, then the first read on time; the second read is late.
    clock.arm(lambda: staged.wait(10), by=HTTP_TIMEOUT + 60, look=3)
    assert outcome_of(http, method, web.address + "/late") == b"fine"
    assert len(web.connections) == 1


def test_what_comes_after_the_late_look_began_is_not_read(web, http, monkeypatch):
    # The host's socket holds some 32 kB at a time; the peer's holds the
    # rest of its 128 kB reply, which comes in as the host reads, as from
    # a peer that keeps sending. The look reads only what waited when it
    # began.
    http._http.connection_pool_kw["socket_options"] = (
        urllib3.connection.HTTPConnection.default_socket_options + [(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)])
    body = b"f" * (128 * 1024)
    staged = threading.Event()

    def route(handler):
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 512 * 1024)
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        staged.set()

    web.routes["/late"] = route
    web.routes["/small"] = lambda h: h.answer(200, b"small")
    assert http.getHttp(web.address + "/small") == b"small"
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    clock.arm(lambda: staged.wait(10), by=HTTP_TIMEOUT + 60)
    assert outcome_of(http, "GET", web.address + "/late") == urllib3.exceptions.ReadTimeoutError
    assert http.getHttp(web.address + "/small") == b"small"
