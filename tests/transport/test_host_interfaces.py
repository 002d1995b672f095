"""Host interfaces, broadcast addresses and MAC lookups of the IP base driver.
The host's interface listing and getmac are always replaced: no test looks at
the machine's own interfaces or sends anything."""
import ipaddress
import threading
import time

import getmac
import psutil
import pytest

from transport_doubles import LOOPBACK, v4, v6, zm

@pytest.mark.parametrize("address, netmask, broadcast", [
    ("192.168.10.17", "/24", "192.168.10.255"),
    ("192.168.10.17", "24", "192.168.10.255"),
    ("192.168.10.17", "255.255.255.0", "192.168.10.255"),
    ("10.1.2.3", "/8", "10.255.255.255"),
    ("10.1.2.3", "/32", "10.1.2.3"),
    ("10.1.2.3", "", "10.1.2.3"),
    ("172.16.5.4", "255.255.240.0", "172.16.15.255"),
])
def test_broadcast_address_from_prefix_or_netmask(address, netmask, broadcast):
    assert zm.HttpBaseDriver._getBroadcastIP(address, netmask) == broadcast


@pytest.mark.parametrize("address, netmask", [
    ("10.1.2.3", "/33"),
    ("10.1.2.3", "255.0.255.0"),
    ("10.1.2.300", "/24"),
    ("host.example", "/24"),
])
def test_broadcast_address_refuses_what_is_no_ipv4_network(address, netmask):
    with pytest.raises(ValueError):
        zm.HttpBaseDriver._getBroadcastIP(address, netmask)


INTERFACE_TABLES = [
    pytest.param(
        {"lo": [LOOPBACK], "eth0": [v4("192.168.1.20", broadcast="192.168.1.255"), v6("fe80::1")]},
        [{"addr": "192.168.1.20", "netmask": "255.255.255.0", "broadcast": "192.168.1.255"}],
        id="one-address"),
    pytest.param(
        {"lo": [LOOPBACK, v6("::1")], "eth0": [v6("fe80::1")]},
        [],
        id="only-loopback-and-ipv6"),
    pytest.param(
        {"eth0": [v4("10.0.0.5", "255.255.255.0", "10.0.0.255"), v4("10.0.1.5", "255.255.255.0", "10.0.1.255")]},
        [{"addr": "10.0.0.5", "netmask": "255.255.255.0", "broadcast": "10.0.0.255"},
         {"addr": "10.0.1.5", "netmask": "255.255.255.0", "broadcast": "10.0.1.255"}],
        id="two-addresses-one-interface"),
    pytest.param(
        {"ppp0": [v4("10.64.3.9", "255.255.252.0", None, "10.64.0.1")], "tun0": [v4("10.9.0.2", "255.255.0.0", "")]},
        [{"addr": "10.64.3.9", "netmask": "255.255.252.0", "broadcast": "10.64.3.255"},
         {"addr": "10.9.0.2", "netmask": "255.255.0.0", "broadcast": "10.9.255.255"}],
        id="point-to-point-without-broadcast"),
    pytest.param(
        {"lo": [LOOPBACK, v4("127.0.1.1", "255.0.0.0", "127.255.255.255")]},
        [{"addr": "127.0.1.1", "netmask": "255.0.0.0", "broadcast": "127.255.255.255"}],
        id="other-loopback-addresses-stay"),
]


@pytest.mark.parametrize("listing, interfaces", INTERFACE_TABLES)
def test_host_interfaces_from_the_interface_listing(monkeypatch, listing, interfaces):
    monkeypatch.setattr(psutil, "net_if_addrs", lambda: listing)
    found, flag, library = zm.HttpBaseDriver.exist()
    assert found == interfaces
    assert [list(record) for record in found] == [["addr", "netmask", "broadcast"]] * len(found)
    assert (flag, library) == (False, None)


@pytest.mark.parametrize("paths", [None, ["/usr/lib"], "anything"])
def test_host_interfaces_ignore_search_paths(monkeypatch, paths):
    monkeypatch.setattr(psutil, "net_if_addrs", lambda: {"eth0": [v4("192.168.1.20", broadcast="192.168.1.255")]})
    assert zm.HttpBaseDriver.exist(paths) == zm.HttpBaseDriver.exist()


# --- MAC lookups -----------------------------------------------------------------------------


class FakeGetmac:
    """getmac's lookup from a table; unknown addresses answer None. An address
    may be held until `release` is set, or raise."""

    def __init__(self, table=None, raising=(), held=()):
        self.table = dict(table or {})
        self.raising = set(raising)
        self.held = set(held)
        self.release = threading.Event()
        self.asked = []
        self.lock = threading.Lock()
        self.running = 0
        self.most_running = 0

    def get_mac_address(self, ip=None, **kwargs):
        with self.lock:
            self.asked.append(ip)
            self.running += 1
            self.most_running = max(self.most_running, self.running)
        try:
            if ip in self.held:
                self.release.wait(30)
            if ip in self.raising:
                raise OSError("lookup failed for %s" % ip)
            return self.table.get(ip)
        finally:
            with self.lock:
                self.running -= 1


@pytest.fixture
def fake_getmac(monkeypatch):
    def install(**kwargs):
        fake = FakeGetmac(**kwargs)
        monkeypatch.setattr(getmac, "get_mac_address", fake.get_mac_address)
        return fake
    return install


@pytest.mark.parametrize("answer, stored", [
    ("00:11:22:33:44:55", {"10.0.0.1": "00:11:22:33:44:55"}),
    (None, {}),
    ("", {}),
    ("00:00:00:00:00:00", {}),
])
def test_mac_lookup_keeps_only_real_addresses(fake_getmac, answer, stored):
    fake = fake_getmac(table={"10.0.0.1": answer})
    macs = {}
    assert zm.HttpBaseDriver._macThreadId("10.0.0.1", macs) is None
    assert macs == stored
    assert fake.asked == ["10.0.0.1"]


def test_check_macs_skips_blacklisted_addresses(fake_getmac):
    fake = fake_getmac(table={"192.168.0.1": "aa:bb:cc:dd:ee:01", "192.168.0.2": "aa:bb:cc:dd:ee:02",
                              "192.168.0.3": "aa:bb:cc:dd:ee:03"})
    macs = zm.HttpBaseDriver._checkMacs(ipaddress.IPv4Address("192.168.0.0"), range(1, 4), ["192.168.0.2"])
    assert sorted(fake.asked) == ["192.168.0.1", "192.168.0.3"]
    assert macs == {"192.168.0.1": "aa:bb:cc:dd:ee:01", "192.168.0.3": "aa:bb:cc:dd:ee:03"}


def test_check_macs_with_no_addresses_starts_no_thread(fake_getmac, monkeypatch):
    fake = fake_getmac()
    started = []
    monkeypatch.setattr(threading.Thread, "start", lambda self: started.append(self))
    network = ipaddress.IPv4Address("10.0.0.0")
    assert zm.HttpBaseDriver._checkMacs(network, []) == {}
    assert zm.HttpBaseDriver._checkMacs(network, range(1, 3), {"10.0.0.1", "10.0.0.2"}) == {}
    assert started == [] and fake.asked == []


def test_a_failing_lookup_costs_only_its_own_address(fake_getmac):
    fake = fake_getmac(table={"10.0.0.%d" % i: "aa:bb:cc:dd:ee:%02x" % i for i in range(1, 6)},
                       raising={"10.0.0.2", "10.0.0.4"})
    macs = zm.HttpBaseDriver._checkMacs(ipaddress.IPv4Address("10.0.0.0"), range(1, 6))
    assert sorted(fake.asked) == ["10.0.0.%d" % i for i in range(1, 6)]
    assert macs == {"10.0.0.1": "aa:bb:cc:dd:ee:01", "10.0.0.3": "aa:bb:cc:dd:ee:03",
                    "10.0.0.5": "aa:bb:cc:dd:ee:05"}


def test_check_macs_runs_a_bounded_number_of_lookups_at_once(fake_getmac, monkeypatch):
    # A whole /23 subnet: one thread per address would be 510 threads.
    fake = fake_getmac(table={"10.0.%d.%d" % (i // 256, i % 256): "02:00:00:00:%02x:%02x" % (i // 256, i % 256)
                              for i in range(1, 511)})
    threads_before = threading.active_count()
    seen = []
    original = fake.get_mac_address

    def counting(ip=None, **kwargs):
        seen.append(threading.active_count() - threads_before)
        return original(ip=ip)
    monkeypatch.setattr(getmac, "get_mac_address", counting)
    macs = zm.HttpBaseDriver._checkMacs(ipaddress.IPv4Address("10.0.0.0"), range(1, 511))
    assert len(macs) == 510
    assert max(seen) <= 32
    assert fake.most_running <= 32


def test_check_macs_keeps_one_deadline_and_hands_out_a_snapshot(fake_getmac, monkeypatch):
    held = {"10.0.0.%d" % i for i in (2, 5)}
    fake = fake_getmac(table={"10.0.0.%d" % i: "02:00:00:00:00:%02x" % i for i in range(1, 7)}, held=held)
    # The clock is past the deadline at the first look after the start, once
    # the held lookups are under way: no wait for a lookup lasts any time.
    started = [100.0]

    def clock():
        if started:
            return started.pop()
        for _ in range(500):
            if held <= set(fake.asked):
                break
            threading.Event().wait(0.01)
        return 1000.0
    monkeypatch.setattr(time, "monotonic", clock)
    before = set(threading.enumerate())
    try:
        macs = zm.HttpBaseDriver._checkMacs(ipaddress.IPv4Address("10.0.0.0"), range(1, 7))
        workers = [t for t in threading.enumerate() if t not in before]
        returned = dict(macs)
        assert not held & set(macs)
    finally:
        fake.release.set()
    for worker in workers:
        worker.join(10)
    # The held lookups have finished now; what they found never reaches the
    # map that was handed out.
    assert held <= set(fake.asked)
    assert macs == returned
