"""Every port-taking operation of a simulated master refuses a port outside
0 to numPorts - 1 with the master's "has no port" text, before it changes or
returns anything: process data, streams, event callbacks and collections,
and the construction of a device driver."""
import pytest


def no_port(zm, port):
    return pytest.raises(zm.Kolbrand.DriverException, match=r'^Simulation master "sim" has no port %s\.$' % port)


OPERATIONS = [
    ("readProcessData", (99, None), 99),
    ("readProcessData", (-17, None), -17),
    ("readProcessData", ([0, 16], None), 16),
    ("getWriteProcessData", (16, None), 16),
    ("writeProcessData", (99, b"\x01", None), 99),
    ("writeProcessData", (None, [b"\x01"] * 17, None), 16),
    ("transferProcessData", ([1, 99], b"\x01", None), 99),
    ("streamProcessDataStart", (99,), 99),
    ("streamProcessDataStart", (-1,), -1),
    ("setEventCallback", (99, print), 99),
    ("getEventCallback", (16,), 16),
    ("setEventCollectionSize", (16, 3), 16),
    ("getEventCollectionSize", (99,), 99),
    ("getEventCollection", (99,), 99),
    ("clearEventCollection", (-1,), -1),
]


@pytest.mark.parametrize("name, args, port", OPERATIONS)
def test_a_port_the_master_does_not_have_is_refused(zm, connected, name, args, port):
    with no_port(zm, port):
        getattr(connected, name)(*args)
    assert connected.isStreamingActive() is None
    assert connected._eventCallbacks is None and connected._eventCollectionSizes == 10


def test_ports_of_the_master_still_answer(zm, connected):
    # The last port is a port; -1 names it, as a selection counts from the end.
    assert bytes(connected.readProcessData(15, None)) == b"\0"
    assert bytes(connected.readProcessData(-1, None)) == b"\0"
    connected.setEventCallback(15, print)
    assert connected.getEventCallback(15) is print


@pytest.mark.parametrize("port", [16, 99, -1])
def test_a_device_driver_for_a_port_the_master_does_not_have_is_refused(zm, master, front, port):
    from tarvix.standin_sim import SimVelumet, temperatureSensor
    sensor = SimVelumet(temperatureSensor())
    with no_port(zm, port):
        zm.Sim(master, port, sensor)
    with no_port(zm, port):
        sensor.createDevice(master, port)
    assert master.getSimDevicePorts() == []
    assert sensor.createDevice(master, 15).port == 15
