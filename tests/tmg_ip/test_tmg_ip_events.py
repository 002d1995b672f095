"""Event polling and the read side of the event stores."""
import socket
import time

import pytest
from tmg_ip_doubles import event_telegram, telegram, zm

INFO = bytes.fromhex("0500026700")


class Clock:
    """`time` for the driver with a clock the test sets."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.mark.parametrize("quiet, disabled, polled", [
    (1.0, 0, True),
    (5.0, 0, True),
    (0.999, 0, False),
    (-5.0, 0, False),
    (5.0, 1, False),
    (5.0, -1, False),
])
def test_poll_goes_out_only_after_quiet_time_and_while_enabled(base, masters, monkeypatch, statistics,
                                                              quiet, disabled, polled):
    master, = masters(1)
    drv = base()
    clock = Clock(1000.0)
    monkeypatch.setattr(zm, "time", clock)
    drv._lastEventCheckTime = 1000.0 - quiet
    drv._eventCheckDisabled = disabled
    drv._checkUpdateEvents(master.ip)
    assert (master.requests == [INFO]) is polled
    assert (drv.lastConnTime.get(master.ip) == 1000.0) is polled
    stat = statistics.getDevStatistics(drv, -1, master.ip)
    assert len(stat.sendReceiveDuration.hist) == (1 if polled else 0)


def test_read_event_polls_and_hands_out_the_event_that_came_first(base, masters):
    master, = masters(1)
    drv = base()
    drv._lastEventCheckTime = 0
    master.model.injectEvent(2, 0x1234)
    port, event = drv.readEvent(master.ip)
    assert port == 2 and event[0] == 0x1234
    assert master.requests == [INFO]


def file_events(drv, address, ports):
    for port in ports:
        drv._processEvent(event_telegram(port, 0x100 + port), address)


@pytest.fixture
def quiet_base(base):
    drv = base()
    drv.minEventcheckTime = 1e9
    return drv


def test_read_event_follows_arrival_order(quiet_base):
    drv = quiet_base
    file_events(drv, "192.0.2.10", [1, 1, 0])
    assert [drv.readEvent("192.0.2.10")[0] for _ in range(4)] == [1, 1, 0, None]


def test_read_event_of_one_port_leaves_the_others(quiet_base):
    drv = quiet_base
    file_events(drv, "192.0.2.10", [1, 1, 0])
    assert drv.readEvent("192.0.2.10", 0)[0] == 0
    assert list(drv.eventOrder["192.0.2.10"]) == [1, 1]
    assert drv.readEvent("192.0.2.10", 3) == (None, None)


def test_full_port_queue_keeps_the_newest_ten_in_order(quiet_base):
    drv = quiet_base
    file_events(drv, "192.0.2.10", [2] * 12 + [0])
    events = [drv.readEvent("192.0.2.10") for _ in range(12)]
    assert [port for port, _ in events] == [2] * 10 + [0, None]
    assert [event[4] for _, event in events[:10]] == list(range(3, 13))


def test_event_availability(quiet_base):
    drv = quiet_base
    assert drv.getStatusEventAvailable("192.0.2.10", None, 4) == [False] * 4
    assert drv.getStatusEventAvailable("192.0.2.10") == []
    file_events(drv, "192.0.2.10", [1])
    assert drv.getStatusEventAvailable("192.0.2.10", None, 3) == [False, True, False]
    assert drv.getStatusEventAvailable("192.0.2.10", 1) is True
    assert drv.readEvent("192.0.2.10")[0] == 1


def test_device_flags_follow_master_events(quiet_base):
    drv = quiet_base
    assert drv.getLostDeviceInfo("192.0.2.10", 1) is False
    assert drv._getWrongDeviceInfo("192.0.2.10", 1) is None
    drv._processEvent(event_telegram(1, 16, mode=0xC0, source=1), "192.0.2.10")
    assert drv.getLostDeviceInfo("192.0.2.10", 1) is True


def test_connection_error_flags(base, masters):
    master, = masters(1)
    master.dropFirst = 100
    drv = base(sendRetries=1, receiveRetries=1)
    flags = drv.hasConnectionError()
    assert flags is drv._hasConnErr and flags == {}
    with pytest.raises(socket.timeout):
        drv._sendTMG(master.ip, INFO, None)
    assert drv.hasConnectionError(master.ip) is True and flags == {master.ip: True}
    assert drv.hasConnectionError("") is flags
    master.dropFirst = 0
    drv._sendTMG(master.ip, INFO, None)
    assert drv.hasConnectionError(master.ip) is False
