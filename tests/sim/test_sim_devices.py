"""Selecting the simulated devices on a master's ports, and the checks
before a device is created on a port."""

import pytest

from peers.hostile_containers import ClearsWhenIndexed, list_of


@pytest.fixture
def two(connected, attach, zm):
    """Devices on ports 0 (connected, OPERATE) and 2 (not connected, OPERATE_FALLBACK)."""
    first = attach(connected, 0)
    second = attach(connected, 2)
    first._simdrv._connected = True
    connected.setPortConfig(2, zm.IoddMasterDriver.Mode.OPERATE_FALLBACK)
    yield first, second
    connected._simDevices.clear()
    connected._simDeviceDrivers.clear()


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, [0, 2]),
    ((2,), {}, 2),
    (([2],), {}, 2),
    (("2",), {}, 2),
    (([2],), {"unlist": False}, [2]),
    (([2, 0, 2],), {}, [2, 0, 2]),
    ((2,), {"onlyConnected": True}, []),
    ((2,), {"onlyConnected": False}, [2]),
    ((None, True), {}, [0]),
    ((None, None, True), {}, [0]),
    ((None, None, False), {}, [2]),
    ((None, False, False), {}, [2]),
    ((None, True, False), {}, []),
])
def test_selection_by_port_connection_and_activation(connected, two, args, kwargs, expected):
    fronts = {0: two[0], 2: two[1]}
    found = connected.getSimDevices(*args, **kwargs)
    if isinstance(expected, list):
        assert found == [fronts[port] for port in expected]
    else:
        assert found is fronts[expected]


@pytest.mark.parametrize("only", [{}, {"onlyConnected": False}], ids=["all", "filtered"])
def test_selection_by_a_list_that_converting_its_first_port_empties(connected, two, only):
    # The list holds the only reference to each port; the filter asks each
    # device connected() while the walk goes on.
    ports = list_of(ClearsWhenIndexed, [2, 0, 2])
    expected = [two[1], two[0], two[1]] if not only else [two[1], two[1]]
    assert connected.getSimDevices(ports, **only) == expected
    assert ports == []


@pytest.mark.parametrize("ports", [1, [0, 1], "1"])
def test_selecting_a_port_without_device_fails_as_a_whole(zm, connected, two, ports):
    with pytest.raises(zm.Kolbrand.DriverException, match="^No simulation device available at port 1.$"):
        connected.getSimDevices(ports)


def test_device_at_a_port_is_found_through_its_front(zm, connected, two):
    assert connected._getSimDrv(0) is two[0]._simdrv and connected._getSimDev(2) is two[1]._dev
    with pytest.raises(zm.Kolbrand.DriverException, match="^No simulation device available at port 5.$"):
        connected._getSimDrv(5)


def test_no_devices_no_selection(master):
    assert master.getSimDevices() == [] and master.getSimDevices(onlyConnected=False) == []


@pytest.mark.parametrize("port, text", [
    (0, 'Simulation master "sim" port 0 already connected.'),
    (16, 'Simulation master "sim" has no port 16.'),
    (-1, 'Simulation master "sim" has no port -1.'),
])
def test_create_device_refuses_taken_and_missing_ports(zm, connected, two, port, text):
    with pytest.raises(zm.Kolbrand.DriverException) as info:
        connected.createSimDevice(port, object())
    assert str(info.value) == text
    assert sorted(connected._simDevices) == [0, 2]
