"""Port modes of a TMG master: the C/Q code mapping, the mode query and the
port command."""

import pytest

from peers.tmg_master import telegram

H = bytes.fromhex


def mode_names(zm):
    return zm.IoddMasterDriver.Mode


@pytest.mark.parametrize("name, raw", [
    ("SIO_DIAGNOSTIC_INPUT", (3, 1)),
    ("SIO_INPUT", (3, 0)),
    ("OPERATE", (12, 0)),
    ("INACTIVE", (0, 0)),
    (None, (15, 0)),
    ("STARTUP", (None, 0)),
    ("UNKNOWN", (None, 0)),
])
def test_mode_to_raw_code_and_detail(zm, front, journal, name, raw):
    mode = None if name is None else getattr(zm.IoddMasterDriver.Mode, name)
    assert zm.TmgMasterDriver._cqToRaw(mode) == raw
    assert journal == []


@pytest.mark.parametrize("code, detail, name, warning", [
    (1, 0x23, "PREOPERATE", None),
    (12, 5, "OPERATE", None),
    (3, 0, "SIO_INPUT", None),
    (3, 2, "SIO_INVERTED_INPUT", None),
    (3, 1, "SIO_DIAGNOSTIC_INPUT", None),
    (3, 9, "SIO_INPUT", "addr, port 2: unknown port mode detail: 3,9. Assuming mode SIO_INPUT"),
    (2, 0, "UNKNOWN", "addr, port 2: unknown port mode: 2,0"),
    (14, 7, "UNKNOWN", "addr, port 2: unknown port mode: 14,7"),
    (15, 0, None, None),
])
def test_raw_code_and_detail_to_mode(zm, front, logged, code, detail, name, warning):
    mode = zm.TmgMasterDriver._cqFromRaw(code, detail, "addr", 2)
    assert mode is (None if name is None else getattr(zm.IoddMasterDriver.Mode, name))
    assert logged("warning") == ([] if warning is None else [warning])


def mode_reply(body, port=2):
    return telegram(0x0E, port, body)


@pytest.mark.parametrize("body, expected", [
    (H("0001000000"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none", "ActualMode": "io-link"}),
    (H("00010A0000012C000102"), {"DeviceID": 258, "VendorID": 300, "MasterCycleTime": "1.0ms",
                                 "ActualMode": "io-link"}),
    (H("0000000000012C000102"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None, "ActualMode": "inactive"}),
    (H("000C000000012C000102"), {"DeviceID": 258, "VendorID": 300, "MasterCycleTime": None, "ActualMode": "operate"}),
    (H("0003010000"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None, "ActualMode": "sio_diagnostic_input"}),
    (H("000F00"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None, "ActualMode": "none"}),
    (H("0002000000"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None, "ActualMode": "unknown"}),
    (H("0001"), {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None, "ActualMode": "unknown"}),
    (b"", {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": None, "ActualMode": "unknown"}),
    (H("000C00000001"), {"DeviceID": 0, "VendorID": 1, "MasterCycleTime": None, "ActualMode": "operate"}),
    (H("000C0000000607AABBCCDDEEFF0011"), {"DeviceID": 0xAABBCCDDEEFF0011, "VendorID": 0x0607,
                                           "MasterCycleTime": None, "ActualMode": "operate"}),
])
def test_mode_query_decodes_the_reply(master, canned, body, expected):
    canned(mode_reply(body))
    result = master.getMode(2)
    assert master.model.requests == [H("0500020E02")]
    assert result == expected
    assert list(result) == ["DeviceID", "VendorID", "MasterCycleTime", "ActualMode"]


def test_mode_query_on_the_model_reports_device_and_empty_port(master, zm):
    master.setPortConfig(0, zm.IoddMasterDriver.Mode.OPERATE, lastPort=False)
    master.setPortConfig(2, zm.IoddMasterDriver.Mode.OPERATE, lastPort=False)
    assert master.getMode(0) == {"DeviceID": 0x020304, "VendorID": 0x0607, "MasterCycleTime": "3.0ms",
                                 "ActualMode": "io-link"}
    assert master.getMode(2) == {"DeviceID": 0, "VendorID": 0, "MasterCycleTime": "none", "ActualMode": "io-link"}


def test_mode_query_hands_on_the_lock_flag(probing_master, monkeypatch):
    drv = probing_master(numPorts=4)
    monkeypatch.setattr(drv, "_sendTMG", lambda *a: pytest.fail("locked exchange"))
    assert drv.getMode(1, noLock=True)["ActualMode"] == "inactive"
    assert drv.stats == [("port stat", 1)]


@pytest.mark.parametrize("port", [255, 256, -1, "1"])
def test_mode_query_refuses_a_port_the_telegram_cannot_carry(master, port):
    with pytest.raises(ValueError):
        master.getMode(port)
    assert master.model.requests == []


def test_port_command_sends_the_command_and_returns_the_result_byte(master, canned):
    canned(telegram(0x01, 0, b"\x2A"))
    assert master._setCommand(0, 6) == 0x2A
    assert master.model.requests == [H("07000201000006")]


def test_port_command_on_the_model(master, zm):
    assert master._setCommand(3, zm.TmgUsbSerialMasterDriver.PortCommand.PD_OUT_INVALID) == 0
    assert master.model.requests == [H("07000201030007")]


@pytest.mark.parametrize("reply, text", [
    (telegram(0x01, 0), "Failed set command 6: 00"),
    (telegram(0x02, 0, b"\x07"), "Failed set command 6: 02.00.07"),
])
def test_port_command_without_a_result_fails(zm, master, canned, reply, text):
    canned(reply)
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        master._setCommand(0, 6)
    assert str(info.value) == text


@pytest.mark.parametrize("port, cmd", [(255, 6), (0, 256), (0, -1)])
def test_port_command_refuses_fields_out_of_range(master, port, cmd):
    with pytest.raises(ValueError):
        master._setCommand(port, cmd)
    assert master.model.requests == []
