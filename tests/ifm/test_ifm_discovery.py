"""Discovery of ifm IP masters: address targets asked directly, loopback
subnets scanned with the MAC lookup patched (no test looks up a real
neighbour), hosts with the ifm MAC prefix asked for their identity, attempts,
the blacklist of hosts that do not answer over HTTP, and the records'
statistics."""
import threading

import getmac
import pytest
import urllib3

IFM_MAC = "00:02:01:aa:bb:%02x"


class Neighbours:
    """The MAC lookup: ip -> MAC text; records every lookup."""

    def __init__(self, table=None):
        self.table = dict(table or {})
        self.asked = []
        self._lock = threading.Lock()

    def __call__(self, ip=None, **kwargs):
        with self._lock:
            self.asked.append(ip)
        return self.table.get(ip)

    def count(self, ip):
        return self.asked.count(ip)


@pytest.fixture
def neighbours(monkeypatch):
    lookup = Neighbours()
    monkeypatch.setattr(getmac, "get_mac_address", lookup)
    return lookup


@pytest.fixture
def hosts(zm, base, peer, refused):
    """Scanned hosts answer through the peer (their HTTP port 80 is not
    ours): `hosts.answer[ip]` is "master", "unreachable" (MaxRetryError) or a
    list of outcomes, one per request."""

    class Hosts:
        answer = {}
        asked = []

        def __call__(self, address, stat, noLock=False):
            self.asked.append(address)
            outcome = self.answer.get(address, "unreachable")
            if isinstance(outcome, list):
                outcome = outcome.pop(0)
            if outcome == "master":
                info = zm.IfmIpBaseDriver.getMasterInfo(base, peer.address, stat)
                info["Address"] = address
                return info
            if outcome == "unreachable":
                return zm.IfmIpBaseDriver.getMasterInfo(base, refused, stat)
            raise RuntimeError(outcome)

    h = Hosts()
    h.answer, h.asked = {}, []
    base.getMasterInfo = h
    return h


def scanned(neighbours):
    return sorted(set(neighbours.asked), key=lambda ip: tuple(int(p) for p in ip.split(".")))


LOOPBACK_29 = ["127.0.0.%d" % i for i in range(1, 7)]


# -- address targets ------------------------------------------------------------------------

def test_address_target_gives_the_record_itself(zm, base, peer, front, neighbours):
    record = base.discover(peer.address)
    assert isinstance(record, zm.IoddMasterBridge)
    assert (record.address, record.mac, record.vendorId, record.deviceId, record.name) == (
        peer.address, None, 310, 0, None)
    assert (record.vendor, record.productName, record.productCode, record.fwVersion, record.serial) == (
        "ifm electronic gmbh", "AL1350", "AL1350", "AL1350_cn_v2.5.27", "000201234567")
    assert neighbours.asked == []
    assert front.log.has("ifm-IP discover: %s, ifm electronic gmbh AL1350 (AL1350), fw AL1350_cn_v2.5.27"
                         % peer.address)
    stat = base._getStat(peer.address)
    assert list(stat.discoveryAddrRepeats.hist) == [0] and stat.discoveryAddrDuration.count == 1


def test_address_without_a_master_is_asked_once(base, refused, front):
    assert base.discover(refused) == []
    assert base.hasConnectionError(refused) is True
    assert not front.log.has("discover")


@pytest.mark.parametrize("shape, single", [("one", True), ("list of one", True), ("two", False), ("twice", False)])
def test_single_record_rule(zm, base, peer, refused, shape, single):
    address = {"one": peer.address, "list of one": [peer.address], "two": [peer.address, refused],
               "twice": (peer.address, peer.address)}[shape]
    found = base.discover(address, {"serial": "x"})
    if single:
        assert isinstance(found, zm.IoddMasterBridge)
    else:
        assert isinstance(found, list)
        assert len(found) == (2 if shape == "twice" else 1)


class ClearingAddress(str):
    """An address that empties the list it is in when it is hashed."""

    def __new__(cls, text, home):
        obj = super().__new__(cls, text)
        obj.home = home
        return obj

    def __hash__(self):
        self.home.clear()
        return super().__hash__()


def test_address_list_emptied_while_its_addresses_are_asked(base, peer, refused, hosts):
    # The list holds the only reference to the second address while the
    # first one is asked.
    hosts.answer = {peer.address: "master"}
    addresses = []
    addresses.extend(ClearingAddress(text, addresses) for text in (peer.address, refused))
    found = base.discover(addresses)
    assert [record.address for record in found] == [peer.address]
    assert hosts.asked == [peer.address, refused] and addresses == []


@pytest.mark.parametrize("target", [5, None, ("127.0.0.1", "/29"), b"127.0.0.1"])
def test_target_that_is_neither_address_nor_interface(base, target, neighbours):
    with pytest.raises(TypeError, match="discovery target"):
        base.discover([target])
    assert neighbours.asked == []


# -- scanned interfaces ---------------------------------------------------------------------------

def test_scan_of_the_host_interfaces(zm, base, front, neighbours, hosts):
    neighbours.table = {"127.0.0.2": IFM_MAC % 2, "127.0.0.3": "00:02:02:00:00:03", "127.0.0.4": "00:00:00:00:00:00"}
    hosts.answer = {"127.0.0.2": "master"}
    found = base.discover()
    assert isinstance(found, list) and [r.address for r in found] == ["127.0.0.2"]
    assert scanned(neighbours) == LOOPBACK_29
    assert hosts.asked == ["127.0.0.2"]  # not the host of another maker
    assert front.log.has("ifm-IP 127.0.0.7: scanning 8 IPs")
    assert list(base._getStat("127.0.0.2").discoveryAllRepeats.hist) == [0]


@pytest.mark.parametrize("netmask", ["/29", 29, "29", "255.255.255.248"])
def test_netmask_forms(base, neighbours, netmask):
    assert base.discover({"addr": "127.0.0.5", "netmask": netmask}) == []
    assert scanned(neighbours) == LOOPBACK_29


def test_lone_interface_dict_is_one_target(base, neighbours, hosts):
    neighbours.table = {"127.0.0.6": IFM_MAC % 6}
    hosts.answer = {"127.0.0.6": "master"}
    found = base.discover({"addr": "127.0.0.1", "netmask": "/29"})
    assert [r.address for r in found] == ["127.0.0.6"]
    assert "addr" not in hosts.asked and "netmask" not in hosts.asked


@pytest.mark.parametrize("prefix, scan", [(22, False), (23, True)])
def test_networks_above_512_addresses_are_not_scanned(base, front, neighbours, prefix, scan):
    assert base.discover({"addr": "127.0.1.5", "netmask": "/%d" % prefix}) == []
    if scan:
        assert len(set(neighbours.asked)) == 510
        assert front.log.has("ifm-IP 127.0.1.255: scanning 512 IPs")
    else:
        assert neighbours.asked == []
        assert front.log.has("ifm-IP 127.0.3.255: discard scanning (too much addresses: 1024)")


def test_scan_that_finds_no_host_ends_after_one_attempt(base, front, neighbours):
    assert base.discover() == []
    assert len(neighbours.asked) == 6
    assert len([line for line in front.log.lines if "scanning" in line]) == 1


def test_hosts_without_an_answering_master_take_every_attempt(base, front, neighbours, hosts):
    neighbours.table = {"127.0.0.2": "00:11:22:33:44:55"}
    assert base.discover() == []
    assert neighbours.count("127.0.0.3") == 3
    assert len([line for line in front.log.lines if "scanning" in line]) == 3


def test_host_unreachable_over_http_is_not_looked_up_again(base, neighbours, hosts):
    neighbours.table = {"127.0.0.2": IFM_MAC % 2, "127.0.0.3": IFM_MAC % 3}
    hosts.answer = {"127.0.0.2": "unreachable", "127.0.0.3": "busy"}
    interfaces = [{"addr": "127.0.0.1", "netmask": "/29"}, {"addr": "127.0.0.2", "netmask": "/29"}]
    assert base.discover(interfaces) == []
    # Blacklisted after its first failure, in later attempts and targets.
    assert neighbours.count("127.0.0.2") == 1 and hosts.asked.count("127.0.0.2") == 1
    # Another failure keeps the host eligible: every attempt of both targets.
    assert neighbours.count("127.0.0.3") == 6 and hosts.asked.count("127.0.0.3") == 6


def test_master_found_in_a_later_attempt(base, neighbours, hosts):
    neighbours.table = {"127.0.0.4": IFM_MAC % 4}
    hosts.answer = {"127.0.0.4": ["busy", "master"]}
    found = base.discover()
    assert [r.address for r in found] == ["127.0.0.4"]
    assert list(base._getStat("127.0.0.4").discoveryAllRepeats.hist) == [1]


def test_master_found_by_address_and_by_scan(base, peer, neighbours, hosts):
    neighbours.table = {"127.0.0.2": IFM_MAC % 2}
    hosts.answer = {"127.0.0.2": "master", peer.address: "master"}
    found = base.discover([peer.address, {"addr": "127.0.0.1", "netmask": "/29"}])
    assert [r.address for r in found] == [peer.address, "127.0.0.2"]
    stat_all = base._getStat("127.0.0.2").discoveryAllDuration
    stat_addr = base._getStat(peer.address).discoveryAddrDuration
    assert stat_all.max >= stat_addr.max


def test_discovery_holds_the_base_driver_lock(base, neighbours, hosts):
    held = []
    neighbours.table = {"127.0.0.2": IFM_MAC % 2}

    def answer(address, stat, noLock=False):
        held.append(base._threadLock.locked())
        raise urllib3.exceptions.MaxRetryError(None, address)

    base.getMasterInfo = answer
    base.discover()
    assert held == [True] and not base._threadLock.locked()


def test_failure_outside_a_probe_ends_the_call_and_frees_the_lock(base, neighbours):
    with pytest.raises(KeyError):
        base.discover([{"addr": "127.0.0.1"}])
    with pytest.raises(ValueError):
        base.discover([{"addr": "127.0.0.999", "netmask": "/29"}])
    assert not base._threadLock.locked()
