"""A connect that fails at any step leaves the simulated master disconnected
and unregistered, with the original error; the next connect works."""
import pytest


class Refused(Exception):
    pass


def refuse(*args, **kwargs):
    raise Refused("refused")


def assert_left_clean(master, registry):
    assert not master.connected()
    assert not registry.checkActiveMasterDriver(master.address)
    assert master._eventTimer is None


def test_a_connect_without_front_object_says_so_and_leaves_nothing(zm, master, registry, monkeypatch):
    monkeypatch.setattr(zm.Kolbrand.CommonDriverManager, "iodd", None)
    with pytest.raises(zm.Kolbrand.DriverException) as raised:
        master.connect()
    assert "no front object registered" in str(raised.value)
    assert "CommonDriverManager.iodd" in str(raised.value)
    assert_left_clean(master, registry)


@pytest.mark.parametrize("step", ["_setupEventTimer", "_connectStat", "setPortConfig"])
def test_a_connect_failing_at_a_step_leaves_the_master_as_it_was(master, registry, front, step):
    # The driver calls its own steps through the object: an instance
    # attribute stands in for the step.
    vars(master)[step] = refuse
    with pytest.raises(Refused):
        master.connect()
    assert_left_clean(master, registry)
    del vars(master)[step]
    master.connect()
    assert master.connected() and registry.getActiveMasterDriver(master.address) is master
    master.disconnect(force=True)
