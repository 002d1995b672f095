"""An ifm USB master unplugged and plugged back in, over and over: `reconnect`
finds it by its identity under whatever device name it comes back with, the
registry keeps one master driver for it, and the device driver of its port
works again."""
import pytest
import serial

from ifm_usb_doubles import FAST, usb_port
from peers.ifm_ip import IfmMasterModel
from peers.ifm_usb import IfmUsbPeer
from peers.replug import Plugs, Units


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
    master = zm.IfmUsbSerialMasterDriver(base, first, dict(FAST), True)
    dev = zm.IfmUsbSerial(master, 0, front)
    dev.connect()
    for name in names[1:]:
        path = plug(name)
        master.reconnect(FAST)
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
    master = zm.IfmUsbSerialMasterDriver(base, first, dict(FAST), True)
    dev = zm.IfmUsbSerial(master, 0, front)
    dev.connect()
    plug.fronts[-1].knob("silence")
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        dev.read(16)
    plug("ttyACM1")
    master.reconnect(FAST)
    sent = len(plug.fronts[-1].frames)
    assert dev.read(index) == value
    assert len(plug.fronts[-1].frames) - sent == 1


def test_a_reconnect_after_a_failed_reconnect_looks_for_the_master_again(zm, base, registry, front, plug):
    first = plug("ttyACM0")
    master = zm.IfmUsbSerialMasterDriver(base, first, dict(FAST), True)
    dev = zm.IfmUsbSerial(master, 0, front)
    dev.connect()
    # Found again under the name its line has, then gone before the open.
    discover = base.discover

    def unplugged_after(*args, **kwargs):
        found = discover(*args, **kwargs)
        plug.unplug()
        return found

    vars(base)["discover"] = unplugged_after
    with pytest.raises(serial.SerialException, match="could not open port"):
        master.reconnect(FAST)
    del vars(base)["discover"]
    assert (master.connected(), master.handle, registry.getActiveMasterAddresses()) == (False, None, [])
    # Still gone: the reconnect looked for it and says so.
    with pytest.raises(zm.Kolbrand.DriverException, match=r"^Master not found: .*, serial 000174$"):
        master.reconnect(FAST)

    path = plug("ttyACM1")
    master.reconnect(FAST)
    assert (master.connected(), master.handle.port, master.address) == (True, path, first)
    assert registry.getActiveMasterDriver(first) is master
    # Its device driver went with the lost line; connected again, it reads.
    assert not dev.connected()
    dev.connect()
    assert dev.read(16) == b"ifm electronic gmbh"


# --- two units of one product, one USB serial number ------------------------------------------------

PD_IN = {"A": b"\xaa\x01", "B": b"\xbb\x02"}


@pytest.fixture
def units(listed, tmp_path):
    """Two ifm USB masters "A" and "B" listed with one USB identity (two units
    of a product whose maker gives every unit the same serial number), told
    apart by the process data in of their port 0."""
    models = {}
    for unit, value in PD_IN.items():
        models[unit] = IfmMasterModel()
        models[unit].ports[0].device.pdin = value
    made = Units(models, IfmUsbPeer, listed, tmp_path, usb_port)
    yield made
    made.close()


# (A's name afterwards or None, how the driver follows it); B is on ttyACM2.
UNIT_STAGES = {
    "on-its-own-name": (None, "reconnect"),
    "replugged-under-its-old-name": ("ttyACM1", "reconnect"),
    "back-under-a-new-name-listed-before-B": ("ttyACM0", "reconnect"),
    "back-under-a-new-name-listed-after-B": ("ttyACM3", "connect"),
}


@pytest.mark.parametrize("stage, driven", [
    ("on-its-own-name", False), ("on-its-own-name", True),
    ("replugged-under-its-old-name", False), ("replugged-under-its-old-name", True),
    # Nothing but B's master driver tells B's port from A's new one.
    ("back-under-a-new-name-listed-before-B", True),
    ("back-under-a-new-name-listed-after-B", True),
])
def test_a_master_driver_stays_with_its_unit_when_two_share_a_serial_number(zm, base, registry, front, units, stage,
                                                                           driven):
    a = units.plug("A", "ttyACM1")
    master = zm.IfmUsbSerialMasterDriver(base, a, dict(FAST), True)
    b = units.plug("B", "ttyACM2")
    other = zm.IfmUsbSerialMasterDriver(base, b, dict(FAST), True) if driven else None
    name, follow = UNIT_STAGES[stage]
    if follow == "connect":
        master.disconnect()
        units.plug("A", name)
        master.connect(FAST)
    else:
        if name is not None:
            units.plug("A", name)
        master.reconnect(FAST)
    assert (master.handle.port, master.address, master.connected()) == (units.path["A"], a, True)
    assert master.readProcessData(0, None) == PD_IN["A"]
    if other is not None:
        assert (other.handle.port, other.connected()) == (b, True)
        assert other.readProcessData(0, None) == PD_IN["B"]


def test_a_discovery_gives_a_connected_master_no_other_units_port(zm, base, registry, front, units):
    a = units.plug("A", "ttyACM1")
    master = zm.IfmUsbSerialMasterDriver(base, a, dict(FAST), True)
    line = master.handle
    b = units.plug("B", "ttyACM2")
    records = {record.address: record for record in base.discover()}
    assert records[a]._master is master
    # B's port is described by a master driver of its own, not read through A's.
    assert records[b]._master is not master and registry.getMasterDriver(b) is records[b]._master
    assert (master.handle, master.handle.port, master.connected()) == (line, a, True)
    assert master.readProcessData(0, None) == PD_IN["A"]
