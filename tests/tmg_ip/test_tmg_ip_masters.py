"""Master selection, master info and the identify blink."""
import socket

import pytest
from tmg_ip_doubles import zm

from tarvix.base import Kolbrand

INFO = bytes.fromhex("0500026700")


class Made:
    def __init__(self, kind, args):
        self.kind = kind
        self.args = args


@pytest.fixture
def classes(monkeypatch):
    """The master-driver classes replaced by recorders of their construction."""
    made = []
    for name in ("TmgIpMasterDriver", "BalluffMasterDriver"):
        def make(*args, _name=name):
            made.append(Made(_name, args))
            return made[-1]
        monkeypatch.setattr(zm, name, make)
    return made


def record(drv, address, vendorId):
    return drv._genMasterBridge(address, "00:00:00:00:00:00", vendorId, 1, "m", "v", "p", "c", "1.0", "unknown")


@pytest.mark.parametrize("vendorId, options, target_is_record, kind, asks, chosen", [
    (888, None, True, "BalluffMasterDriver", False, {}),
    (888, None, False, "BalluffMasterDriver", True, {}),
    (888, {"tmg-ip": {"useBasicDriver": True}}, False, "TmgIpMasterDriver", False, {"useBasicDriver": True}),
    (888, {"general": {"useBasicDriver": True}}, True, "TmgIpMasterDriver", False, {"useBasicDriver": True}),
    (888, {"balluff": {"useBasicDriver": True}, "tmg-ip": {"a": 1}}, True, "TmgIpMasterDriver", False, {"a": 1}),
    (1, {"balluff": {"useBasicDriver": True}, "tmg-ip": {"a": 1}}, False, "TmgIpMasterDriver", True, {"a": 1}),
    (1, None, True, "TmgIpMasterDriver", False, {}),
    # Options outside a section are not read, "useBasicDriver" included.
    (888, {"useBasicDriver": True, "a": 1}, True, "BalluffMasterDriver", False, {}),
    (1, {"eventCheckPeriod": 2.0, "TMG-IP": {"a": 1}}, True, "TmgIpMasterDriver", False, {"a": 1}),
    # "general", then the driver's name, then its lower-case form.
    (1, {"general": {"a": 1, "b": 1}, "TMG-IP": {"b": 2, "c": 2}, "tmg-ip": {"c": 3}}, True, "TmgIpMasterDriver",
     False, {"a": 1, "b": 2, "c": 3}),
    # A Balluff master: the TMG-IP sections, "general" again, then its own.
    (888, {"general": {"a": 1}, "TMG-IP": {"a": 2, "b": 2}, "Balluff": {"c": 3}}, True, "BalluffMasterDriver",
     False, {"a": 1, "b": 2, "c": 3}),
])
def test_get_master_chooses_the_class(base, masters, classes, vendorId, options, target_is_record, kind, asks,
                                      chosen):
    master, = masters(1)
    master.model.vendorId = vendorId
    drv = base()
    target = record(drv, master.ip, vendorId) if target_is_record else master.ip
    made = drv.getMaster(target, options, connect=True)
    assert made.kind == kind
    assert made.args[0] is drv and made.args[1] == master.ip and made.args[3] is True
    assert made.args[2] == chosen
    assert (master.requests == [INFO]) is asks


@pytest.mark.parametrize("address", ["localhost", "192.0.2.10:80/x", "a@192.0.2.10", "192.0.2.300", "192.0.2",
                                     " 192.0.2.10", "192.0.02.10"])
def test_master_address_must_be_an_ipv4_literal(base, classes, address):
    drv = base()
    with pytest.raises(ValueError):
        drv.getMaster(address)
    with pytest.raises(ValueError):
        drv.discoveryBlink(address)
    assert classes == []


def test_master_info_decodes_the_identification(base, masters):
    master, = masters(1)
    drv = base()
    info = drv.getMasterInfo(master.ip, None)
    assert info["Address"] == master.ip
    assert (info["Vendor ID"], info["Device ID"], info["Firmware Version"]) == (888, 0x515042, "1.2.3")


def test_master_info_error_reply_names_address_and_code(base, masters):
    master, = masters(1)
    master.model.fault("masterError", command=0x67)
    drv = base()
    with pytest.raises(Kolbrand.DriverException,
                       match="^TMG-IP %s: master info request answered with code 0x02$" % master.ip):
        drv.getMasterInfo(master.ip, None)


def test_master_info_of_a_silent_address_times_out_without_statistics(base, masters, statistics):
    master, = masters(1)
    master.dropFirst = 100
    drv = base(sendRetries=1)
    before = statistics.getStat(True)
    with pytest.raises(socket.timeout):
        drv.getMasterInfo(master.ip, None)
    assert statistics.getStat(True) == before


def test_blink_is_counted_under_the_drivers_own_address(base, masters, statistics):
    master, = masters(1)
    drv = base()
    assert drv.discoveryBlink(master.ip) is None
    assert master.blinks == 1
    stat = statistics.getDevStatistics(drv, -1, -1)
    assert len(stat.sendReceiveDuration.hist) == 1 and list(stat.sendRepeats.hist) == [0]


def test_blink_of_a_master_record(base, masters):
    master, = masters(1)
    drv = base()
    drv.discoveryBlink(record(drv, master.ip, 888))
    assert master.blinks == 1


def test_blink_refused_by_the_master_is_an_error(base, masters):
    master, = masters(1)
    master.model.fault("masterError")
    drv = base()
    master.answer = lambda request: master.model.handle(request)
    with pytest.raises(Kolbrand.DriverException, match="^Unexpected master error code %s: 7$" % master.ip):
        drv.discoveryBlink(master.ip)
