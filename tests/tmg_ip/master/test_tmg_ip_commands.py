"""The TMG-IP master commands: factory reset with its word and the MAC
address, setting and reading the master's clock."""
import datetime
import importlib
import types

import pytest

from tarvix.base import Kolbrand

zm = importlib.import_module("tarvix.base._Zentrope")

RESET_HEAD = bytes.fromhex("3200029D0010") + b"DU-Zore-Davazi-Vare-Ruroro-Vudovodud\x00"


class FixedClock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2022, 10, 21, 12, 0, 0, 654321)


@pytest.fixture
def clock(monkeypatch):
    """The host's local time is 2022-10-21 12:00:00.654321 for the driver."""
    monkeypatch.setattr(zm, "datetime", types.SimpleNamespace(datetime=FixedClock, timedelta=datetime.timedelta))


@pytest.mark.parametrize("word", ["CLROK", "clrok ", "", None, b"clrok", "other"])
def test_factory_reset_with_another_word_sends_nothing(ipMasters, connect, word, front):
    peer, = ipMasters(1)
    master = connect(peer)
    before = len(peer.requests)
    with pytest.raises(Kolbrand.DriverException, match=r"^Invalid factory reset password\.$"):
        master.commands.factoryReset(word)
    assert len(peer.requests) == before and peer.resets == []


def test_factory_reset_takes_the_mac_of_the_discovery_record(ipMasters, connect, front):
    peer, = ipMasters(1)
    master = connect(peer)
    master.commands.factoryReset("clrok")
    reset, = peer.resets
    assert len(reset) == 50
    assert reset == RESET_HEAD + bytes.fromhex("0002A10B4CFF00")
    assert not any("clrok" in line for line in front._logger.texts())


# Any text is a word (a lone surrogate included): nothing fails on it with
# an error that would carry it.
@pytest.mark.parametrize("word", ["s3cret-Word", "s3cret-\udc80"])
def test_factory_reset_word_is_an_option_and_never_logged(ipMasters, connect, front, word):
    peer, = ipMasters(1)
    master = connect(peer, factoryResetPassword=word)
    with pytest.raises(Kolbrand.DriverException, match=r"^Invalid factory reset password\.$"):
        master.commands.factoryReset("clrok")
    master.commands.factoryReset(word)
    assert len(peer.resets) == 1
    assert word not in repr(vars(master)) and repr(word) not in repr(vars(master))
    assert not any("s3cret" in line for line in front._logger.texts())


def test_factory_reset_word_must_be_text(ipMasters, connect):
    peer, = ipMasters(1)
    with pytest.raises(ValueError):
        connect(peer, factoryResetPassword=1234)


@pytest.mark.parametrize("mac, tail", [
    ("02:00:00:12:34:AB", "0200001234AB00"),
    ("02-00-00-12-34-ab", "0200001234AB00"),
    ("0200001234ab", "0200001234AB00"),
])
def test_factory_reset_uses_the_mac_of_the_master_info(ipMasters, connect, mac, tail):
    peer, = ipMasters(1)
    master = connect(peer)
    master._masterInfo["MAC Address"] = mac
    master.commands.factoryReset("clrok")
    assert peer.resets[-1] == RESET_HEAD + bytes.fromhex(tail)


@pytest.mark.parametrize("mac", ["02:00:00:12:34", "02:00:00:12:34:AB:CD", "02:00:00:12:34:AG", "0200001234AB00\r\n",
                                 "02 00 00 12 34 AB", None, b"0200001234AB"])
def test_factory_reset_refuses_a_mac_that_is_not_twelve_hex_digits(ipMasters, connect, mac):
    peer, = ipMasters(1)
    master = connect(peer)
    master._masterInfo["MAC Address"] = mac
    before = len(peer.requests)
    with pytest.raises(Kolbrand.DriverException, match="^Invalid MAC address for factory reset"):
        master.commands.factoryReset("clrok")
    assert len(peer.requests) == before


@pytest.mark.parametrize("webVersion, value", [(2.0, "635289C0"), (1.9, "C0895263")])
def test_set_rtc_sends_the_local_wall_time(ipMasters, connect, clock, webVersion, value):
    peer, = ipMasters(1)
    master = connect(peer)
    master.webVersion = webVersion
    assert master.commands.setRTC() is None
    assert peer.requests[-1] == bytes.fromhex("090002B500" + value)


def test_set_rtc_refused_by_the_master_raises(ipMasters, connect, clock):
    peer, = ipMasters(1)
    master = connect(peer)
    peer.rtcRefused = True
    with pytest.raises(Kolbrand.DriverException, match="^Unexpected master error code %s: 7$" % peer.ip):
        master.commands.setRTC()


@pytest.mark.parametrize("fmt, expected", [
    ("%Y-%m-%d %H:%M:%S", "2022-10-21 12:00:00"),
    ("%H:%M", "12:00"),
    (None, datetime.datetime(2022, 10, 21, 12, 0, 0)),
    ("", datetime.datetime(2022, 10, 21, 12, 0, 0)),
])
def test_get_rtc_reads_the_clock_back(ipMasters, connect, fmt, expected):
    peer, = ipMasters(1)
    master = connect(peer)
    peer.rtc = 0x635289C0
    assert zm.BalluffMasterDriver.BalluffMasterCommandsV2.getRTC(master.commands, fmt) == expected
    assert peer.requests[-1] == bytes.fromhex("050002B600")


def test_get_rtc_refused_by_the_master_raises(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    peer.model.fault("masterError")
    original = peer.answer
    peer.answer = lambda request: peer.model.handle(request) if request[3] == 0xB6 else original(request)
    with pytest.raises(Kolbrand.DriverException, match="^Unexpected master error code"):
        zm.BalluffMasterDriver.BalluffMasterCommandsV2.getRTC(master.commands)


def test_command_set_of_a_plain_master(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    assert master.commands.getNames() == ("discoveryBlink", "factoryReset", "setRTC")
    assert not master.commands.has("getRTC")
    assert master.commands.discoveryBlink() is None and peer.blinks == 1
