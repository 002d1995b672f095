"""An ifm USB master unplugged and plugged back in, over and over: `reconnect`
finds it by its identity under whatever device name it comes back with, the
registry keeps one master driver for it, and the device driver of its port
works again."""
import pytest
import serial

from ifm_usb_doubles import FAST, usb_port
from peers.ifm_ip import IfmMasterModel
from peers.ifm_usb import IfmUsbPeer
from peers.replug import Plugs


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
