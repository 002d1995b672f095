"""The user's path over UDP, repeated under a debug interpreter: each cycle
builds the TMG-IP base driver, discovers the master, connects it and a
device, reads, writes, receives an event, disconnects and closes; the
interpreter's references and memory blocks must not grow with the cycles."""
import importlib

from peers.growth import assert_no_growth, debug_interpreter
from peers.tmg_master import event_telegram


zm = importlib.import_module("tarvix.base._Zentrope")

pytestmark = debug_interpreter


def test_user_path_keeps_references_and_blocks_flat(net, ipMasters, registry, statistics, front, monkeypatch):
    # The port activation's pauses are not slept.
    monkeypatch.setattr(zm.time, "sleep", lambda seconds: None)
    peer, = ipMasters(1)
    # The host's interface given, as a user may: psutil 7.2's interface
    # listing, which the driver asks otherwise, keeps about three references
    # per address it lists.
    options = dict(net.options or {"interfaces": [{"addr": net.host[0], "netmask": "255.255.255.0"}]})

    def cycle():
        drv = zm.TmgIpBaseDriver(options=dict(options))
        record = drv.discover(peer.ip)
        master = drv.getMaster(record, {"tmg-ip": {"activatePorts": "off"}}, connect=True)
        master.setPortModes(1, zm.IoddMasterDriver.Mode.OPERATE)
        dev = zm.TmgIp(master, 1, front)
        assert dev.connect() is True

        assert dev.write(0x40, 0, b"\x05") == 0
        assert dev.read(0x40) == b"\x05"

        peer.sendUnasked(event_telegram(1, 0x1801))
        drv._lastEventCheckTime = 0  # the next event read polls the master
        seen = dev.readEvent()
        assert seen[0] == 1 and seen[1][0] == 0x1801

        dev.disconnect()
        master.disconnect()
        drv.close()
        assert not registry.checkMasterDriver(peer.ip)
        # The peer's and the front's journals are the test's, not the driver's.
        del peer.requests[:]
        del peer.model.requests[:]
        del front._logger.lines[:]

    assert_no_growth(cycle)
