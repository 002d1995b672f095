"""The statistics store, its selectors and its master and device views."""
import json

import pytest

from tarvix.base import Kolbrand

from peers.races import Hold

Statistics = Kolbrand.Statistics
STAT_NAMES = ["devConnectDuration", "discoveryAddrDuration", "discoveryAddrRepeats", "discoveryAllDuration",
              "discoveryAllRepeats", "drvConnectDuration", "masterConnectDuration", "receiveDuration",
              "receiveRepeats", "sendReceiveDuration", "sendRepeats"]
MASTER_TABLES = ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
                 "masterConnectDuration"]
PORT_TABLES = ["drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration"]


# --- small fake drivers: only what the statistics read -------------------------------

class FakeBase:
    def __init__(self, name):
        self.name = name

    def driverName(self):
        return self.name


class FakeMaster:
    def __init__(self, base, address, name=None):
        self.baseDrv = base
        self.address = address
        self.name = name

    def driverName(self):
        return self.name or self.baseDrv.driverName()


class FakeDevice:
    def __init__(self, master, port):
        self.master = master
        self.port = port
        self.baseDrv = master.baseDrv

    def driverName(self):
        return self.baseDrv.driverName()


def device_class(name):
    return type(name, (), {"driverName": classmethod(lambda cls: name)})


DRIVER_CLASSES = [device_class(n) for n in ("Sim", "TMG-USB", "ifm-USB", "TMG-IP", "ifm-IP")]
SIM = FakeBase("Sim")
TMG_IP = FakeBase("TMG-IP")
IFM_IP = FakeBase("ifm-IP")


@pytest.fixture
def store():
    return Statistics(DRIVER_CLASSES)


def summary(count, low, high, **extra):
    result = {"count": count, "min": low, "max": high}
    result.update(extra)
    return result


# --- the store ---------------------------------------------------------------------------

def test_new_store(store):
    assert store.active is True
    for name in STAT_NAMES:
        assert getattr(store, name) == {}
    assert store._cache == {}
    assert store._addrPorts == {"sim": []}
    assert store._statNames == STAT_NAMES
    assert store._driverNames == ["Sim", "TMG-USB", "ifm-USB", "TMG-IP", "ifm-IP"]
    assert [id(t) for t in store._driverStats] == [id(getattr(store, n)) for n in (
        "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
        "masterConnectDuration", "drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
        "sendReceiveDuration")]
    assert store._addrStats[0] is store.devConnectDuration
    assert Statistics([])._driverNames == []
    assert list(vars(store))[:12] == ["active"] + MASTER_TABLES + [
        "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration", "drvConnectDuration",
        "devConnectDuration"]


master = FakeMaster(TMG_IP, "10.0.0.5")
balluff = FakeMaster(TMG_IP, "10.0.0.6", name="Balluff")


@pytest.mark.parametrize("drv, addr, expected", [
    (FakeMaster(SIM, "sim-1"), "anything", ("Sim", "sim")),
    (SIM, "Sim", ("Sim", "sim")),
    (TMG_IP, "10.0.0.9", ("TMG-IP", "10.0.0.9")),
    (master, None, ("TMG-IP", "10.0.0.5")),
    (master, "", ("TMG-IP", "10.0.0.5")),
    (balluff, None, ("TMG-IP", "10.0.0.6")),
    (balluff, "10.0.0.6", ("Balluff", "10.0.0.6")),
])
def test_master_selector(drv, addr, expected):
    assert Statistics.getMasterSel(drv, addr) == expected


@pytest.mark.parametrize("drv, port, address, expected", [
    (FakeDevice(FakeMaster(SIM, "sim-2"), 3), None, None, ("Sim", "sim", 0)),
    (SIM, 5, "x", ("Sim", "sim", 0)),
    (FakeDevice(master, 2), None, None, ("TMG-IP", "10.0.0.5", 2)),
    (master, 0, None, ("TMG-IP", "10.0.0.5", 0)),
    (master, -1, None, ("TMG-IP", "10.0.0.5", -1)),
    (balluff, 1, None, ("TMG-IP", "10.0.0.6", 1)),
    (IFM_IP, 1, "10.0.0.7", ("ifm-IP", "10.0.0.7", 1)),
])
def test_device_selector(drv, port, address, expected):
    assert Statistics.getDeviceSel(drv, port, address) == expected


def test_missing_driver_attribute_leaves_store_unchanged(store):
    with pytest.raises(AttributeError):
        store.getMasterStatistics(TMG_IP)  # a base driver without an address has no baseDrv
    assert store._cache == {} and store._addrPorts == {"sim": []} and store.receiveRepeats == {}


def test_simulated_requests_share_one_set_of_records(store):
    views = [store.getDevStatistics(FakeDevice(FakeMaster(SIM, "s%d" % i), i)) for i in range(3)]
    views.append(store.getDevStatistics(SIM, 4, "elsewhere"))
    assert all(v is views[0] for v in views)
    assert list(store.receiveRepeats) == [("Sim", "sim")]
    assert list(store.receiveRepeats["Sim", "sim"]) == [0]
    assert list(store.devConnectDuration) == [("sim", 0)]
    assert views[0].getStat()["address"] == "sim" and views[0]._port == 0


def test_check_dev_settings(store):
    store.checkDev("TMG-IP", "A", 1)
    sel = ("TMG-IP", "A")
    settings = {n: (getattr(store, n)[sel].scale, getattr(store, n)[sel].format) for n in MASTER_TABLES}
    assert settings == {"discoveryAllDuration": (1000, "%.3f ms"), "discoveryAddrDuration": (1000, "%.3f ms"),
                        "discoveryAllRepeats": (1, "%s"), "discoveryAddrRepeats": (1, "%s"),
                        "masterConnectDuration": (1, "%.3f s")}
    ports = {n: (getattr(store, n)[sel][1].scale, getattr(store, n)[sel][1].format) for n in PORT_TABLES}
    assert ports == {"drvConnectDuration": (1, "%.3f s"), "receiveRepeats": (1, "%s"), "sendRepeats": (1, "%s"),
                     "receiveDuration": (1000, "%.3f ms"), "sendReceiveDuration": (1000, "%.3f ms")}
    assert store.devConnectDuration["A", 1].format == "%.3f s"
    records = [store.receiveRepeats[sel][1], store.devConnectDuration["A", 1]]
    store.checkDev("TMG-IP", "A", 1)
    store.checkMaster(sel)
    assert [store.receiveRepeats[sel][1], store.devConnectDuration["A", 1]] == records  # never replaced


def test_driver_names_differ_device_connect_shared(store):
    a = store.getDevStatistics(TMG_IP, 1, "A")
    b = store.getDevStatistics(IFM_IP, 1, "A")
    assert a is not b
    assert a.receiveRepeats is not b.receiveRepeats
    assert a.devConnectDuration is b.devConnectDuration


def test_get_statistic(store):
    assert store.getStatistic("active") is True
    assert store.getStatistic("sendRepeats") is store.sendRepeats
    with pytest.raises(KeyError) as err:
        store.getStatistic("nothing")
    assert err.value.args == ("Statistic not found: nothing",)
    with pytest.raises(TypeError, match="attribute name must be string"):
        store.getStatistic(3)


def test_static_summaries(store):
    assert Statistics.stat(None) is None
    assert Statistics.mergestat({}) is None and Statistics.mergestat(None) is None
    store.getDevStatistics(TMG_IP, 1, "A").receiveRepeats.add(2)
    store.getDevStatistics(TMG_IP, 2, "A").receiveRepeats.add(4)
    store.getDevStatistics(IFM_IP, 0, "B").receiveRepeats.add(9)
    assert Statistics.mergestat(store.receiveRepeats) == summary(3, "2", "9", mean="5.0")
    Statistics._clearStat(store.receiveRepeats)
    assert list(store.receiveRepeats) == [("TMG-IP", "A"), ("ifm-IP", "B")]
    assert list(store.receiveRepeats["TMG-IP", "A"]) == [1, 2]
    assert Statistics.mergestat(store.receiveRepeats) is None


# --- views ---------------------------------------------------------------------------------

def test_views_are_cached(store):
    assert store.getMasterStatistics(master) is store.getMasterStatistics(master)
    assert store.getDevStatistics(master, 0) is store.getDevStatistics(master, 0)
    assert store.getDevStatistics(master, 0) is not store.getDevStatistics(master, 1)


def test_address_register(store):
    store.getMasterStatistics(SIM, "Sim")
    assert list(store._addrPorts) == ["sim", "Sim"]
    # connect first (no address), then discovery with the address: one view, key None
    first = store.getMasterStatistics(master)
    assert store.getMasterStatistics(TMG_IP, "10.0.0.5") is first
    assert list(store._addrPorts) == ["sim", "Sim", None]
    store.getDevStatistics(FakeDevice(master, 1), None)
    store.getDevStatistics(FakeDevice(master, 2), None)
    assert list(store._addrPorts) == ["sim", "Sim", None, "10.0.0.5"]
    store.getMasterStatistics(TMG_IP, "10.0.0.5")
    assert list(store._addrPorts) == ["sim", "Sim", None, "10.0.0.5"]


def test_master_view_binds_store_objects(store):
    view = store.getMasterStatistics(master)
    sel = ("TMG-IP", "10.0.0.5")
    assert (view._drvName, view._addr) == sel
    for name in MASTER_TABLES:
        assert getattr(view, name) is getattr(store, name)[sel]
    for name in PORT_TABLES:
        assert getattr(view, name) is getattr(store, name)[sel]
    assert view._addrStats == [getattr(store, n)[sel] for n in MASTER_TABLES]
    assert view._statNames == [n for n in STAT_NAMES if n != "devConnectDuration"]
    assert list(vars(view)) == ["_drvName", "_addr"] + MASTER_TABLES + PORT_TABLES + ["_addrStats", "_statNames"]


def test_master_view_without_ports_then_with_one(store):
    view = store.getMasterStatistics(master)
    stat = view.getStat()
    assert list(stat) == ["driver", "address", "discoveryAllDuration", "discoveryAllRepeats",
                          "discoveryAddrDuration", "discoveryAddrRepeats", "masterConnectDuration"] + PORT_TABLES + [
                              "ports"]
    assert all(stat[n] is None for n in PORT_TABLES) and stat["ports"] == {}
    store.getDevStatistics(master, 2)
    stat = view.getStat()
    assert stat["ports"] == {2: dict.fromkeys(PORT_TABLES)}
    assert all(stat[n] is None for n in PORT_TABLES)


def test_master_view_port_stat(store):
    view = store.getMasterStatistics(master)
    dev = store.getDevStatistics(master, 0)
    dev.sendRepeats.add(3)
    assert view.getStat(0) == view.getPortStat(0) == dict(dict.fromkeys(PORT_TABLES),
                                                          sendRepeats=summary(1, "3", "3"))
    assert list(view.getPortStat(0)) == PORT_TABLES
    assert view.getPortStat(7) == dict.fromkeys(PORT_TABLES)


def test_device_view(store):
    view = store.getDevStatistics(FakeDevice(master, 3))
    sel = ("TMG-IP", "10.0.0.5")
    assert (view._drvName, view._addr, view._port) == ("TMG-IP", "10.0.0.5", 3)
    for name in PORT_TABLES:
        assert getattr(view, name) is getattr(store, name)[sel][3]
    assert view.devConnectDuration is store.devConnectDuration["10.0.0.5", 3]
    assert view._statNames == ["devConnectDuration", "drvConnectDuration", "receiveDuration", "receiveRepeats",
                               "sendReceiveDuration", "sendRepeats"]
    assert list(view.getStat()) == ["driver", "address", "port", "drvConnectDuration", "devConnectDuration",
                                    "sendRepeats", "receiveRepeats", "receiveDuration", "sendReceiveDuration"]


def test_value_shows_everywhere_and_clear_empties_everywhere(store):
    mview = store.getMasterStatistics(master)
    dview = store.getDevStatistics(master, 1)
    dview.receiveRepeats.add(2)
    expected = summary(1, "2", "2")
    assert dview.getStat()["receiveRepeats"] == expected
    assert mview.getStat()["receiveRepeats"] == expected
    assert mview.getStat()["ports"][1]["receiveRepeats"] == expected
    assert store.getStat()["receiveRepeats"] == expected
    dview.clear()
    assert dview.getStat()["receiveRepeats"] is None
    assert mview.getStat()["receiveRepeats"] is None
    assert store.getStat(True)["masters"]["10.0.0.5"]["ports"][1]["receiveRepeats"] is None


def test_direct_master_view_needs_a_registered_address(store):
    with pytest.raises(KeyError) as err:
        Kolbrand.MasterStatistics(store, TMG_IP, "10.9.9.9")
    assert err.value.args == ("10.9.9.9",)


@pytest.fixture
def filled_master(store):
    """A master view with ports 0 and 1; every statistic holds one value."""
    view = store.getMasterStatistics(master)
    for port in (0, 1):
        dev = store.getDevStatistics(master, port)
        for name in dev._statNames:
            getattr(dev, name).add(1)
    for name in MASTER_TABLES:
        getattr(view, name).add(1)
    return view


def emptied(view):
    """(statistic, port) pairs of a master view whose record is empty; port None for master records."""
    result = set()
    for name in MASTER_TABLES:
        if getattr(view, name).count == 0:
            result.add((name, None))
    for name in PORT_TABLES:
        for port, record in getattr(view, name).items():
            if record.count == 0:
                result.add((name, port))
    return result


@pytest.mark.parametrize("kwargs, expected", [
    ({"ports": 0}, {(n, 0) for n in PORT_TABLES} | {(n, None) for n in MASTER_TABLES}),
    ({"ports": [1], "values": "masterConnectDuration"}, {("masterConnectDuration", None)}),
    ({"ports": [], "values": "sendRepeats"}, {("sendRepeats", 0), ("sendRepeats", 1)}),
    ({"values": ["receiveRepeats", "discoveryAllDuration"]},
     {("receiveRepeats", 0), ("receiveRepeats", 1), ("discoveryAllDuration", None)}),
    ({"ports": [1, 9], "values": ("sendRepeats",)}, {("sendRepeats", 1)}),
    ({}, {(n, p) for n in PORT_TABLES for p in (0, 1)} | {(n, None) for n in MASTER_TABLES}),
    ({"values": ""}, {(n, p) for n in PORT_TABLES for p in (0, 1)} | {(n, None) for n in MASTER_TABLES}),
])
def test_master_view_clear(filled_master, kwargs, expected):
    assert filled_master.clear(**kwargs) is None
    assert emptied(filled_master) == expected
    assert list(filled_master.receiveRepeats) == [0, 1]


@pytest.mark.parametrize("values", [["sendRepeats", "nothing"], ["sendRepeats", "_addrStats"], ["_drvName"]])
def test_master_view_clear_refuses_bad_name_before_clearing(filled_master, values):
    with pytest.raises(KeyError) as err:
        filled_master.clear(values=values)
    assert err.value.args == ("Statistic not found: %s" % values[-1],)
    assert emptied(filled_master) == set()


def test_device_view_clear(store):
    dev = store.getDevStatistics(master, 4)
    for name in dev._statNames:
        getattr(dev, name).add(1)
    with pytest.raises(KeyError) as err:
        dev.clear(["sendRepeats", "masterConnectDuration"])
    assert err.value.args == ("Statistic not found: masterConnectDuration",)
    assert dev.sendRepeats.count == 1
    dev.clear("sendRepeats")
    assert [n for n in dev._statNames if getattr(dev, n).count == 0] == ["sendRepeats"]
    dev.clear()
    assert all(getattr(dev, n).count == 0 for n in dev._statNames)


def test_view_json_texts(store):
    store.getDevStatistics(master, 0)
    mtext = repr(store.getMasterStatistics(master))
    dtext = repr(store.getDevStatistics(master, 0))
    assert mtext.startswith('{\n    "MasterStatistics": {\n        "driver": "TMG-IP",')
    assert '"ports": {\n            "0": {' in mtext
    assert dtext.startswith('{\n    "DeviceStatistics": {\n        "driver": "TMG-IP",')


# --- concurrency ---------------------------------------------------------------------------

# Two callers ask for the view of a selector the store has never seen. The
# first is held after it found no view in the cache, inside the view's
# construction, where the view asks the store for its records (`checkMaster`
# or `checkDev`, called through the store object), until the second has made,
# stored and returned its own view. Both must end up with the one view the
# store keeps, bound to the records the store keeps: a store that put its
# records or its view in unconditionally would give the first caller a view of
# its own, or leave the stored view feeding records the store no longer holds.
@pytest.mark.parametrize("ask, hook, sel", [
    (lambda store, drv: store.getMasterStatistics(drv), "checkMaster", ("TMG-IP", "10.1.0.7")),
    (lambda store, drv: store.getDevStatistics(drv, 2), "checkDev", ("TMG-IP", "10.1.0.7", 2)),
], ids=["master view", "device view"])
def test_callers_racing_for_a_new_view_share_the_one_the_store_keeps(store, ask, hook, sel):
    drv = FakeMaster(TMG_IP, "10.1.0.7")
    hold = Hold()
    real = getattr(store, hook)

    def held(*args):
        hold.here()
        return real(*args)

    vars(store)[hook] = held
    try:
        first, second = hold.race(lambda: ask(store, drv), lambda: ask(store, drv))
    finally:
        del vars(store)[hook]
    assert hold.held
    assert first is second is store._cache[sel]
    assert list(store._cache) == [sel]
    master_sel = sel[:2]
    assert list(store.receiveRepeats) == [master_sel]
    # the view binds the records the store holds: nothing is fed into an orphan
    if len(sel) == 2:
        assert first.masterConnectDuration is store.masterConnectDuration[master_sel]
        assert first.receiveRepeats is store.receiveRepeats[master_sel]
        assert store.receiveRepeats[master_sel] == {}
    else:
        assert first.receiveRepeats is store.receiveRepeats[master_sel][2]
        assert first.devConnectDuration is store.devConnectDuration[drv.address, 2]
        assert list(store.receiveRepeats[master_sel]) == [2]


class GrowingRecord(Kolbrand.Stat):
    """Adds a port (and a master) to the store while it is being read or
    cleared, as another thread creating views would."""

    def __init__(self, store, sel):
        super().__init__()
        self.store = store
        self.sel = sel
        self.add(1)
        self.grown = 10

    def grow(self):
        self.grown += 1
        self.store.checkDev(self.sel[0], self.sel[1], self.grown)
        self.store.checkDev("TMG-USB", "COM%d" % self.grown, 0)

    def getStat(self):
        self.grow()
        return super().getStat()

    def clear(self):
        self.grow()
        super().clear()


@pytest.fixture
def growing(store):
    sel = ("TMG-IP", "10.0.0.5")
    store.checkDev(sel[0], sel[1], 0)
    record = GrowingRecord(store, sel)
    store.receiveRepeats[sel][0] = record
    return record


def test_report_while_ports_are_added(store, growing):
    report = store.getStat(True)
    assert list(report["masters"]["10.0.0.5"]["ports"]) == [0]
    assert report["masters"]["10.0.0.5"]["receiveRepeats"] == summary(1, "1", "1")
    assert len(store.receiveRepeats) > 1  # the store did grow meanwhile
    view = store.getMasterStatistics(master)
    assert list(view.getStat()["ports"])[0] == 0
    repr(store)


@pytest.mark.parametrize("clear", [
    lambda store: store.clear(),
    lambda store: store.clear(driver="TMG-IP"),
    lambda store: store.getMasterStatistics(master).clear(),
])
def test_clear_while_ports_are_added(store, growing, clear):
    before = growing.grown
    clear(store)
    assert growing.grown > before and growing.count == 0


# --- report and clearing -----------------------------------------------------------------

TOTALS = ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
          "masterConnectDuration", "drvConnectDuration", "devConnectDuration", "receiveRepeats", "sendRepeats",
          "receiveDuration", "sendReceiveDuration"]
MASTER_ENTRY = ["driver"] + MASTER_TABLES + PORT_TABLES


def test_report_of_an_empty_store(store):
    report = store.getStat()
    assert list(report) == TOTALS + ["masters"]
    assert all(report[n] is None for n in TOTALS) and report["masters"] == {}
    assert json.loads(repr(store)) == {"GlobalStatistics": report}


def test_master_known_only_from_discovery(store):
    store.getMasterStatistics(TMG_IP, "10.0.0.8").discoveryAddrDuration.add(0.25)
    entry = store.getStat(True)["masters"]["10.0.0.8"]
    assert list(entry) == MASTER_ENTRY
    assert entry["discoveryAddrDuration"] == summary(1, "250.000 ms", "250.000 ms")
    assert all(entry[n] is None for n in PORT_TABLES)


def test_ports_only_on_request(store):
    store.getDevStatistics(master, 1).receiveDuration.add(0.002)
    store.getDevStatistics(master, 0).receiveDuration.add(0.004)
    with_ports = store.getStat(True)["masters"]["10.0.0.5"]
    assert list(with_ports) == MASTER_ENTRY + ["ports"]
    assert list(with_ports["ports"]) == [1, 0]
    assert list(with_ports["ports"][1]) == PORT_TABLES
    assert with_ports["receiveDuration"] == summary(2, "2.000 ms", "4.000 ms", mean="3.000 ms")
    assert "ports" not in store.getStat()["masters"]["10.0.0.5"]
    assert '"ports"' not in repr(store)


def test_report_shares_nothing_with_the_store(store):
    store.getDevStatistics(master, 1).receiveRepeats.add(1)
    report = store.getStat(True)
    report["masters"]["10.0.0.5"]["ports"][1]["receiveRepeats"]["count"] = 99
    assert store.getStat(True)["masters"]["10.0.0.5"]["ports"][1]["receiveRepeats"]["count"] == 1


def test_one_address_under_two_driver_names(store):
    store.getMasterStatistics(TMG_IP, "10.0.0.1").discoveryAllRepeats.add(1)
    store.getMasterStatistics(IFM_IP, "10.0.0.2")
    store.getMasterStatistics(IFM_IP, "10.0.0.1").discoveryAllRepeats.add(5)
    masters = store.getStat()["masters"]
    assert list(masters) == ["10.0.0.1", "10.0.0.2"]
    assert masters["10.0.0.1"]["driver"] == "ifm-IP"
    assert masters["10.0.0.1"]["discoveryAllRepeats"] == summary(1, "5", "5")
    # the totals still count both
    assert store.getStat()["discoveryAllRepeats"] == summary(2, "1", "5", mean="3.0")


def test_report_json_text(store):
    store.getMasterStatistics(TMG_IP, "Halle-Süd").masterConnectDuration.add(1.5)
    store.getDevStatistics(TMG_IP, 0, "Halle-Süd").sendRepeats.add(2)
    text = repr(store)
    lines = text.splitlines()
    assert lines[:3] == ['{', '    "GlobalStatistics": {', '        "discoveryAllDuration": null,']
    assert '        "masters": {' in lines
    assert '            "Halle-Süd": {' in lines
    assert lines[-3:] == ['        }', '    }', '}']
    assert json.loads(text) == {"GlobalStatistics": store.getStat()}
    expected_entry = {"driver": "TMG-IP", **dict.fromkeys(MASTER_TABLES + PORT_TABLES)}
    expected_entry["masterConnectDuration"] = summary(1, "1.500 s", "1.500 s")
    expected_entry["sendRepeats"] = summary(1, "2", "2")
    assert json.loads(text)["GlobalStatistics"]["masters"] == {"Halle-Süd": expected_entry}


@pytest.fixture
def filled_store(store):
    """Two TMG-IP masters (A, B) and one ifm-IP master (C), two ports each;
    every record holds one value."""
    for base, addr in ((TMG_IP, "A"), (TMG_IP, "B"), (IFM_IP, "C")):
        for port in (0, 1):
            store.getDevStatistics(base, port, addr)
        store.getMasterStatistics(base, addr)
    for name in STAT_NAMES:
        table = getattr(store, name)
        for value in table.values():
            for record in (value.values() if isinstance(value, dict) else [value]):
                record.add(1)
    return store


def emptied_records(store):
    """(statistic, key, port) of every empty record; port None for records not in port dicts."""
    result = set()
    for name in STAT_NAMES:
        for key, value in getattr(store, name).items():
            if isinstance(value, dict):
                result |= {(name, key, port) for port, rec in value.items() if rec.count == 0}
            elif value.count == 0:
                result.add((name, key, None))
    return result


def records_of(store, names=STAT_NAMES, sels=None, addrs=None):
    result = set()
    for name in names:
        for key, value in getattr(store, name).items():
            if name == "devConnectDuration":
                if addrs is None or key[0] in addrs:
                    result.add((name, key, None))
            elif sels is None or key in sels:
                if isinstance(value, dict):
                    result |= {(name, key, port) for port in value}
                else:
                    result.add((name, key, None))
    return result


A, B, C = ("TMG-IP", "A"), ("TMG-IP", "B"), ("ifm-IP", "C")


@pytest.mark.parametrize("kwargs, expected", [
    ({}, lambda s: records_of(s)),
    ({"addr": [], "driver": ""}, lambda s: records_of(s)),  # empty filters: no filter
    ({"driver": "TMG-IP"}, lambda s: records_of(s, sels={A, B}, addrs={"A", "B"})),
    ({"addr": "A"}, lambda s: records_of(s, sels={A}, addrs={"A"})),
    ({"addr": ["A", "C"], "values": "receiveRepeats"}, lambda s: records_of(s, ["receiveRepeats"], sels={A, C})),
    ({"driver": "TMG-IP", "addr": "B"}, lambda s: records_of(s, sels={B}, addrs={"B"})),
    ({"driver": "ifm-IP", "addr": "A"}, lambda s: set()),
    # the device connect table is keyed by (address, port): the address filter applies to it
    ({"addr": "A", "values": "devConnectDuration"}, lambda s: records_of(s, ["devConnectDuration"], addrs={"A"})),
    ({"driver": "ifm-IP", "values": ["devConnectDuration", "masterConnectDuration"]},
     lambda s: records_of(s, ["devConnectDuration", "masterConnectDuration"], sels={C}, addrs={"C"})),
    ({"values": ("sendRepeats", "discoveryAllDuration")},
     lambda s: records_of(s, ["sendRepeats", "discoveryAllDuration"])),
])
def test_store_clear(filled_store, kwargs, expected):
    keys_before = {n: list(getattr(filled_store, n)) for n in STAT_NAMES}
    assert filled_store.clear(**kwargs) is None
    assert emptied_records(filled_store) == expected(filled_store)
    assert {n: list(getattr(filled_store, n)) for n in STAT_NAMES} == keys_before
    report = filled_store.getStat(True)
    assert list(report["masters"]) == ["A", "B", "C"]
    assert all(list(m["ports"]) == [0, 1] for m in report["masters"].values())


@pytest.mark.parametrize("kwargs, message", [
    ({"driver": "sim"}, "Driver not found: sim"),
    ({"driver": ["TMG-IP", "Balluff"]}, "Driver not found: Balluff"),
    ({"driver": "nope", "addr": "nowhere"}, "Driver not found: nope"),
    ({"addr": ["A", "D"]}, "Address not found: D"),
    ({"addr": "a"}, "Address not found: a"),
    ({"values": ["receiveRepeats", "nothing"]}, "Statistic not found: nothing"),
    ({"values": ["receiveRepeats", "active"]}, "Statistic not found: active"),
    ({"values": ["receiveRepeats", "_cache"], "addr": "A"}, "Statistic not found: _cache"),
])
def test_store_clear_refuses_before_clearing(filled_store, kwargs, message):
    with pytest.raises(KeyError) as err:
        filled_store.clear(**kwargs)
    assert err.value.args == (message,)
    assert emptied_records(filled_store) == set()


def test_clear_by_sim_address_on_a_new_store(store):
    assert store.clear(addr="sim") is None
