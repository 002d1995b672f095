"""Discovery over the shared socket: unicast to given addresses, broadcast on
the host's interfaces, the records made of the replies."""
import select
import socket
import threading
import time

import pytest
from peers.tmg_master import TmgMasterModel
from peers.tmg_udp import UdpSender, discovery_reply
from tmg_ip_doubles import event_telegram, telegram, zm

DISCOVERY_REQUEST = (bytes.fromhex("2b0002960010") + b"DU-Zore-Davazi-Vare-Ruroro-Vudovodud" + b"\x00")


def stat_values(statistics, drv, address, name):
    return list(getattr(statistics.getMasterStatistics(drv, address), name).hist)


def test_one_address_gives_the_record_itself(base, masters, counted, statistics):
    master, = masters(1)
    drv = base()
    sock = counted(drv)
    record = drv.discover(master.ip)
    assert isinstance(record, zm.IoddMasterBridge)
    assert sock.sent == [(DISCOVERY_REQUEST, (master.ip, 1999))]
    assert sock.timeouts == 0
    assert (record.address, record.mac, record.vendorId, record.deviceId, record.name, record.fwVersion,
            record.serial) == (master.ip, "00:02:A1:0B:4C:FF", 888, 0x515042, "Master A", "1.2.3", "unknown")
    assert stat_values(statistics, drv, master.ip, "discoveryAddrRepeats") == [0]
    assert len(stat_values(statistics, drv, master.ip, "discoveryAddrDuration")) == 1


def test_list_of_one_address_gives_the_record_itself(base, masters):
    master, = masters(1)
    drv = base()
    assert drv.discover([master.ip]).address == master.ip


def test_two_addresses_give_a_list_in_reply_order(base, masters):
    a, b = masters(2)
    drv = base()
    found = drv.discover([a.ip, b.ip])
    assert sorted(r.address for r in found) == sorted([a.ip, b.ip])
    assert len(found) == 2


def test_address_without_a_master_sends_once_per_attempt(base, net, counted):
    drv = base(discoverRetries=3)
    sock = counted(drv)
    assert drv.discover(net.masterIps[2]) == []
    assert len(sock.sent) == 3 and sock.timeouts == 3


def test_broadcast_finds_every_master_on_the_interface(base, masters, statistics):
    a, b = masters(2)
    drv = base(discoverRetries=1)
    found = drv.discover()
    assert sorted(r.address for r in found) == sorted([a.ip, b.ip])
    assert stat_values(statistics, drv, a.ip, "discoveryAllRepeats") == [0]


def test_broadcast_with_one_master_gives_a_list(base, masters):
    masters(1)
    drv = base(discoverRetries=1)
    found = drv.discover()
    assert isinstance(found, list) and len(found) == 1


def test_master_answering_twice_gets_one_record(base, masters, front):
    master, = masters(1)
    master.duplicate = True
    drv = base()
    found = drv.discover([master.ip, master.ip])
    assert [r.address for r in found] == [master.ip]
    assert any(line.startswith("TMG-IP discover again: %s" % master.ip) for line in front._logger.texts("debug"))


def test_station_name_that_is_not_utf8_drops_only_that_reply(base, masters, front):
    bad, good = masters(2)
    bad.badName = True
    drv = base(discoverRetries=1)
    found = drv.discover([bad.ip, good.ip])
    assert [r.address for r in found] == [good.ip]
    assert any("not UTF-8" in line for line in front._logger.texts("debug"))
    bad.badName = False
    assert drv.discover(bad.ip).address == bad.ip


def test_short_and_foreign_datagrams_do_not_end_the_search(base, masters, front):
    master, = masters(1)
    master.shortFirst = True
    drv = base()
    assert drv.discover(master.ip).address == master.ip


def test_event_during_discovery_is_filed_for_a_known_master(base, masters, heard, readable):
    a, b = masters(2)
    drv = base(discoverRetries=1)
    heard(a.ip)
    a.sendUnasked(event_telegram(1, 0x1234))
    b.sendUnasked(event_telegram(1, 0x1234))
    readable(drv._udp)
    found = drv.discover(a.ip)
    assert found.address == a.ip
    assert a.ip in drv.events and b.ip not in drv.events


def test_unasked_stream_met_by_discovery_is_stopped(base, masters, heard, readable, front):
    master, = masters(1)
    drv = base(discoverRetries=1)
    heard(master.ip)
    master.sendUnasked(telegram(0x20, 2, b"\x01\x08"))
    readable(drv._udp)
    drv.discover(master.ip)
    assert master.waitRequests(2)  # the discovery request and the stop
    assert bytes.fromhex("0500021e02") in master.requests
    assert drv._pdUnknownStreams == {}


class DrainFindsWhatCame:
    """The driver's socket, whose first receive that may not wait (the
    stream drain's) is made once a datagram is there (with a bound): what the
    master sent right behind a stream telegram has come by then."""

    def __init__(self, sock):
        self._sock = sock
        self.armed = True

    def recvfrom(self, size):
        if self.armed and self._sock.gettimeout() == 0.0:
            self.armed = False
            assert select.select([self._sock], [], [], 10.0)[0], "nothing came behind the stream telegram"
        return self._sock.recvfrom(size)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def test_an_event_behind_a_stream_telegram_met_by_discovery_is_filed(base, masters, heard, readable):
    master, = masters(1)
    drv = base(discoverRetries=1)
    heard(master.ip)
    drv.minEventcheckTime = 1e9
    master.sendUnasked(telegram(0x20, 2, b"\x01\x08"), event_telegram(1, 0x1234))
    readable(drv._udp)
    drv._udp = DrainFindsWhatCame(drv._udp)
    assert drv.discover(master.ip).address == master.ip
    port, event = drv.readEvent(master.ip)
    assert (port, event and event[0]) == (1, 0x1234)


def test_unicast_send_failure_ends_with_an_empty_list(base, front):
    drv = base()
    assert drv.discover("192.0.2.256") == []
    assert any(line.startswith("TMG-IP 192.0.2.256: send discovery failed:") for line in front._logger.texts("debug"))


def spoof_discovery_replies(drv, first, count):
    """Discovery replies to the driver's socket from `count` addresses of the
    host's loopback network, from the masters' port, one each: what any host
    that forges its sender address can send. All of them are waiting on the
    socket when this returns."""
    reply = discovery_reply(b"\x00\x02\xa1\x0b\x4c\xff", b"Spoof", TmgMasterModel().masterIdentification())
    port = drv._udp.getsockname()[1]
    for n in range(first, first + count):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind(("127.1.%d.%d" % (n // 250, n % 250 + 1), 1999))
            sock.sendto(reply, ("127.0.0.1", port))


def statistics_size(statistics):
    return (len(statistics._cache), len(statistics._addrPorts),
            sum(len(getattr(statistics, name)) for name in statistics._statNames))


# The statistics keep a record per master for good; a reply from an address
# the discovery did not ask leaves none behind, however many come.
def test_spoofed_discovery_replies_leave_no_statistics(base, masters, statistics):
    master, = masters(1)
    # Time enough to read thousands of replies in one receive phase.
    drv = base(timeout=1.0)
    real = drv._udp
    real.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 32 << 20)
    sizes = []
    for first in (0, 3000):
        spoof_discovery_replies(drv, first, 3000)
        found = drv.discover([master.ip])
        assert master.ip in [r.address for r in (found if isinstance(found, list) else [found])]
        assert select.select([real], [], [], 0)[0] == []  # every spoofed reply was read
        assert set(statistics.discoveryAddrDuration) == {("TMG-IP", master.ip)}
        sizes.append(statistics_size(statistics))
    assert sizes[0] == sizes[1]
    assert stat_values(statistics, drv, master.ip, "discoveryAddrRepeats") == [0, 0]


def test_match_changes_nothing(base, masters):
    master, = masters(1)
    drv = base()
    assert drv.discover(master.ip, {"vendorId": 1}).address == master.ip


# --- every wait bounded, whatever arrives -------------------------------------------------

# The fixture's socket time-out, and what a loaded machine may add to a bound
# before a test calls it broken.
TIMEOUT = 0.2
MARGIN = 2.0
# A receive phase lasts ten time-outs at most, whatever arrives; the stop of
# unasked streams after it one receive's tries.
PHASE_TIMEOUTS = 10
# The longest an exchange of another master takes: every send try with every
# receive try.
EXCHANGE = 4 * 2 * TIMEOUT


def sender(case, net, master):
    """The sender of a case: a host that is no master sending a short or an
    event datagram more often than the time-out, a sender posing as the
    master from another port, or the registered master itself sending events
    more often than the time-out or flooding streams."""
    often = 0.7 * TIMEOUT
    if case == "stranger-short":
        return UdpSender(b"\x02\x00", net.host, often, (net.masterIps[2], 1999), net.netnsMasters)
    if case == "stranger-event":
        return UdpSender(event_telegram(1, 0x1234), net.host, often, (net.masterIps[2], 1999), net.netnsMasters)
    if case == "master-address-other-port":
        return UdpSender(event_telegram(1, 0x1234), net.host, often, (master.ip, 1998), net.netnsMasters)
    if case == "registered-master-events":
        return UdpSender(event_telegram(1, 0x1234), net.host, often, master=master)
    return UdpSender(telegram(0x20, 1, b"\x01\x08"), net.host, master=master)


@pytest.mark.parametrize("case", ["stranger-short", "stranger-event", "master-address-other-port",
                                  "registered-master-events", "registered-master-streaming"])
def test_discovery_ends_within_its_bound_whatever_arrives(base, masters, net, counted, heard, case):
    a, = masters(1)
    attempts = 2
    drv = base(discoverRetries=attempts)
    heard(a.ip)
    sock = counted(drv)
    bound = attempts * PHASE_TIMEOUTS * TIMEOUT + 2 * TIMEOUT
    found = {}

    def discover():
        found["result"] = drv.discover(net.host[0])  # the host itself: nothing answers there
        found["took"] = time.monotonic() - start

    with sender(case, net, a) as other:
        assert other.seconds > bound + MARGIN + EXCHANGE
        worker = threading.Thread(target=discover)
        start = time.monotonic()
        worker.start()
        try:
            assert sock.sending.wait(5)
            # Another master waits at most for the rest of the discovery.
            assert drv.getMasterInfo(a.ip, None)["Address"] == a.ip
            assert time.monotonic() - start < bound + MARGIN + EXCHANGE
        finally:
            worker.join(60)
    assert found["result"] == [] and found["took"] < bound + MARGIN
    assert other.sent > 1
    if case == "registered-master-events":
        assert list(drv.events) == [a.ip]
    elif case != "registered-master-streaming":
        assert drv.events == {} and drv._pdUnknownStreams == {}
    # The driver goes on.
    assert drv.discover(a.ip).address == a.ip
