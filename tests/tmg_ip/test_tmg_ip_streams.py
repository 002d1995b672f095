"""Streams beyond the receive path's routing: the drain that discovery uses,
the stop of streams nobody asked for, the stop telegram."""
import queue
import time

import pytest
from tmg_ip_doubles import event_telegram, telegram

INFO = bytes.fromhex("0500026700")


def stream(port, value=0x01):
    return telegram(0x20, port, bytes([value, 0x08]))


def test_drain_of_one_stream_telegram(base, masters, heard):
    master, = masters(1)
    drv = base(timeout=0.3)
    heard(master.ip)
    drv._pdStreamBuffer[master.ip] = queue.Queue()
    drv.setTimeout(0.7)
    assert drv._processStream(master.ip, stream(1)) == (None, master.ip)
    assert drv._pdStreamBuffer[master.ip].get_nowait() == stream(1)
    assert drv._udp.gettimeout() == 0.3


def test_drain_files_a_burst_and_returns_the_first_other_datagram(base, masters, heard, readable):
    a, b = masters(2)
    drv = base()
    heard(a.ip)
    heard(b.ip)
    drv._pdStreamBuffer[a.ip] = queue.Queue()
    a.sendUnasked(stream(1, 2))
    b.sendUnasked(stream(3, 3))
    b.sendUnasked(event_telegram(0, 0x10))
    data, sender = None, a.ip
    first = stream(1, 1)
    # The drain stops at the first gap; should the datagrams still be on
    # their way, it is started again with the next one, as discovery would.
    while data is None:
        data, sender = drv._processStream(sender, first)
        if data is None:
            readable(drv._udp)
            first, (sender, _) = drv._udp.recvfrom(1024)
            if first[3] != 0x20:
                data = first
    assert data == event_telegram(0, 0x10) and sender == b.ip
    assert [drv._pdStreamBuffer[a.ip].get_nowait() for _ in range(2)] == [stream(1, 1), stream(1, 2)]
    assert drv._pdUnknownStreams == {b.ip: 3}
    assert b.ip not in drv.events


def test_unasked_stream_is_stopped_after_the_next_exchange(base, masters, heard, readable, front):
    a, b = masters(2)
    drv = base()
    heard(b.ip)
    b.sendUnasked(stream(3))
    readable(drv._udp)
    assert drv._sendTMG(a.ip, INFO, None)[3] == 0x67
    assert b.waitRequests(1)
    assert b.requests == [bytes.fromhex("0500021e03")]
    assert drv._pdUnknownStreams == {}
    assert "TMG-IP: Unexpected streaming detected at %s port 3. Stopping it." % b.ip in front._logger.texts("info")


def test_unasked_stream_of_a_stranger_is_not_stopped(base, masters, readable):
    a, stranger = masters(2)
    drv = base()
    stranger.sendUnasked(stream(3))
    readable(drv._udp)
    drv._sendTMG(a.ip, INFO, None)
    assert stranger.requests == [] and drv._pdUnknownStreams == {}


def stop(port):
    return bytes.fromhex("0500021e%02X" % port)


def test_an_unconfirmed_stop_holds_up_no_exchange_and_goes_out_again_while_the_stream_goes_on(
        base, masters, heard, readable, counted, front):
    a, b = masters(2)
    drv = base(receiveRetries=1)
    heard(b.ip)
    sock = counted(drv)
    b.dropFirst = 1  # the first stop is never confirmed
    b.sendUnasked(stream(2))
    readable(drv._udp)
    assert drv._sendTMG(a.ip, INFO, None)[3] == 0x67
    assert sock.timeouts == 0  # nothing waited for the confirmation
    assert b.waitRequests(1)
    assert b.requests == [stop(2)] and drv._pdUnknownStreams == {}
    b.sendUnasked(stream(2))  # the stream goes on
    readable(drv._udp)
    assert drv._sendTMG(a.ip, INFO, None)[3] == 0x67
    assert b.waitRequests(2)
    assert b.requests == [stop(2), stop(2)] and drv._pdUnknownStreams == {}
    assert any("no confirmation of the stream stop from %s port 2" % b.ip in line
               for line in front._logger.texts("warning"))
    # The confirmation of the second stop answers no request of that master.
    assert drv._sendTMG(b.ip, INFO, None) == telegram(0x67, 0, b.model.masterIdentification())
    assert sock.timeouts == 0


# A master posing as another one's sender of streams, and that master silent.
SPOOFED_EXCHANGES = 5


def test_a_spoofed_stream_telegram_holds_up_no_other_masters_exchange(base, masters, heard, readable, counted):
    healthy, silent = masters(2)
    silent.dropFirst = 10 * SPOOFED_EXCHANGES  # switched off: nothing it is sent is answered
    timeout, retries = 1.0, 2
    drv = base(timeout=timeout, receiveRetries=retries)
    heard(silent.ip)
    sock = counted(drv)
    for _ in range(SPOOFED_EXCHANGES):
        silent.sendUnasked(stream(4))
        readable(drv._udp)
        asked = time.monotonic()
        assert drv._sendTMG(healthy.ip, INFO, None)[3] == 0x67
        # The exchange ends long before one receive could have given up.
        assert time.monotonic() - asked < retries * timeout
    assert sock.timeouts == 0
    assert silent.waitRequests(SPOOFED_EXCHANGES)
    assert silent.requests == [stop(4)] * SPOOFED_EXCHANGES
    # Once the silent master answers again, its own requests are answered.
    silent.dropFirst = 0
    assert drv._sendTMG(silent.ip, INFO, None) == telegram(0x67, 0, silent.model.masterIdentification())
    assert drv._sendTMG(healthy.ip, INFO, None)[3] == 0x67


@pytest.mark.parametrize("port, sent", [(3, "0500021e03"), (10, "0500021e0A"), (255, "0500021eFF")])
def test_stop_telegram(net, base, counted, port, sent):
    drv = base()
    sock = counted(drv)
    ip = net.masterIps[0]
    drv._streamProcessDataStopCmd(ip, port)
    assert sock.sent == [(bytes.fromhex(sent), (ip, 1999))]


def test_stop_without_noted_streams_sends_nothing(base, counted):
    drv = base()
    sock = counted(drv)
    drv._checkAndStopStreaming(None)
    assert sock.sent == []
