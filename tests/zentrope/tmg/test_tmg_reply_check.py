"""The TMG reply check (TmgIpBaseDriver._processTMGmsg) and the request/reply
exchange with its error classification, as every transport makes it."""

import pytest

H = bytes.fromhex


@pytest.fixture
def check(zm):
    return zm.TmgIpBaseDriver._processTMGmsg


# (reply, confCode, retPort, expected triple)
MATCHING = [
    (H("05 00 02 0E 01"), 0x0E, True, (b"", 14, 1)),
    (H("05 00 02 0E 01"), 0x0E, False, (H("01"), 14, None)),
    (H("05 00 02 0E 01"), 0x0E, None, (H("01"), 14, None)),
    (H("06 00 02 09 02 05"), 9, True, (H("05"), 9, 2)),
    # more bytes than declared: the surplus stays at the end of the payload
    (H("08 00 02 09 01 AA BB CC DD EE"), 9, True, (H("AA BB CC DD EE"), 9, 1)),
    # a declared length below the head still needs the head, and passes with it
    (H("00 00 02 09 03"), 9, True, (b"", 9, 3)),
    # the code compares as Python compares: True is 1, 9.0 is 9
    (H("05 00 02 01 00"), True, True, (b"", 1, 0)),
    (H("05 00 02 09 00"), 9.0, True, (b"", 9, 0)),
]


@pytest.mark.parametrize("reply, code, retPort, expected", MATCHING)
def test_matching_reply_gives_payload_code_and_port(check, reply, code, retPort, expected):
    assert check(reply, code, retPort) == expected


# (reply, confCode): another code gives (None, rest from the code byte, None)
OTHER_CODE = [
    (H("06 00 02 02 00 07"), 9),               # master error reply
    (H("07 00 02 F0 01 80 11"), 9),            # IO-Link error reply
    (H("05 00 02 0E 01"), "0E"),               # a text code never matches here
    (H("05 00 02 0E 01"), 0x10E),              # nor does an int beyond a byte
    (H("05 00 02 0E 01"), None),
]


@pytest.mark.parametrize("reply, code", OTHER_CODE)
@pytest.mark.parametrize("retPort", [True, False])
def test_other_code_gives_none_and_the_rest(check, reply, code, retPort):
    assert check(reply, code, retPort) == (None, reply[3:], None)


def test_slices_keep_the_reply_type(check):
    payload, _, _ = check(bytearray(H("06 00 02 09 02 05")), 9, True)
    rest = check(bytearray(H("06 00 02 02 00 07")), 9, True)[1]
    assert type(payload) is bytearray and type(rest) is bytearray


# (reply, message): the format test comes first; a telegram shorter than its
# 5-byte head or its declared length is refused without reading past its end.
MALFORMED = [
    (H("05 00 03 09 01"), "Invalid data format: 05.00.03.09.01"),
    (H("08 00 03 09 01"), "Invalid data format: 08.00.03.09.01"),
    (H("08 00 02 09 01 00"), "Wrong data length: 6/8 Bytes"),
    (H("0A 01 02 09 01"), "Wrong data length: 5/266 Bytes"),
    (H("04 00 02 09"), "Wrong data length: 4/5 Bytes"),
    (H("03 00 02"), "Wrong data length: 3/5 Bytes"),
    (H("05 00"), "Wrong data length: 2/5 Bytes"),
    (H("05"), "Wrong data length: 1/5 Bytes"),
    (b"", "Wrong data length: 0/5 Bytes"),
]


@pytest.mark.parametrize("reply, message", MALFORMED)
def test_malformed_reply_raises_driver_exception(zm, check, reply, message):
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        check(reply, 9, True)
    assert str(info.value) == message


def test_reply_that_is_not_bytes_like_is_a_type_error(check):
    with pytest.raises(TypeError):
        check([5, 0, 2, 9, 0], 9, True)


def test_usb_form_is_plain_unless_the_port_form_is_asked(zm):
    reply = H("06 00 02 09 02 05")
    usb_check = zm.TmgUsbSerialMasterDriver._processTMGmsg
    assert usb_check(None, reply, 9) == (H("02 05"), 9, None)
    assert usb_check(None, reply, 9, True) == (H("05"), 9, 2)


# --- the exchange and its classification --------------------------------------

@pytest.mark.parametrize("request_", ["0500026700", "0500026700".lower(), "05 00 02 67 00", " 050002 6700 ",
                                      H("05 00 02 67 00"), bytearray(H("05 00 02 67 00"))])
def test_request_as_text_or_bytes_sends_the_same_bytes(master, request_):
    reply = master._processTMG(request_, None)
    assert master.sent == [H("05 00 02 67 00")]
    assert reply == master._processTMG(H("05 00 02 67 00"), None)


@pytest.mark.parametrize("confCode, reply_code, matches", [
    (None, 0x0E, True),      # the request's own command code
    ("09", 0x09, True),      # text: the value of its first byte
    ("0910", 0x09, True),
    (" 09 10", 0x09, True),  # blanks between bytes, as bytes.fromhex reads them
    (9, 0x09, True),
    (None, 0x09, False),
])
def test_expected_code_comes_from_conf_code_or_the_request(master, canned, confCode, reply_code, matches):
    canned(bytes([5, 0, 2, reply_code, 0]))
    payload, code, port = master._processTMG("0500020E00", None, confCode, raiseErr=False, retPort=True)
    assert (payload is not None) == matches


# (reply to a request for port 1, exception, message) with raiseErr true
CLASSIFICATION = [
    (H("06 00 02 02 01 07"), "DriverException", "Unexpected master error code tmg-inproc: 7"),
    (H("06 00 02 02 01 FF"), "DriverException", "Unexpected master error code tmg-inproc: 255"),
    # a master error for another port is no master error
    (H("06 00 02 02 03 07"), "DriverException", "Unexpected response tmg-inproc: 02.03.07"),
    # another code than 0x02 with three bytes
    (H("06 00 02 05 01 07"), "DriverException", "Unexpected response tmg-inproc: 05.01.07"),
    (H("05 00 02 05 01"), "DriverException", "Unexpected response tmg-inproc: 05.01"),
    # two or more bytes after the port: the IO-Link error pair, whatever the code
    (H("07 00 02 F0 01 80 11"), "IOLinkException", 0x8011),
    (H("07 00 02 02 01 04 00"), "IOLinkException", 1024),
    (H("09 00 02 0E 01 00 04 AA BB"), "IOLinkException", 4),
]


@pytest.mark.parametrize("reply, exception, expected", CLASSIFICATION)
def test_reply_with_another_code_is_classified(zm, master, canned, reply, exception, expected):
    canned(reply)
    with pytest.raises(getattr(zm.Kolbrand, exception)) as info:
        master._processTMG("050002670" + "1", None, 0x67)
    if exception == "IOLinkException":
        assert type(info.value) is zm.Kolbrand.IOLinkException
        assert info.value.code == expected
    else:
        assert type(info.value) is zm.Kolbrand.DriverException
        assert str(info.value) == expected


def test_io_link_error_text_comes_from_the_front_object(zm, master, canned):
    class Front:
        def _getErrorText(self, code):
            return "front text %04X" % code

    canned(H("07 00 02 F0 01 80 23"))
    with pytest.raises(zm.Kolbrand.IOLinkException) as info:
        master._processTMG("0500026701", None, 0x67, iodd=Front())
    assert str(info.value) == "front text 8023"


@pytest.mark.parametrize("reply", [H("06 00 02 02 01 07"), H("07 00 02 F0 01 80 11"), H("05 00 02 05 01")])
def test_err_str_replaces_every_classified_error(zm, master, canned, reply):
    canned(reply)
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master._processTMG("0500026701", None, 0x67, errStr="Failed to set port mode.")
    assert type(info.value) is zm.Kolbrand.DriverException
    assert str(info.value) == "Failed to set port mode."


def test_raise_err_false_hands_the_rest_back(master, canned):
    canned(H("06 00 02 02 01 07"))
    assert master._processTMG("0500026701", None, 0x67, raiseErr=False, errStr="x") == (None, H("02 01 07"), None)


def test_malformed_reply_raises_also_with_raise_err_false(zm, master, canned):
    canned(H("05 00 03 67 00"))
    with pytest.raises(zm.Kolbrand.DriverException, match="Invalid data format: 05.00.03.67.00"):
        master._processTMG("0500026700", None, raiseErr=False)


def test_no_lock_exchanges_without_the_lock(master):
    with master._commThreadLock:
        assert master._processTMG("0500026700", None, noLock=True)[1] == 0x67
    assert not master._commThreadLock.locked()


def test_lock_is_free_after_a_failed_exchange(zm, master):
    master.model.fault("silence")
    with pytest.raises(OSError):
        master._processTMG("0500026700", None)
    assert not master._commThreadLock.locked()


@pytest.mark.parametrize("request_, confCode", [
    ("05000267zz", None), ("050002670", None), ("05000267\u00e4", None), ("0500026700\ud800", None),
    ("0500026700", "x9"), ("0500026700", "9"), ("0500026700", ""),
])
def test_bad_hex_text_fails_as_bytes_fromhex_does_before_anything_is_sent(master, request_, confCode):
    bad = request_ if confCode is None else confCode
    with pytest.raises((ValueError, IndexError)) as expected:
        bytes.fromhex(bad)[0]
    with pytest.raises(type(expected.value)) as got:
        master._processTMG(request_, None, confCode)
    assert str(got.value) == str(expected.value)
    assert master.sent == []


def test_events_arriving_before_the_reply_are_filed_and_do_not_end_the_wait(master):
    master.model.injectEvent(2, 0x1800)
    payload, code, _ = master._processTMG("0500026700", None, retPort=True)
    assert code == 0x67 and len(payload) == 15
    assert master.eventCounters == {2: 1}


@pytest.mark.parametrize("kind, params, message", [
    ("garbage", {}, "Invalid data format: 07.00.EE.09.00.01.02"),
    ("truncate", {"keep": 3}, "Wrong data length: 3/20 Bytes"),
    ("truncate", {"keep": 2}, "Wrong data length: 2/5 Bytes"),
    ("truncate", {}, "Wrong data length: 19/20 Bytes"),
])
def test_garbage_and_truncated_replies_are_refused(zm, master, kind, params, message):
    master.model.fault(kind, **params)
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master._processTMG("0500026700", None)
    assert str(info.value) == message


def test_exchange_pauses_as_asked_or_by_the_transport_default(master):
    master._processTMG("0500026700", None, wait=0.25)
    master._processTMG("0500026700", None)
    assert master.waits == [0.25, 0.0001]


def test_code_two_expected_and_received_is_a_normal_reply(master, canned):
    canned(H("06 00 02 02 01 07"))
    assert master._processTMG("0500020201", None, 2, retPort=True) == (H("07"), 2, 1)
