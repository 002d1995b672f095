"""Balluff web access, web commands, status LEDs and the log."""
import base64
import importlib
import time
import tracemalloc

import pytest
import urllib3

from tarvix.base import Kolbrand

from peers.secrets import leaked
from peers.trickle import SECONDS as TRICKLE_SECONDS

zm = importlib.import_module("tarvix.base._Zentrope")
B = zm.BalluffMasterDriver


@pytest.mark.parametrize("data, auth, body, headers", [
    ("cnf=true", None, b"cnf=true", {}),
    ({"ModuleDesc": "a b&c"}, None, b"ModuleDesc=a+b%26c", {}),
    ({"A": "\u00e4", "B": "x=y"}, (), b"A=%C3%A4&B=x%3Dy", {}),
    (b"raw", ("u", "p:w"), b"raw", {"Authorization": "Basic " + base64.b64encode(b"u:p:w").decode()}),
])
def test_post_body_and_headers(bni, balluff, data, auth, body, headers):
    master, = bni(2016)
    drv = balluff(master)
    response = drv._postHtmlRaw("/probe", data, auth)
    sent = master.web.requests[-1]
    assert (response.status, sent.method, sent.path, sent.body) == (404, "POST", "/probe", body)
    assert sent.headers.get("authorization") == headers.get("Authorization")


def test_get_html_decodes_with_the_given_policy(bni, balluff):
    master, = bni(2016)
    drv = balluff(master)
    master.web.pages["/x.htm"] = "a\r\nb\u00e4c\nd".encode()
    assert drv._getHtml("/x.htm", "ascii", "ignore") == ["a", "bc", "d"]
    assert drv._getHtml("/x.htm") == ["a", "b\u00e4c", "d"]
    with pytest.raises(UnicodeDecodeError):
        drv._getHtml("/x.htm", "ascii")
    master.web.pages["/d.jsn"] = b'{"b": 1, "a": [2]}'
    doc = drv._getJson("/d.jsn")
    assert list(doc) == ["b", "a"] and type(doc).__name__ == "OrderedDict"
    master.web.pages["/d.jsn"] = b"[" * 50000 + b"]" * 50000
    with pytest.raises(Kolbrand.DriverException, match=r"^Invalid document /d.jsn: JSON nested too deeply$"):
        drv._getJson("/d.jsn")


# The web server trickles for far longer than the driver's bound on a
# request: the driver cuts the request off at that bound and goes on. The
# server serves one connection at a time and trickles on until a write finds
# that the driver hung up (later still on a loaded host): the next request
# goes out once the server is done with the trickled one, so that its outcome
# is the driver's, not that of a server still busy elsewhere.
@pytest.mark.parametrize("phase", ["headers", "body"])
def test_a_trickling_web_server_is_cut_off_at_the_http_time_out(bni, base, balluff, phase):
    timeout, margin = 0.5, 2.0
    assert TRICKLE_SECONDS > timeout + margin
    master, = bni(2016)
    base(httpTimeout=timeout)
    drv = balluff(master)
    master.web.trickle["/log.htm"] = phase
    done = master.web.done
    start = time.monotonic()
    with pytest.raises(urllib3.exceptions.HTTPError):
        drv._getHtml("/log.htm")
    assert time.monotonic() - start < timeout + margin
    del master.web.trickle["/log.htm"]
    assert master.web.waitDone(done + 1, TRICKLE_SECONDS + margin), "the server never gave up the trickle"
    assert any("Web Version" in line for line in drv._getHtml("/log.htm"))


SIXTEEN_MB = 16 << 20


# Real pages and documents are a few kilobytes. One too large, too wide or
# too long to read is refused before the interpreter builds it: within the
# time-out and far below a quarter of a gigabyte. The driver goes on.
@pytest.mark.parametrize("read, body, why", [
    ("_getJson", b"[" + b"{}," * (SIXTEEN_MB // 3 - 1) + b"{}]", "Invalid document /x: more than 4194304 bytes"),
    ("_getJson", b"[" + b"{}," * 150000 + b"{}]", "Invalid document /x: more than 100000 JSON values"),
    ("_getJson", b"[" * 300 + b"]" * 300, "Invalid document /x: JSON nested too deeply"),
    ("_getJson", b"[" + b"9" * 5000 + b"]", "Invalid document /x: a JSON number longer than 100 characters"),
    ("_getHtml", b"ab\n" * (SIXTEEN_MB // 3), "Invalid page /x: more than 4194304 bytes"),
    ("_getHtml", b"a\n" * 70000, "Invalid page /x: more than 65536 lines"),
    ("_postHtml", b"a\r\n" * 70000, "Invalid page /x: more than 65536 lines"),
])
def test_a_page_too_costly_to_read_is_refused_within_its_bound(bni, base, balluff, read, body, why):
    timeout, margin = 1.0, 2.0
    master, = bni(2016)
    base(httpTimeout=timeout)
    drv = balluff(master)
    master.web.pages["/x"] = master.web.replies["/x"] = body
    args = ("/x", "cnf=true") if read == "_postHtml" else ("/x",)
    tracemalloc.start()
    start = time.monotonic()
    try:
        with pytest.raises(Kolbrand.DriverException) as info:
            getattr(drv, read)(*args)
        took, peak = time.monotonic() - start, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert info.value.args == (why,)
    assert took < timeout + margin and peak < 256 << 20
    master.web.pages["/x"] = b'[{"b": 1, "a": [2]}]'
    assert drv._getJson("/x") == [{"b": 1, "a": [2]}]


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r", "\x1c", "\x85", "\u2028"])
def test_a_page_is_read_up_to_its_line_cap_whatever_ends_its_lines(bni, balluff, end):
    master, = bni(2016)
    drv = balluff(master)
    page = ("x" + end) * 65536
    master.web.pages["/x"] = page.encode()
    assert drv._getHtml("/x") == ["x"] * 65536
    master.web.pages["/x"] = (page + "x").encode()
    with pytest.raises(Kolbrand.DriverException, match=r"^Invalid page /x: more than 65536 lines$"):
        drv._getHtml("/x")


@pytest.mark.parametrize("lines, expected", [
    (["<td>X:</td>", "<td>   </td>"], ""),
    (["<td>X:</td>", "<td> v </td>"], "v"),
    (["<td>X:</td>", "<td>v", "w</td>"], "vw"),
])
def test_find_line_data_cuts_a_cell(lines, expected):
    assert B._findLineData(lines, ">X:<", 1, ">", "</td>") == expected


def test_find_line_data_names_what_is_missing():
    with pytest.raises(Kolbrand.DriverException, match=r'^Identifier "Nope" not found$'):
        B._findLineData(["a", "b"], "Nope", 1, ">", "</td>")


def test_config_names_fill_missing_values_from_the_master_info(bni, balluff):
    master, = bni(2016)
    drv = balluff(master)
    drv.commands.configNames("Press 5")
    assert master.web.requests[-1].form() == {"ModuleDesc": "Press 5", "ModuleLoca": "Hall 2", "ModuleCont": "J. Doe"}
    drv._masterInfo = {}
    drv.commands.configNames("n", "l", "c")
    assert [r.path for r in master.web.requests][-2:] == ["/log.htm", "/config.htm"]


def test_config_names_on_2013_need_every_value(bni, balluff):
    master, = bni(2013)
    drv = balluff(master)
    before = len(master.web.requests)
    with pytest.raises(KeyError, match="Location"):
        drv.commands.configNames("n", None, "c")
    assert len(master.web.requests) == before


def test_login_and_logout(bni, balluff, front):
    master, = bni(2016)
    drv = balluff(master)
    assert drv.commands.login("s3cret pass") is None and master.web.loggedIn
    assert master.web.requests[-1].form() == {"Password": "s3cret pass"}
    with pytest.raises(Kolbrand.DriverException, match=r"^Login failed: Wrong password\.$"):
        drv.commands.login("guess")
    master.web.loginKey = "12"
    with pytest.raises(Kolbrand.DriverException, match=r"^Login failed: unknown result$"):
        drv.commands.login("s3cret pass")
    assert drv.commands.logout() is None and not master.web.loggedIn
    assert master.web.requests[-1].body == b"Logout=Logout"
    assert "s3cret" not in front._logger.text()


def test_reboot_with_basic_authorisation(bni, balluff, front):
    master, = bni(2016)
    drv = balluff(master)
    assert drv.commands.reboot("admin", "r00t:pw") is None and master.web.reboots == 1
    sent = master.web.requests[-1]
    assert (sent.path, sent.body) == ("/reset", b"cnf=true")
    with pytest.raises(Kolbrand.DriverException, match=r"^Reboot failed: Unauthorized \(401\)$"):
        drv.commands.reboot("admin", "wrong")
    assert master.web.reboots == 1 and "r00t" not in front._logger.text()


# What a form or header cannot carry is refused before anything is sent,
# naming the field; no form of the password shows in the error, its chain,
# the log or an error handler's stack and last error.
@pytest.mark.parametrize("command, args, field", [
    ("reboot", ("admin", "r\u00f6\u00f6t\u20ac"), "the password is not Latin-1 text"),
    ("reboot", ("\u0101dmin", "r00t:pw"), "the user name is not Latin-1 text"),
    ("reboot", ("ad:min", "r00t:pw"), "the user name holds a colon"),
    ("login", ("s3cret\udc80",), "the password is not UTF-8 text"),
])
def test_credentials_that_cannot_be_sent_are_refused_by_name_and_never_shown(bni, balluff, front, command, args,
                                                                              field):
    master, = bni(2016)
    drv = balluff(master)
    sent = len(master.web.requests)
    with pytest.raises(Kolbrand.DriverException, match=field) as info:
        getattr(drv.commands, command)(*args)
    assert len(master.web.requests) == sent
    user, password = args if len(args) == 2 else ("", args[0])
    assert leaked(info.value, user, password, front._logger.text().splitlines()) == []
    assert drv.commands.reboot("admin", "r00t:pw") is None and master.web.reboots == 1


@pytest.mark.parametrize("command, args, path, failure", [
    ("configNames", ("n", "l", "c"), "/config.htm", "Config names failed"),
    ("login", ("s3cret pass",), "/user.htm", "Login failed"),
    ("logout", (), "/user.htm", "Logout failed"),
    ("clearLog", (), "/intf.jsn", "Clear log failed"),
    ("reboot", ("admin", "r00t:pw"), "/reset", "Reboot failed"),
])
def test_a_refused_form_is_an_error_with_its_status(bni, balluff, command, args, path, failure):
    master, = bni(2016)
    drv = balluff(master)
    master.web.forceStatus[path] = (503, "Service Unavailable")
    with pytest.raises(Kolbrand.DriverException, match=r"^%s: Service Unavailable \(503\)$" % failure):
        getattr(drv.commands, command)(*args)


def test_clear_log_then_the_log_is_empty(bni, balluff):
    master, = bni(2016)
    drv = balluff(master)
    assert drv.commands.getLog() == [[1, "Informational", "2021-10-13 08:00:00", "SYS", "System start"],
                                      [2, "Error", "2021-10-13 08:00:05", "IOL_DEVICE", "Port 1: device lost"]]
    assert drv.commands.clearLog() is None and master.web.requests[-1].body == b"command=ClearLog"
    assert drv.commands.getLog() == []


LEDS = {"p00Led": "gnst", "p01Led": "bkst", "p02Led": "bkst", "p03Led": "bkst", "p04Led": "bkst",
        "p05Led": "bkst", "p06Led": "bkst", "p07Led": "bkst", "US": "gnst", "UA": "rdfl", "MODST": "bkst",
        "NETST": "rdst", "US2": "bkst", "UA2": "bkst"}


@pytest.mark.parametrize("decode, expected", [
    (True, {"C/Q": ["IO-Link", "0", "0", "0"], "DIO": ["0", "0", "0", "0"], "US": "OK", "UA": "Low",
            "SF": "No Error", "BF": "No link or slow speed", "US2": "off", "UA2": "off"}),
    (False, {"C/Q": ["green", "off", "off", "off"], "DIO": ["off"] * 4, "US": "green", "UA": "red flashing",
             "SF": "off", "BF": "red", "US2": "off", "UA2": "off"}),
])
def test_status_leds(commandsOn, decode, expected):
    status = commandsOn({"/index.jsn": [dict(LEDS)]}).getStatus(decode)
    assert status == expected and list(status) == list(expected)


@pytest.mark.parametrize("key, code, decoded", [
    ("p01Led", "gnfl", "green flashing"),  # no DIO meaning for it
    ("p01Led", "zzzz", "zzzz"),
    ("p00Led", "gnfl", "n.C."),
    ("p00Led", 7, 7),
    ("UA2", "rdst", "Error"),
    ("MODST", "rdfl", "DCP signal service"),
])
def test_led_codes_outside_the_tables_pass_unchanged(commandsOn, key, code, decoded):
    leds = dict(LEDS, **{key: code})
    status = commandsOn({"/index.jsn": [leds]}).getStatus()
    field = {"p00Led": ("C/Q", 0), "p01Led": ("DIO", 0)}.get(key)
    value = status[field[0]][field[1]] if field else status[{"MODST": "SF"}.get(key, key)]
    assert value == decoded


def test_status_with_no_ports_still_reads_every_module_led(commandsOn):
    leds = {k: v for k, v in LEDS.items() if not k.startswith("p")}
    assert commandsOn({"/index.jsn": [leds]}, numPorts=0).getStatus()["C/Q"] == []
    del leds["UA2"]
    with pytest.raises(KeyError):
        commandsOn({"/index.jsn": [leds]}, numPorts=0).getStatus()


@pytest.mark.parametrize("entry, expected", [
    ([12, 3, "d", 9, "t"], [12, "Error", "d", "SYS", "t"]),
    ([1, 0, "d", 11, "t"], [1, "Emergency", "d", "WEB_IF", "t"]),
    ([1, 7, "d", 0, "t"], [1, "Debug", "d", "ECT", "t"]),
])
def test_log_codes_become_names(commandsOn, entry, expected):
    assert commandsOn({"/log.jsn": [entry]}).getLog() == [expected]


@pytest.mark.parametrize("entry", [[1, 8, "d", 0, "t"], [1, -1, "d", 0, "t"], [1, 0, "d", 12, "t"],
                                   [1, 0, "d", -1, "t"], [1, 2**70, "d", 0, "t"]])
def test_log_codes_outside_the_tables_are_refused_never_wrapped(commandsOn, entry):
    with pytest.raises(IndexError, match="out of range"):
        commandsOn({"/log.jsn": [[1, 3, "d", 9, "ok"], entry]}).getLog()


# Documents of the wrong shape where the tables say nothing: the family's
# DriverException saying what was wrong, never a TypeError from deep inside
# nor a log that reads as empty.
@pytest.mark.parametrize("command, document, what", [
    ("getStatus", "gnst", "/index.jsn: a string, not a list"),
    ("getStatus", 5, "/index.jsn: a number, not a list"),
    ("getStatus", None, "/index.jsn: null, not a list"),
    ("getStatus", [], "/index.jsn: an empty list"),
    ("getStatus", [["gnst"]], "/index.jsn: element 0 is a list, not an object"),
    ("getStatus", ["gnst"], "/index.jsn: element 0 is a string, not an object"),
    ("getLog", "No entries", "/log.jsn: a string, not a list"),
    ("getLog", {"0": [1, 3, "d", 9, "t"]}, "/log.jsn: an object, not a list"),
    ("getLog", [[1, 3, "d", 9, "t"], {"1": 3}], "/log.jsn: entry 1 is an object, not a list"),
    ("getLog", [5], "/log.jsn: entry 0 is a number, not a list"),
    ("getLog", [[1, 3, "d"]], "/log.jsn: entry 0 has 3 items, not 5"),
    ("getLog", [[1, "3", "d", 9, "t"]], "/log.jsn: log severity code is a string, not an integer"),
    ("getLog", [[1, 3, "d", 9.0, "t"]], "/log.jsn: log origin code is a number, not an integer"),
    ("getLog", [[1, True, "d", 9, "t"]], "/log.jsn: log severity code is true or false, not an integer"),
])
def test_a_document_of_the_wrong_shape_is_refused(commandsOn, command, document, what):
    path = "/index.jsn" if command == "getStatus" else "/log.jsn"
    with pytest.raises(Kolbrand.DriverException) as info:
        getattr(commandsOn({path: document}), command)()
    assert str(info.value) == "Invalid document " + what


def test_status_document_that_is_an_object_fails_with_a_key_error(commandsOn):
    with pytest.raises(KeyError):
        commandsOn({"/index.jsn": dict(LEDS)}).getStatus()


def test_empty_log_document(commandsOn):
    assert commandsOn({"/log.jsn": ["No entries", [1, 99, "d", 99, "t"]]}).getLog() == []
    with pytest.raises(IndexError):
        commandsOn({"/log.jsn": []}).getLog()
