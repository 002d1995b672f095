"""The user's path on a Balluff master (UDP and its web server), repeated
under a debug interpreter: each cycle builds the TMG-IP base driver,
discovers the master, gets and connects its Balluff driver and a device,
reads, writes, receives an event, disconnects and closes; the interpreter's
references and memory blocks must not grow with the cycles."""
import importlib

from peers.growth import assert_no_growth, debug_interpreter
from peers.tmg_master import TmgDevice, event_telegram


zm = importlib.import_module("tarvix.base._Zentrope")

pytestmark = debug_interpreter

HOST_INTERFACE = {"addr": "192.0.2.1", "netmask": "255.255.255.0"}
# Direct Parameter page 1: revision 1.1, 3 bytes in, 2 out, vendor 0x0607, device 0x020304.
PAGE1 = bytes([0x00, 0x00, 0x1E, 0x11, 0x11, 0x82, 0x81, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])


def test_user_path_keeps_references_and_blocks_flat(bni, registry, front, monkeypatch):
    # The port activation's pauses are not slept.
    monkeypatch.setattr(zm.time, "sleep", lambda seconds: None)
    master, = bni(2016)
    master.udp.model.plug(1, TmgDevice(params={(0, 0): PAGE1}, pdIn=b"\x12\x34\x56", pdOutLen=2))
    # The host's interface given, as a user may: psutil 7.2's interface
    # listing, which the driver asks otherwise, keeps about three references
    # per address it lists.
    options = {"interfaces": [HOST_INTERFACE]}

    def cycle():
        base = zm.TmgIpBaseDriver(options=dict(options))
        record = base.discover(master.ip)
        drv = base.getMaster(record, {"balluff": {"activatePorts": "off"}}, connect=True)
        assert type(drv) is zm.BalluffMasterDriver and drv.connected()
        drv.setPortModes(1, zm.IoddMasterDriver.Mode.OPERATE)
        dev = zm.TmgIp(drv, 1, front)
        assert dev.connect() is True

        assert dev.write(0x40, 0, b"\x05") == 0
        assert dev.read(0x40) == b"\x05"

        master.udp.sendUnasked(event_telegram(1, 0x1801))
        base._lastEventCheckTime = 0  # the next event read polls the master
        seen = dev.readEvent()
        assert seen[0] == 1 and seen[1][0] == 0x1801

        dev.disconnect()
        drv.disconnect()
        base.close()
        base._http.clear()
        assert not registry.checkMasterDriver(master.ip)
        # The peers' and the front's journals are the test's, not the driver's.
        del master.udp.requests[:]
        del master.udp.model.requests[:]
        del master.web.requests[:]
        del front._logger.lines[:]

    assert_no_growth(cycle)
