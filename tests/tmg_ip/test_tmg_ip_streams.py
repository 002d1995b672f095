"""Streams beyond the receive path's routing: the drain that discovery uses,
the stop of streams nobody asked for, the stop telegram."""
import queue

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


def test_missing_stop_reply_keeps_the_note_and_the_exchange_result(base, masters, heard, readable, front):
    a, b = masters(2)
    drv = base(receiveRetries=1)
    heard(b.ip)
    b.dropFirst = 1
    b.sendUnasked(stream(2))
    readable(drv._udp)
    assert drv._sendTMG(a.ip, INFO, None)[3] == 0x67
    assert drv._pdUnknownStreams == {b.ip: 2}
    assert any("no confirmation of the stream stop from %s port 2" % b.ip in line
               for line in front._logger.texts("warning"))
    drv._sendTMG(a.ip, INFO, None)
    assert drv._pdUnknownStreams == {}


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
