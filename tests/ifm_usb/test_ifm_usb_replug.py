"""An ifm USB master unplugged and plugged back in, over and over: `reconnect`
finds it by its identity under whatever device name it comes back with, the
registry keeps one master driver for it, and the device driver of its port
works again. The masters keep the usual time-outs throughout (their connects,
reconnects and discoveries ask many replies in a row); a row whose request
is to time out sets shorter ones for it. ifm masters read no options at
connect: those given to a connect or reconnect change nothing."""
import pytest
import serial

from ifm_usb_doubles import FAST, USUAL, set_time_outs, usb_port
from peers.ifm_ip import IfmMasterModel
from peers.ifm_usb import IfmUsbPeer
from peers.replug import (B_DRIVER_STATES, UNIT_PD_IN, UNIT_ROWS, Plugs, Units, connect_with_a_unplugged,
                          connect_with_b_listed_first, discover_with_a_disconnected, discover_with_a_unplugged,
                          follow_unit_a, reconnect_after_b_took_the_first_name_of_a, reconnect_losing_the_line,
                          request_while_a_reconnect_loses_the_line)


@pytest.fixture
def plug(listed, tmp_path):
    """`plug(name)` -> the device path: the master (one model throughout)
    plugged in under `name` and listed as the only port, after the
    terminal of its previous plug is closed (unplugged)."""
    model = IfmMasterModel()
    plugs = Plugs(lambda: IfmUsbPeer(model), listed, tmp_path, usb_port)
    yield plugs
    plugs.close()


@pytest.mark.parametrize("names", [
    ["ttyACM0", "ttyACM1", "ttyACM0", "ttyACM1"],
    ["ttyACM0", "ttyACM0", "ttyACM1"],
])
def test_a_replugged_master_is_found_again_under_any_name(zm, base, registry, front, plug, names):
    first = plug(names[0])
    master = zm.IfmUsbSerialMasterDriver(base, first, dict(USUAL), True)
    dev = zm.IfmUsbSerial(master, 0, front)
    dev.connect()
    for name in names[1:]:
        path = plug(name)
        master.reconnect(USUAL)
        # Found by what answers on the port: the master identified itself there.
        assert b"deviceinfo/" in plug.fronts[-1].frames[0]
        assert (master.handle.port, master.handle.is_open, master.address) == (path, True, first)
        assert registry.getMasterDrivers() == [master]
        assert dev.read(16) == b"ifm electronic gmbh"
    (record,) = base.discover()
    assert (record.address, record._master) == (path, master)
    assert registry.getMasterDrivers() == [master]


@pytest.mark.parametrize("index, value", [(16, b"ifm electronic gmbh"), (17, b"www.ifm.com")])
def test_a_master_that_went_silent_before_its_replug_answers_on_its_new_port(zm, base, registry, front, plug, index,
                                                                             value):
    # The replies it owed died with the old port: under a new name the master
    # started afresh, and its first reply is the answer to the first request,
    # whether that one asks again what went unanswered or something else.
    first = plug("ttyACM0")
    master = zm.IfmUsbSerialMasterDriver(base, first, dict(USUAL), True)
    dev = zm.IfmUsbSerial(master, 0, front)
    dev.connect()
    plug.fronts[-1].knob("silence")
    set_time_outs(master, FAST)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        dev.read(16)
    master.refreshOptions(USUAL)
    plug("ttyACM1")
    master.reconnect(USUAL)
    sent = len(plug.fronts[-1].frames)
    assert dev.read(index) == value
    assert len(plug.fronts[-1].frames) - sent == 1


def test_a_reconnect_after_a_failed_reconnect_looks_for_the_master_again(zm, base, registry, front, plug):
    first = plug("ttyACM0")
    master = zm.IfmUsbSerialMasterDriver(base, first, dict(USUAL), True)
    dev = zm.IfmUsbSerial(master, 0, front)
    dev.connect()
    reconnect_losing_the_line(base, plug, lambda: master.reconnect(USUAL))
    assert (master.connected(), master.handle, registry.getActiveMasterAddresses()) == (False, None, [])
    # Still gone: the reconnect looked for it and says so.
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^Master not found: .*, serial 000174$"):
        master.reconnect(USUAL)

    path = plug("ttyACM1")
    master.reconnect(USUAL)
    assert (master.connected(), master.handle.port, master.address) == (True, path, first)
    assert registry.getActiveMasterDriver(first) is master
    # Its device driver went with the lost line; connected again, it reads.
    assert not dev.connected()
    dev.connect()
    assert dev.read(16) == b"ifm electronic gmbh"


def test_a_request_while_a_reconnect_loses_the_line_is_not_connected(zm, base, registry, front, plug):
    first = plug("ttyACM0")
    master = zm.IfmUsbSerialMasterDriver(base, first, dict(USUAL), True)
    line, met = master.handle, []

    def request(master):
        met.append(master.handle)
        return master.readProcessData(0, None)

    outcome = request_while_a_reconnect_loses_the_line(base, plug, master, lambda: master.reconnect(USUAL), request)
    # It met the line the reconnect had closed, not yet dropped.
    assert met == [line] and not line.is_open
    assert isinstance(outcome.error, zm.Kolbrand.MasterNotConnectedException), outcome
    assert master.hasConnectionError() is False
    assert (master.connected(), master.handle) == (False, None)


# --- two units of one product, one USB serial number ------------------------------------------------

@pytest.fixture
def units(listed, tmp_path):
    """Two ifm USB masters "A" and "B" listed with one USB identity (two units
    of a product whose maker gives every unit the same serial number), told
    apart by the process data in of their port 0."""
    models = {}
    for unit, value in UNIT_PD_IN.items():
        models[unit] = IfmMasterModel()
        models[unit].ports[0].device.pdin = value
    made = Units(models, IfmUsbPeer, listed, tmp_path, usb_port)
    yield made
    made.close()


@pytest.mark.parametrize("stage, driven", UNIT_ROWS)
def test_a_master_driver_stays_with_its_unit_when_two_share_a_serial_number(zm, base, registry, front, units, stage,
                                                                           driven):
    a = units.plug("A", "ttyACM1")
    master = zm.IfmUsbSerialMasterDriver(base, a, dict(USUAL), True)
    b = units.plug("B", "ttyACM2")
    other = zm.IfmUsbSerialMasterDriver(base, b, dict(USUAL), True) if driven else None
    follow_unit_a(units, stage, reconnect=lambda: master.reconnect(USUAL), disconnect=master.disconnect,
                  connect=lambda: master.connect(USUAL))
    assert (master.handle.port, master.address, master.connected()) == (units.path["A"], a, True)
    assert master.readProcessData(0, None) == UNIT_PD_IN["A"]
    if other is not None:
        assert (other.handle.port, other.connected()) == (b, True)
        assert other.readProcessData(0, None) == UNIT_PD_IN["B"]


def test_a_discovery_gives_a_connected_master_no_other_units_port(zm, base, registry, front, units):
    a = units.plug("A", "ttyACM1")
    master = zm.IfmUsbSerialMasterDriver(base, a, dict(USUAL), True)
    line = master.handle
    b = units.plug("B", "ttyACM2")
    records = {record.address: record for record in base.discover()}
    assert records[a]._master is master
    # B's port is described by a master driver of its own, not read through A's.
    assert records[b]._master is not master and registry.getMasterDriver(b) is records[b]._master
    assert (master.handle, master.handle.port, master.connected()) == (line, a, True)
    assert master.readProcessData(0, None) == UNIT_PD_IN["A"]


@pytest.fixture
def make(zm, base):
    """`make(path)` -> a connected master driver on the port."""
    return lambda path: zm.IfmUsbSerialMasterDriver(base, path, dict(USUAL), True)


def test_a_reconnect_stays_on_the_port_its_line_moved_to_when_the_other_unit_takes_its_first_name(units, make):
    master = reconnect_after_b_took_the_first_name_of_a(units, make, USUAL)
    assert master.handle.port == units.path["A"] != master.address
    assert master.readProcessData(0, None) == UNIT_PD_IN["A"]


def test_a_connect_opens_its_own_name_when_the_other_unit_is_listed_first(units, make):
    master = connect_with_b_listed_first(units, make, USUAL)
    assert master.handle.port == units.path["A"] == master.address
    assert master.readProcessData(0, None) == UNIT_PD_IN["A"]


@pytest.mark.parametrize("state", B_DRIVER_STATES)
def test_with_its_unit_unplugged_a_connect_takes_no_port_of_another_master_driver(zm, registry, units, make, state):
    master, outcome, other = connect_with_a_unplugged(units, make, USUAL, registry, state)
    assert isinstance(outcome.error, zm.Kolbrand.DriverException), outcome
    assert str(outcome.error) == "Master not found: %s, serial 000174" % master._masterInfo["Product Name"]
    assert (master.connected(), master.handle) == (False, None)
    if state != "disconnected":
        assert other.handle.port == units.path["B"] and other.readProcessData(0, None) == UNIT_PD_IN["B"]


@pytest.mark.parametrize("connected", [True, False], ids=["its-line-dead", "disconnected"])
def test_a_discovery_reads_no_port_of_another_master_driver_through_an_unplugged_units(zm, base, registry, units,
                                                                                        make, connected):
    master, other, records = discover_with_a_unplugged(units, make, base, connected)
    assert list(records) == [units.path["B"]] and records[units.path["B"]]._master is other
    assert registry.getMasterDrivers() == [master, other]


def test_a_disconnected_master_driver_whose_port_is_listed_does_not_speak_for_the_other_units(base, registry, units,
                                                                                               make):
    master, records = discover_with_a_disconnected(units, make, base)
    assert records[units.path["A"]]._master is master
    b = records[units.path["B"]]._master
    assert b is not master and registry.getMasterDriver(units.path["B"]) is b
