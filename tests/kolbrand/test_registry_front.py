"""CommonDriverManager: the front package's master objects and connected
devices, which the registry stores and hands back but never calls."""
import pytest

from tarvix.standin import IoddMaster

from .registry_doubles import assert_refused, make_family, snapshot


@pytest.fixture
def masters(registry, sim, tmg):
    sim.Base()
    tmg.Base()
    return [sim.Master("sim0"), tmg.Master("10.0.0.2"), sim.Master("sim1")]


def test_front_masters_are_filed_by_family_and_address(registry, sim, tmg, masters):
    front = [IoddMaster(m) for m in masters]
    for obj in front:
        registry.addIoddMaster(obj)
    assert registry._ioddmasters == {sim.Base: {"sim0": front[0], "sim1": front[2]}, tmg.Base: {"10.0.0.2": front[1]}}
    # families in registration order, each in insertion order
    assert registry.getIoddMasters() == [front[0], front[2], front[1]]
    assert registry.getIoddMaster(tmg.Base, "10.0.0.2") is front[1]
    registry.removeIoddMaster(front[0])
    assert registry.getIoddMaster(sim.Base, "sim0") is None
    assert registry.getIoddMasters() == [front[2], front[1]]


def test_missing_front_master_is_none(registry, sim, masters):
    assert registry.getIoddMaster(sim.Base, "sim0") is None  # registered family, empty table
    registry.addIoddMaster(IoddMaster(masters[2]))
    assert registry.getIoddMaster(sim.Base, "sim0") is None  # address not in the table
    assert registry.getIoddMaster(type("Unknown", (), {}), "sim1") is None  # unregistered family


def test_second_front_master_refused_and_removal_takes_whatever_is_stored(registry, sim, masters):
    first, second = IoddMaster(masters[0]), IoddMaster(masters[0])
    registry.addIoddMaster(first)
    with pytest.raises(Exception) as excinfo:
        registry.addIoddMaster(second)
    assert_refused(excinfo, "Master already registered for sim0.")
    assert registry.getIoddMaster(sim.Base, "sim0") is first
    registry.removeIoddMaster(second)
    assert registry.getIoddMasters() == []


def test_front_master_of_an_unregistered_family(registry, journal):
    other = make_family("ifm-IP", registry, journal)
    master = IoddMaster(type("M", (), {"address": "10.0.0.7", "getBaseDriverType": staticmethod(lambda: other.Base)})())
    before = snapshot(registry)
    with pytest.raises(KeyError):
        registry.addIoddMaster(master)
    with pytest.raises(Exception) as excinfo:
        registry.removeIoddMaster(master)
    assert_refused(excinfo, "No master registered for 10.0.0.7.")
    assert snapshot(registry) == before


def test_removing_the_base_driver_forgets_its_front_masters(registry, sim, tmg, masters):
    registry.addIoddMaster(IoddMaster(masters[0]))
    kept = IoddMaster(masters[1])
    registry.addIoddMaster(kept)
    registry.addConnectedDev(("sim0", 0), "device")
    registry.removeBaseDriver(sim.Base, force=True)
    assert registry.getIoddMaster(sim.Base, "sim0") is None
    assert registry.getIoddMasters() == [kept]
    assert registry.getConnectedDev(("sim0", 0)) == "device"


def test_connected_devices(registry):
    a, b, c = object(), object(), object()
    registry.addConnectedDev(("sim0", 1), a)
    registry.addConnectedDev(("10.0.0.2", 0), b)
    registry.addConnectedDev(("sim0", 1), c)  # replaces, keeps the first position
    registry.addConnectedDev(("sim0", 0), a)
    assert registry.getConnectedDevs() == [c, b, a]
    assert registry.getConnectedDev(("sim0", 1)) is c
    assert registry.getConnectedDev(("sim0", 3)) is None
    assert registry.getConnectedDevPorts("sim0") == [("sim0", 1), ("sim0", 0)]
    everything = [("sim0", 1), ("10.0.0.2", 0), ("sim0", 0)]
    assert registry.getConnectedDevPorts() == everything and registry.getConnectedDevPorts("") == everything
    assert registry.removeConnectedDev(("sim0", 1)) is c
    with pytest.raises(KeyError):
        registry.removeConnectedDev(("sim0", 1))
    assert registry.getConnectedDevs() == [b, a]
