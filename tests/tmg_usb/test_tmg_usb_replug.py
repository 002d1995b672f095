"""A TMG USB master unplugged and plugged back in, over and over: `reconnect`
finds it by its identity under whatever device name it comes back with, the
registry keeps one master driver for it, and the device driver of its port
works again. The masters keep the usual time-outs throughout (their connects,
reconnects and discoveries ask many replies in a row); a row whose request
is to time out sets shorter ones for it."""
import re

import pytest
import serial

from peers.pty_front import PtyFront
from peers.races import runningTimers
from peers.replug import (B_DRIVER_STATES, UNIT_PD_IN, UNIT_ROWS, DeviceNames, Plugs, Units, connect_with_a_unplugged,
                          connect_with_b_listed_first, discover_with_a_disconnected, discover_with_a_unplugged,
                          follow_unit_a, reconnect_after_b_took_the_first_name_of_a, reconnect_losing_the_line,
                          request_while_a_reconnect_loses_the_line)
from peers.tmg_master import ISDU_READ, MASTER_INFO
from tmg_usb_doubles import FAST, UNANSWERED, USUAL, set_time_outs, usb_model, usb_port, zm


@pytest.fixture
def plug(listed, tmp_path):
    """`plug(name)` -> the device path: the master (one model throughout)
    plugged in under `name` and listed as the only port, after the
    terminal of its previous plug is closed (unplugged)."""
    model = usb_model()
    plugs = Plugs(lambda: PtyFront(model), listed, tmp_path, usb_port)
    yield plugs
    plugs.close()


NAME_ORDERS = [
    # back under its first name once the driver has let go of it
    ["ttyACM0", "ttyACM1", "ttyACM0", "ttyACM1", "ttyACM0"],
    ["ttyACM0", "ttyACM1", "ttyACM2", "ttyACM1", "ttyACM2"],
    # back under the name the driver still holds open
    ["ttyACM0", "ttyACM0", "ttyACM1", "ttyACM1"],
]


@pytest.mark.parametrize("names", NAME_ORDERS)
def test_a_replugged_master_is_found_again_under_any_name(base, registry, front, plug, names):
    first = plug(names[0])
    drv = zm.TmgUsbSerialMasterDriver(base, first, dict(USUAL), connect=True)
    dev = zm.TmgUsbSerial(drv, 0, front)
    dev.connect({"portMode": "OPERATE"}, front)
    for name in names[1:]:
        path = plug(name)
        drv.reconnect()
        # Found by what answers on the port: the master identified itself there.
        assert plug.fronts[-1].requests[0][3] == MASTER_INFO
        assert (drv.handle.port, drv.handle.is_open, drv.address) == (path, True, first)
        assert registry.getMasterDrivers() == [drv]
        assert bytes(dev.read(0x40)) == b"\x01\x02\x03"
    # A discovery describes the port by the master driver that holds it.
    (record,) = base.discover()
    assert (record.address, record._master, record.fwVersion) == (path, drv, "3.0.1")
    assert registry.getMasterDrivers() == [drv]


@pytest.mark.parametrize("index, value", [(0x40, b"\x01\x02\x03"), (0x41, b"\x41")], ids=["same index", "another index"])
def test_a_master_that_went_silent_before_its_replug_answers_on_its_new_port(base, registry, front, plug, index, value):
    # The replies it owed died with the old port: under a new name the master
    # started afresh, and its first reply to a read is the answer to that read.
    first = plug("ttyACM0")
    drv = zm.TmgUsbSerialMasterDriver(base, first, dict(USUAL), connect=True)
    dev = zm.TmgUsbSerial(drv, 0, front)
    dev.connect({"portMode": "OPERATE"}, front)
    plug.fronts[-1].model.fault("silence", count=1000)
    set_time_outs(drv, FAST)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        dev.read(0x40)
    set_time_outs(drv, USUAL)
    plug.fronts[-1].model.faults.clear()  # the master that comes back answers
    plug.fronts[-1].model.ports[0].device.isdu[(0x41, 0)] = b"\x41"
    plug("ttyACM1")
    drv.reconnect()
    assert bytes(dev.read(index)) == value
    # Answered at the first send: no reply of the new line went to pay for
    # the read that timed out on the old one, and nothing was left to settle.
    assert [request[3] for request in plug.fronts[-1].requests].count(ISDU_READ) == 1
    assert [request[3] for request in plug.fronts[-1].requests].count(MASTER_INFO) == 1


def _unplugged_after_the_rediscovery(base, plug, listed, drv):
    reconnect_losing_the_line(base, plug, lambda: drv.reconnect())


def _silent_when_connected_again(base, plug, listed, drv):
    # Its line closed under it; the master on the port does not answer.
    drv.handle.close()
    plug.fronts[-1].model.fault("silence", count=1000)
    set_time_outs(drv, UNANSWERED)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        drv.connect()
    set_time_outs(drv, USUAL)
    plug.fronts[-1].model.faults.clear()


def _gone_when_connected_again(base, plug, listed, drv):
    # Its line closed under it; the host still lists the port it was on.
    drv.handle.close()
    entry = listed[0]
    plug.unplug()
    listed.append(entry)
    with pytest.raises(serial.SerialException, match="could not open port"):
        drv.connect()


def _not_listed_when_connected_again(base, plug, listed, drv):
    drv.handle.close()
    plug.unplug()
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^Master not found: .*, serial TMG0001$"):
        drv.connect()


LINE_LOST = {
    "reconnect-open-fails": _unplugged_after_the_rediscovery,
    "connect-unanswered": _silent_when_connected_again,
    "connect-open-fails": _gone_when_connected_again,
    "connect-not-found": _not_listed_when_connected_again,
}


@pytest.mark.parametrize("lose", list(LINE_LOST))
def test_a_master_whose_line_is_lost_for_good_is_left_disconnected(base, registry, front, plug, listed, lose):
    first = plug("ttyACM0")
    drv = zm.TmgUsbSerialMasterDriver(base, first, dict(USUAL), connect=True)
    dev = zm.TmgUsbSerial(drv, 0, front)
    dev.connect({"portMode": "OPERATE"}, front)
    timer = drv._eventTimer
    LINE_LOST[lose](base, plug, listed, drv)

    # Nothing of it runs, nothing of it is registered as active, and it says so.
    assert drv._eventTimer is None
    timer.join(10)
    assert not timer.is_alive() and runningTimers(first) == []
    assert (drv.connected(), drv._connected, drv.handle, dev._connected) == (False, False, None, False)
    assert registry.getActiveMasterAddresses() == [] and registry.getPorts(first) == {}
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^Master %s already disconnected\.$" % first):
        drv.disconnect()
    base.close()
    with pytest.raises(zm.Kolbrand.MasterNotConnectedException, match=r"^Master not connected\.$"):
        drv.reconnect()
    # The address is free for the master driver of a new base driver.
    plug("ttyACM0")
    again = zm.TmgUsbSerialBaseDriver()
    try:
        fresh = zm.TmgUsbSerialMasterDriver(again, first, dict(USUAL), connect=True)
        assert fresh.connected() and registry.getActiveMasterDrivers() == [fresh]
    finally:
        again.close()


@pytest.mark.parametrize("lose", list(LINE_LOST))
def test_a_reconnect_after_the_line_was_lost_looks_for_the_master_again(base, registry, front, plug, listed, lose):
    first = plug("ttyACM0")
    drv = zm.TmgUsbSerialMasterDriver(base, first, dict(USUAL), connect=True)
    dev = zm.TmgUsbSerial(drv, 0, front)
    dev.connect({"portMode": "OPERATE"}, front)
    LINE_LOST[lose](base, plug, listed, drv)
    plug.unplug()
    # Still gone: the reconnect looked for it and says so.
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^Master not found: .*, serial TMG0001$"):
        drv.reconnect()
    assert (drv.connected(), drv.handle, registry.getActiveMasterAddresses()) == (False, None, [])

    path = plug("ttyACM1")
    activated = []
    activate = drv._activatePorts

    def journaled(ports, options, *args, **kwargs):
        activated.append((ports, drv.handle.port))
        return activate(ports, options, *args, **kwargs)

    vars(drv)["_activatePorts"] = journaled
    drv.reconnect()
    del vars(drv)["_activatePorts"]
    assert (drv.connected(), drv.handle.port, drv.address) == (True, path, first)
    assert registry.getActiveMasterDriver(first) is drv and drv._eventTimer is not None
    # All its ports were activated on the new line, as a reconnect does.
    assert activated == [(None, path)]
    # Its device driver went with the lost line; connected again, it reads.
    assert not dev.connected()
    dev.connect({"portMode": "OPERATE"}, front)
    assert bytes(dev.read(0x40)) == b"\x01\x02\x03"
    # Found again, a user's disconnect is not undone by a reconnect.
    dev.disconnect()
    drv.disconnect()
    drv.reconnect()
    assert (drv.connected(), drv.handle) == (False, None)


@pytest.mark.parametrize("discovered", [False, True], ids=["connect", "discover-then-connect"])
@pytest.mark.parametrize("own", ["under-its-new-name", "unplugged"])
def test_a_connect_after_a_replug_takes_no_other_master_for_its_own(base, registry, front, plug, listed, tmp_path,
                                                                     own, discovered):
    # The master came back under a new name and the driver followed it; the
    # host then gave the old name, the driver's address, to another master.
    first = plug("ttyACM0")
    plug.fronts[-1].model.ports[0].device.pdIn[:] = b"\xaa\x01"
    drv = zm.TmgUsbSerialMasterDriver(base, first, dict(USUAL), connect=True)
    moved = plug("ttyACM1")
    drv.reconnect()
    drv.disconnect()
    if own == "unplugged":
        plug.unplug()
    otherModel = usb_model()
    otherModel.ports[0].device.pdIn[:] = b"\xbb\x02"
    with PtyFront(otherModel) as other:
        DeviceNames(tmp_path).replug(other, "ttyACM0")
        listed.append(usb_port(first, "TMG0002"))
        if discovered:
            # The driver speaks for its own master wherever it is listed,
            # and for no other: no master driver is made for its master
            # under the new name, none of it describes the old one.
            records = {record.address: record for record in base.discover()}
            assert registry.getMasterDrivers() == [drv]
            assert (records[first].serial, records[first]._master) == ("TMG0002", None)
            if own != "unplugged":
                assert (records[moved].serial, records[moved]._master) == ("TMG0001", drv)
        if own == "unplugged":
            known = drv._masterInfo
            text = "^Master not found: %s, serial TMG0001$" % known["Product Name"]
            with pytest.raises(zm.Kolbrand.DriverException, match=text):
                drv.connect()
            assert (drv.connected(), drv.handle, registry.getActiveMasterAddresses()) == (False, None, [])
            assert drv._masterInfo is known and known["Serial Number"] == "TMG0001"
        else:
            drv.connect()
            assert (drv.handle.port, drv._masterInfo["Serial Number"]) == (moved, "TMG0001")
            dev = zm.TmgUsbSerial(drv, 0, front)
            dev.connect({"portMode": "OPERATE"}, front)
            assert bytes(dev.readProcessData()) == b"\xaa\x01"
            dev.disconnect()
            drv.disconnect()
        # Nothing was asked of the master that is not the driver's.
        assert otherModel.requests == []


@pytest.mark.parametrize("ids, found", [
    ({}, True),
    ({"vendorId": 0x0002}, False),
    ({"deviceId": 0x020305}, False),
], ids=["same-master", "other-vendor", "other-device"])
def test_a_port_listed_without_usb_data_connects_only_its_own_master(base, registry, front, listed, tmp_path, ids,
                                                                     found):
    # Nothing but the master's own identification tells which master answers
    # on a port whose listing carries no USB data.
    names = DeviceNames(tmp_path)
    with PtyFront(usb_model()) as own:
        path = names.replug(own, "ttyS0")
        listed.append(usb_port(path, serial_number=None, pid=None, vid=None))
        drv = zm.TmgUsbSerialMasterDriver(base, path, dict(USUAL), connect=True)
        drv.disconnect()
        known = dict(drv._masterInfo)
        assert (known["Serial Number"], "USB VID" in known) == (None, False)
    with PtyFront(usb_model(**ids)) as now:
        names.replug(now, "ttyS0")
        if found:
            drv.connect()
            assert (drv.connected(), drv.handle.port) == (True, path)
            drv.disconnect()
        else:
            text = r"^Master not found: %s, serial None$" % re.escape(known["Product Name"])
            with pytest.raises(zm.Kolbrand.DriverException, match=text):
                drv.connect()
            assert (drv.connected(), drv.handle, registry.getActiveMasterAddresses()) == (False, None, [])
            assert drv._masterInfo == known


def test_a_request_while_a_reconnect_loses_the_line_is_not_connected(base, registry, front, plug):
    first = plug("ttyACM0")
    drv = zm.TmgUsbSerialMasterDriver(base, first, dict(USUAL), connect=True)
    line, met = drv.handle, []

    def request(drv):
        met.append(drv.handle)
        return drv.read(0, 0x40, 0, None, None)

    outcome = request_while_a_reconnect_loses_the_line(base, plug, drv, lambda: drv.reconnect(), request)
    # It met the line the reconnect had closed, not yet dropped.
    assert met == [line] and not line.is_open
    assert isinstance(outcome.error, zm.Kolbrand.MasterNotConnectedException), outcome
    assert drv.hasConnectionError() is False
    assert (drv.connected(), drv.handle) == (False, None)


# --- two units of one product, one USB serial number ------------------------------------------------

@pytest.fixture
def units(listed, tmp_path):
    """Two TMG USB masters "A" and "B" listed with one USB identity (two units
    of a product whose maker gives every unit the same serial number), told
    apart by the process data in of their port 0."""
    models = {}
    for unit, value in UNIT_PD_IN.items():
        models[unit] = usb_model()
        models[unit].ports[0].device.pdIn[:] = value
    made = Units(models, PtyFront, listed, tmp_path, usb_port)
    yield made
    made.close()


@pytest.mark.parametrize("stage, driven", UNIT_ROWS)
def test_a_master_driver_stays_with_its_unit_when_two_share_a_serial_number(base, registry, front, units, stage,
                                                                           driven):
    a = units.plug("A", "ttyACM1")
    drv = zm.TmgUsbSerialMasterDriver(base, a, dict(USUAL), connect=True)
    dev = zm.TmgUsbSerial(drv, 0, front)
    dev.connect({"portMode": "OPERATE"}, front)
    b = units.plug("B", "ttyACM2")
    other = zm.TmgUsbSerialMasterDriver(base, b, dict(USUAL), connect=True) if driven else None

    def disconnect():
        dev.disconnect()
        drv.disconnect()

    def connect():
        drv.connect()
        dev.connect({"portMode": "OPERATE"}, front)

    follow_unit_a(units, stage, reconnect=lambda: drv.reconnect(), disconnect=disconnect, connect=connect)
    assert (drv.handle.port, drv.address, drv.connected()) == (units.path["A"], a, True)
    assert bytes(dev.readProcessData()) == UNIT_PD_IN["A"]
    if other is not None:
        assert (other.handle.port, other.connected()) == (b, True)
        probe = zm.TmgUsbSerial(other, 0, front)
        probe.connect({"portMode": "OPERATE"}, front)
        assert bytes(probe.readProcessData()) == UNIT_PD_IN["B"]
        probe.disconnect()


def test_a_discovery_gives_a_connected_master_no_other_units_port(base, registry, front, units):
    a = units.plug("A", "ttyACM1")
    drv = zm.TmgUsbSerialMasterDriver(base, a, dict(USUAL), connect=True)
    line = drv.handle
    b = units.plug("B", "ttyACM2")
    records = {record.address: record for record in base.discover()}
    assert records[a]._master is drv
    # B's port is described by a master driver of its own, not read through A's.
    assert records[b]._master is not drv and registry.getMasterDriver(b) is records[b]._master
    assert (drv.handle, drv.handle.port, drv.connected()) == (line, a, True)
    dev = zm.TmgUsbSerial(drv, 0, front)
    dev.connect({"portMode": "OPERATE"}, front)
    assert bytes(dev.readProcessData()) == UNIT_PD_IN["A"]


@pytest.fixture
def make(base):
    """`make(path)` -> a connected master driver on the port."""
    return lambda path: zm.TmgUsbSerialMasterDriver(base, path, dict(USUAL), connect=True)


def unit_pd_in(drv, front):
    """The process data in of port 0 of the unit `drv` talks to."""
    probe = zm.TmgUsbSerial(drv, 0, front)
    probe.connect({"portMode": "OPERATE"}, front)
    try:
        return bytes(probe.readProcessData())
    finally:
        probe.disconnect()


def test_a_reconnect_stays_on_the_port_its_line_moved_to_when_the_other_unit_takes_its_first_name(front, units, make):
    drv = reconnect_after_b_took_the_first_name_of_a(units, make, USUAL)
    assert drv.handle.port == units.path["A"] != drv.address
    assert unit_pd_in(drv, front) == UNIT_PD_IN["A"]


def test_a_connect_opens_its_own_name_when_the_other_unit_is_listed_first(front, units, make):
    drv = connect_with_b_listed_first(units, make, USUAL)
    assert drv.handle.port == units.path["A"] == drv.address
    assert unit_pd_in(drv, front) == UNIT_PD_IN["A"]


@pytest.mark.parametrize("state", B_DRIVER_STATES)
def test_with_its_unit_unplugged_a_connect_takes_no_port_of_another_master_driver(registry, front, units, make, state):
    drv, outcome, other = connect_with_a_unplugged(units, make, USUAL, registry, state)
    assert isinstance(outcome.error, zm.Kolbrand.DriverException), outcome
    assert str(outcome.error) == "Master not found: %s, serial TMG0001" % drv._masterInfo["Product Name"]
    assert (drv.connected(), drv.handle) == (False, None)
    if state != "disconnected":
        assert other.handle.port == units.path["B"] and unit_pd_in(other, front) == UNIT_PD_IN["B"]


@pytest.mark.parametrize("connected", [True, False], ids=["its-line-dead", "disconnected"])
def test_a_discovery_reads_no_port_of_another_master_driver_through_an_unplugged_units(base, registry, units, make,
                                                                                        connected):
    drv, other, records = discover_with_a_unplugged(units, make, base, connected)
    assert list(records) == [units.path["B"]] and records[units.path["B"]]._master is other
    assert registry.getMasterDrivers() == [drv, other]


def test_a_disconnected_master_driver_whose_port_is_listed_does_not_speak_for_the_other_units(base, registry, units,
                                                                                               make):
    drv, records = discover_with_a_disconnected(units, make, base)
    assert records[units.path["A"]]._master is drv
    b = records[units.path["B"]]._master
    assert b is not drv and registry.getMasterDriver(units.path["B"]) is b
