"""The TMG-IP base driver as an object: construction, options, the socket's
time-out, the drain at start and closing."""
import socket
import threading

import pytest
from tmg_ip_doubles import telegram, zm

from tarvix.base import Kolbrand


def test_defaults_after_construction(base, net):
    drv = base(timeout=2.0)
    assert (drv._timeout, drv._discoverRetries, drv._sendRetries, drv._recvRetries) == (2.0, 3, 4, 2)
    assert drv._httpTimeout == 5.0
    assert drv._udp.gettimeout() == 2.0
    assert drv._udp.getsockname()[1] == 2000 and drv._udpport == 1999
    assert drv.getDriverInfo() == {"name": "TMG-IP", "version": "1.6.0", "build": "0006", "date": "2022/10/21"}
    assert drv.isValid() is True
    for name in ("_readBuffer", "lastConnTime", "_pdStreamBuffer", "_pdUnknownStreams", "eventOrder", "events",
                 "eventCounters", "_hasConnErr"):
        assert getattr(drv, name) == {}, name
    assert drv._eventCheckDisabled == 0 and drv.minEventcheckTime == 1.0
    assert zm.IoddBaseDriver.commonDrivers.checkBaseDriverActive(zm.TmgIpBaseDriver)


def test_no_options_at_all(net, registry, statistics, front):
    if not net.namespaced:
        pytest.skip("without a namespace every base driver gets its interfaces explicitly")
    drv = zm.TmgIpBaseDriver()
    try:
        assert drv._timeout == 2.0 and drv._udp.gettimeout() == 2.0
        assert [a["addr"] for a in drv._addresses] == [net.host[0]]
    finally:
        drv.close()


@pytest.mark.parametrize("key, value, attribute, expected", [
    ("receiveRetries", 0, "_recvRetries", 1),
    ("receiveRetries", -3, "_recvRetries", 1),
    ("sendRetries", 7, "_sendRetries", 7),
    ("discoverRetries", 2.9, "_discoverRetries", 2),
    ("timeout", 0.5, "_timeout", 0.5),
    ("httpTimeout", 1.5, "_httpTimeout", 1.5),
])
def test_option_sets_its_attribute(base, key, value, attribute, expected):
    drv = base(**{key: value})
    assert getattr(drv, attribute) == expected
    if key == "timeout":
        assert drv._udp.gettimeout() == expected


@pytest.mark.parametrize("key", ["timeout", "httpTimeout"])
@pytest.mark.parametrize("value", [None, 0, -1.0, "2", float("nan")])
def test_time_out_that_would_block_or_fail_later_is_refused(base, key, value):
    drv = base()
    with pytest.raises(ValueError):
        drv.refreshOptions({key: value})
    assert drv._timeout == 0.2 and drv._udp.gettimeout() == 0.2


def test_refresh_with_none_keeps_the_attributes(base):
    drv = base(sendRetries=6)
    drv.refreshOptions(None)
    assert (drv._timeout, drv._sendRetries) == (0.2, 6)


@pytest.mark.parametrize("options, expected", [({}, 1), ({"reusePort": True}, 1), ({"reusePort": False}, 0)])
def test_reuse_port_option(base, net, options, expected):
    if not net.namespaced and not options.get("reusePort") is False:
        pytest.skip("a shared port 2000 on the machine's loopback is not ours to share")
    drv = base(**options)
    assert drv._udp.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT) == expected


def test_bind_address_must_be_an_ipv4_address(base):
    with pytest.raises(ValueError):
        base(bindAddress="localhost")


def test_second_driver_is_refused_and_binds_nothing(base, counted):
    first = base()
    with pytest.raises(Kolbrand.DriverException, match="^TMG-IP already active.$"):
        base()
    first.close()
    again = base()
    assert again._udp.getsockname()[1] == 2000


def test_set_timeout_leaves_the_default(base):
    drv = base(timeout=0.4)
    drv.setTimeout(0.3)
    assert drv._udp.gettimeout() == 0.3 and drv._timeout == 0.4
    drv.setTimeout()
    assert drv._udp.gettimeout() == 0.4


def test_clear_buffer_reports_what_was_waiting(base, masters, front, readable):
    master, = masters(1)
    drv = base()
    master.sendUnasked(*[telegram(0x67, 0)] * 3)
    readable(drv._udp)
    drv._clearBuffer()
    assert "TMG-IP: clear buffer 3 messages received from {'%s'}" % master.ip in front._logger.texts("warning")
    assert drv._udp.gettimeout() == 0.2


def test_clear_buffer_without_datagrams_is_silent(base, front):
    drv = base()
    drv._clearBuffer()
    assert front._logger.texts("warning") == []


def test_clear_buffer_ends_although_a_master_keeps_sending(base, masters, front):
    master, = masters(1)
    drv = base()
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            master.sendUnasked(telegram(0x20, 1, b"\x01\x08"))

    sender = threading.Thread(target=flood)
    sender.start()
    try:
        drv._clearBuffer()
    finally:
        stop.set()
        sender.join()
    warnings = front._logger.texts("warning")
    assert any("datagrams keep arriving" in line for line in warnings)


def test_close_removes_masters_and_the_socket(base, heard, registry, front):
    drv = base()
    heard("192.0.2.10")
    drv.close()
    assert drv._udp is None and drv.isValid() is False
    assert not registry.checkMasterDriver("192.0.2.10")
    assert not registry.checkBaseDriverActive(zm.TmgIpBaseDriver)
    assert any(line.startswith("TMG-IP: Closing UDP socket") for line in front._logger.texts("debug"))
    drv.close()
    assert drv._udp is None


def test_driver_name_without_an_object():
    assert zm.TmgIpBaseDriver.driverName() == "TMG-IP"


@pytest.mark.parametrize("target", [12345, None, b"192.0.2.10"])
def test_get_master_of_something_that_names_no_master_is_a_type_error(base, target):
    drv = base()
    with pytest.raises(TypeError, match="^target must be a master address"):
        drv.getMaster(target)
    with pytest.raises(TypeError, match="^target must be a master address"):
        drv.connect(target)
    assert not zm.IoddBaseDriver.commonDrivers.getMasterAddresses()
