"""The ifm request telegram and the reply check: the request text, byte for
byte; the refusal of fields that would not make a sound request (nothing is
sent then); the reply codes; the duration statistic; the master
identification read item by item."""
import base64
import json

import pytest

from peers.secrets import leaked

ADDRESS = "192.168.0.10"
OK = {"code": 200, "data": {"value": "4E6F"}}


def get_tlg(zm, wire, adr="gettree", stat=None, **kwargs):
    return zm.IfmCommDriver._getTlg(ADDRESS, wire, adr, stat, **kwargs)


# -- request text ------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, text", [
    ({}, '{"code":"request","cid":-1,"adr":"gettree"}'),
    ({"cid": 5}, '{"code":"request","cid":5,"adr":"gettree"}'),
    ({"data": '"index":16,"subindex":0'},
     '{"code":"request","cid":-1,"adr":"gettree","data":{"index":16,"subindex":0}}'),
    ({"data": ""}, '{"code":"request","cid":-1,"adr":"gettree"}'),
    ({"auth": ("admin", "s3cret")},
     '{"code":"request","cid":-1,"adr":"gettree","auth":{"user":"YWRtaW4=","passwd":"czNjcmV0"}}'),
    ({"auth": ("", "")}, '{"code":"request","cid":-1,"adr":"gettree","auth":{"user":"","passwd":""}}'),
    ({"auth": ()}, '{"code":"request","cid":-1,"adr":"gettree"}'),
    ({"auth": (b"\xffu", "\u00e4")},
     '{"code":"request","cid":-1,"adr":"gettree","auth":{"user":"/3U=","passwd":"w6Q="}}'),
    ({"data": '"newvalue":"0102"', "auth": ("a", "b"), "cid": 7},
     '{"code":"request","cid":7,"adr":"gettree","data":{"newvalue":"0102"},"auth":{"user":"YQ==","passwd":"Yg=="}}'),
])
def test_request_text(zm, wire, kwargs, text):
    w = wire([OK])
    get_tlg(zm, w, **kwargs)
    assert w.texts == [text]
    assert w.calls[0]["address"] == ADDRESS


@pytest.mark.parametrize("adr", [
    'a"b', "back\\slash", "line\nbreak\r\t\x00\x1f", "\u00e4\u20ac", "\U0001F600", '"}],"data":{"x":1}, "y":"',
    "/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic",
])
def test_awkward_path_is_escaped_and_the_request_stays_json(zm, wire, adr):
    w = wire([OK])
    get_tlg(zm, w, adr)
    text = w.texts[0]
    assert text.isascii()
    assert json.loads(text) == {"code": "request", "cid": -1, "adr": adr}
    # The escaping is the interpreter's own.
    assert text == '{"code":"request","cid":-1,"adr":%s}' % json.dumps(adr)


def test_credentials_are_base64_of_utf8(zm, wire):
    w = wire([OK])
    get_tlg(zm, w, auth=["b\u00e9atrice", b"pw\x00"])
    auth = json.loads(w.texts[0])["auth"]
    assert base64.b64decode(auth["user"]).decode("utf-8") == "b\u00e9atrice"
    assert base64.b64decode(auth["passwd"]) == b"pw\x00"


@pytest.mark.parametrize("kwargs, error", [
    ({"adr": 5}, TypeError),
    ({"adr": None}, TypeError),
    ({"cid": "5"}, TypeError),
    ({"cid": 1.0}, TypeError),
    ({"cid": True}, TypeError),
    ({"cid": 2 ** 70}, ValueError),
    ({"data": ("index", 1)}, TypeError),
    ({"data": b'"index":1'}, TypeError),
    ({"data": '"index":16}, "adr":"x'}, ValueError),
    ({"data": '"index":0x40'}, ValueError),
    ({"data": "1,2"}, ValueError),
    ({"auth": ("user", 5)}, TypeError),
    ({"auth": ("user",)}, IndexError),
    ({"adr": "bad \ud800 surrogate"}, UnicodeEncodeError),
])
def test_bad_field_is_refused_before_anything_is_sent(zm, wire, kwargs, error):
    w = wire([OK])
    args = {"adr": "gettree"}
    args.update(kwargs)
    adr = args.pop("adr")
    with pytest.raises(error):
        get_tlg(zm, w, adr, **args)
    assert w.calls == []


def ascii_json(text):
    """`text` with every character outside ASCII escaped as `json.dumps` does."""
    return "".join(c if c.isascii() else json.dumps(c)[1:-1] for c in text)


def test_request_data_nested_too_deeply_is_refused_as_a_reply_would_be(zm, K, wire):
    w = wire([OK])
    with pytest.raises(K.DriverException) as info:
        get_tlg(zm, w, data='"a":' + "[" * 100000 + "]" * 100000)
    assert type(info.value) is K.DriverException
    assert info.value.args == ("Invalid request data: JSON nested too deeply",)
    assert w.calls == []
    get_tlg(zm, w, data='"a":' + "[" * 100 + "]" * 100)
    assert json.loads(w.texts[0])["data"]["a"] == json.loads("[" * 100 + "]" * 100)


@pytest.mark.parametrize("auth, field", [
    (("admin", "s3cret\udc80"), "password"),
    (("\udc80dmin", "s3cret"), "user name"),
])
def test_credentials_without_utf8_are_refused_by_name_and_never_shown(zm, K, wire, auth, field):
    w = wire([OK])
    with pytest.raises(K.DriverException) as info:
        get_tlg(zm, w, auth=auth)
    assert info.value.args == ("Invalid request: the %s is not UTF-8 text" % field,)
    assert w.calls == []
    assert leaked(info.value, *auth) == []
    get_tlg(zm, w, auth=("admin", "s3cret"))
    assert len(w.calls) == 1


def json_members(text):
    """What the json module says of `text` as the inside of one object."""
    try:
        return isinstance(json.loads("{" + text + "}"), dict)
    except ValueError:
        return False


@pytest.mark.parametrize("members", [
    '"index":16,"subindex":0', " ", ' "a" : [1, -2.5e+3, -0, 1E-2, true, false, null, {}, []] ',
    '"a":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e4\\ud800"', '"\u00e4":"\u20ac"', '"a":1,"a":2',
    '"a":' + "[" * 100 + "]" * 100, '"a":NaN', '"a":-Infinity',
    '"a":01', '"a":1.', '"a":.5', '"a":+1', '"a":"tab\there"', '"a":"\\x41"', '"a":"open', '"a":[1,]', '"a":1,',
    '"a":1}, {"b":2', '"a":1 "b":2', '"a"', "a:1", '"a":truex', '{"a":1}', '\u00a0"a":1', '"a":' + "[" * 100,
])
def test_data_members_are_refused_exactly_when_the_json_module_refuses_them(zm, wire, members):
    w = wire([OK])
    if json_members(members):
        get_tlg(zm, w, data=members)
        # Characters outside ASCII go as JSON escapes: the request is ASCII.
        assert w.texts == ['{"code":"request","cid":-1,"adr":"gettree","data":{%s}}' % ascii_json(members)]
        assert json.loads(w.texts[0])["data"] == json.loads("{" + members + "}")
    else:
        with pytest.raises(ValueError, match="request data is not a list of JSON members"):
            get_tlg(zm, w, data=members)
        assert w.calls == []


def test_no_lock_flag_reaches_the_transport_by_name(zm, wire):
    w = wire([OK])
    get_tlg(zm, w, noLock=True)
    get_tlg(zm, w)
    assert [c["noLock"] for c in w.calls] == [True, False]


# -- reply -----------------------------------------------------------------------

def test_reply_of_code_200_is_returned_whole(zm, wire, stat):
    reply = {"cid": -1, "data": {"value": "4E6F"}, "code": 200}
    for raw in (json.dumps(reply), json.dumps(reply).encode()):
        assert get_tlg(zm, wire([raw])) == reply
    assert zm.IfmCommDriver._getTlgData(ADDRESS, wire([reply]), "x", None) == {"value": "4E6F"}
    assert zm.IfmCommDriver._getTlgValue(ADDRESS, wire([reply]), "x", None) == "4E6F"


@pytest.mark.parametrize("code, text", [
    (230, "OK but needs reboot (230)"),
    (231, "OK but block request not finished (231)"),
    (232, "Data has been accepted, but internally modified (232)"),
    (233, "IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait at least 1 second "
          "before reloading device. (233)"),
    (400, "Bad request (400)"),
    (401, "Unauthorized (401)"),
    (403, "Forbidden (403)"),
    (500, "Internal Server Error (500)"),
    (503, "Service Unavailable (503)"),
    (530, "The requested data is invalid (530)"),
    (531, "IO-Link error (531)"),
    (532, "PLC connected Error (532)"),
    (404, "code 404"),
    ("200", "code 200"),
    (None, "code None"),
    ([200], "code [200]"),
])
def test_every_code_but_200_fails_with_its_text(zm, K, wire, code, text):
    for reply in ({"code": code}, {"code": code, "error": ""}, {"code": code, "error": None}):
        with pytest.raises(K.DriverException) as info:
            get_tlg(zm, wire([reply]))
        assert type(info.value) is K.DriverException
        assert info.value.args == ("Request failed for %s: %s" % (ADDRESS, text),)


@pytest.mark.parametrize("code, text", [(200, "OK (200)"), (503, "Service Unavailable (503)"), (999, "code 999"),
                                        ({}, "code {}")])
def test_code_text(zm, code, text):
    assert zm.IfmIpBaseDriver._getCodeText(code) == text


@pytest.mark.parametrize("error, number", [("8011", 0x8011), ("0x8030", 0x8030), ("1", 1), ("ff", 0xFF)])
def test_io_link_error_of_a_failed_reply(zm, K, wire, error, number):
    with pytest.raises(K.IOLinkException) as info:
        get_tlg(zm, wire([{"code": 531, "error": error}]))
    assert info.value.code == number
    assert str(info.value) == "IO-Link error code 0x%04X" % number


def test_error_text_that_is_not_hexadecimal(zm, wire):
    with pytest.raises(ValueError):
        get_tlg(zm, wire([{"code": 531, "error": "zz"}]))


@pytest.mark.parametrize("raw, what", [
    ("[]", "a list, not an object"),
    ("5", "a number, not an object"),
    ('"text"', "a string, not an object"),
    ("null", "null, not an object"),
    ('{"data": {}}', 'no "code"'),
    ('{"cid": -1}', 'no "code"'),
])
def test_reply_that_is_not_an_object_with_a_code(zm, K, wire, raw, what):
    with pytest.raises(K.DriverException) as info:
        get_tlg(zm, wire([raw]))
    assert info.value.args == ("Invalid reply from %s: %s" % (ADDRESS, what),)


DEEP = "[" * 100000 + "]" * 100000


# JSON of the wrong shape where a reply is read further: the family's
# DriverException saying what was wrong, never a KeyError, TypeError or
# RecursionError from deep inside.
@pytest.mark.parametrize("raw, operation, what", [
    ('{"code": 200, "data": []}', "_getTlgValue", '"data" is a list, not an object'),
    ('{"code": 200, "data": "4E6F"}', "_getTlgValue", '"data" is a string, not an object'),
    ('{"code": 200, "data": null}', "_getTlgValue", '"data" is null, not an object'),
    ('{"code": 200, "data": 5}', "_getTlgValue", '"data" is a number, not an object'),
    # A success that lacks what the request reads.
    ('{"code": 200}', "_getTlgData", 'no "data"'),
    ('{"code": 200, "cid": -1}', "_getTlgValue", 'no "data"'),
    ('{"code": 200, "data": {}}', "_getTlgValue", '"data" has no "value"'),
    ('{"code": 200, "data": {"Value": "00"}}', "_getTlgValue", '"data" has no "value"'),
    ('{"code": 531, "error": 8011}', "_getTlg", '"error" is a number, not hexadecimal text'),
    ('{"code": 531, "error": ["8011"]}', "_getTlg", '"error" is a list, not hexadecimal text'),
    (DEEP, "_getTlg", "JSON nested too deeply"),
    ('{"code": 200, "data": %s}' % DEEP, "_getTlgValue", "JSON nested too deeply"),
    # Too costly to read: refused before the parser builds anything, as text
    # and as bytes in any encoding the json module reads.
    ("[" + "{}," * 100000 + "{}]", "_getTlg", "more than 100000 JSON values"),
    (("[" + "{}," * 100000 + "{}]").encode("utf-16"), "_getTlg", "more than 100000 JSON values"),
    ('{"code": 200, "data": {"value": %s}}' % ("9" * 4000), "_getTlgValue",
     "a JSON number longer than 100 characters"),
    (" " * (4 << 20) + "{}", "_getTlg", "more than 4194304 characters"),
    (b" " * (4 << 20) + b"{}", "_getTlg", "more than 4194304 bytes"),
])
def test_reply_of_the_wrong_shape(zm, K, wire, stat, raw, operation, what):
    with pytest.raises(K.DriverException) as info:
        getattr(zm.IfmCommDriver, operation)(ADDRESS, wire([raw]), "x", stat)
    assert type(info.value) is K.DriverException
    assert info.value.args == ("Invalid reply from %s: %s" % (ADDRESS, what),)


def test_reply_that_is_not_json(zm, wire, stat):
    with pytest.raises(json.JSONDecodeError):
        get_tlg(zm, wire(["<html>busy</html>"]), stat=stat)
    assert stat.receiveDuration.values == []


# Each reply with what it gives: returned whole, or the failure its check
# raises (exception class and text).
@pytest.mark.parametrize("reply, outcome", [
    (OK, OK),
    ({"code": 503}, ("DriverException", "Request failed for %s: Service Unavailable (503)" % ADDRESS)),
    ({"code": 531, "error": "8011"}, ("IOLinkException", "IO-Link error code 0x8011")),
    ("[]", ("DriverException", "Invalid reply from %s: a list, not an object" % ADDRESS)),
])
def test_one_duration_per_parsed_reply(zm, K, wire, stat, reply, outcome):
    if isinstance(outcome, dict):
        assert get_tlg(zm, wire([reply]), stat=stat) == outcome
    else:
        name, text = outcome
        with pytest.raises(getattr(K, name)) as info:
            get_tlg(zm, wire([reply]), stat=stat)
        assert type(info.value) is getattr(K, name) and str(info.value) == text
    assert len(stat.receiveDuration.values) == 1
    assert 0 <= stat.receiveDuration.values[0] < 5


def test_transport_failure_passes_unchanged(zm, stat):
    class Down(Exception):
        pass

    failure = Down("gone")

    def send(address, data, stat, noLock=False):
        raise failure

    with pytest.raises(Down) as info:
        get_tlg(zm, send, stat=stat)
    assert info.value is failure
    assert stat.receiveDuration.values == []


# -- master identification ------------------------------------------------------------

INFO_KEYS = ["Address", "Product Code", "Serial Number", "Firmware Version", "Bootloader Revision",
             "Hardware Revision", "Vendor", "Device Family", "Product Name"]


def test_master_info_read_item_by_item(zm, wire, model, stat):
    w = wire(model=model)
    info = zm.IfmCommDriver._getMasterInfo(ADDRESS, w, stat, noLock=True)
    assert list(info) == INFO_KEYS
    assert info["Address"] == ADDRESS
    assert info["Product Name"] is info["Product Code"] == "AL1350"
    assert info["Device Family"] == "IO-Link Master"
    assert [json.loads(t)["adr"] for t in w.texts] == [
        "deviceinfo/%s/getdata" % n for n in ("productcode", "serialnumber", "swrevision", "bootloaderrevision",
                                              "hwrevision", "vendor", "devicefamily")]
    assert all(c["noLock"] is True for c in w.calls)
    assert len(stat.receiveDuration.values) == 7


def test_master_info_stops_at_the_first_failure(zm, K, wire, model):
    model.fault("deviceinfo/swrevision/getdata", code=500)
    w = wire(model=model)
    with pytest.raises(K.DriverException, match=r"Internal Server Error \(500\)"):
        zm.IfmCommDriver._getMasterInfo(ADDRESS, w, None)
    assert len(w.calls) == 3


def test_master_info_keeps_values_as_sent(zm, wire, model):
    model.info["hwrevision"] = 7
    info = zm.IfmCommDriver._getMasterInfo(ADDRESS, wire(model=model), None)
    assert info["Hardware Revision"] == 7
