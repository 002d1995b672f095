"""The user's path over UDP masters: discovery, master, device, parameters,
process data, events, a stream, data storage, master commands, teardown."""
import importlib
import threading

from peers.tmg_master import event_telegram


zm = importlib.import_module("tarvix.base._Zentrope")

DS_CONTENT = (0x0123, 0x456789, 0x0A0B0C0D, [(0x10, 0), (0x40, 1)], {0x10: {0: b"AB"}, 0x40: {1: b"\x07"}})


def test_user_path(base, ipMasters, front, registry, monkeypatch):
    peer, = ipMasters(1)
    drv = base()
    records = drv.discover()
    record, = [r for r in records if r.address == peer.ip]
    master = drv.getMaster(record, {"tmg-ip": {"activatePorts": "off"}}, connect=True)
    assert type(master) is zm.TmgIpMasterDriver
    assert master.connected() and registry.checkActiveMasterDriver(peer.ip)
    assert master.numPorts == 4
    assert master._masterInfo["Vendor ID"] == 0x0123

    master.setPortModes(1, zm.IoddMasterDriver.Mode.OPERATE)
    assert master.getPortMode(1) == zm.IoddMasterDriver.Mode.OPERATE

    dev = zm.TmgIp(master, 1, front)
    assert dev.connect() is True
    assert (dev.pdInByteLength, dev.pdOutByteLength) == (3, 2)
    assert dev.read(16) == b"Tarvix Devices"
    assert dev.write(0x40, 0, b"\x05") == 0
    assert dev.read(0x40) == b"\x05"
    assert dev.readProcessData() == bytearray(b"\x12\x34\x56")
    dev.writeProcessData(b"\x01\x02")
    assert dev.getWriteProcessData() == bytearray(b"\x01\x02")

    peer.sendUnasked(event_telegram(1, 0x1801))
    drv._lastEventCheckTime = 0  # the next event read polls the master
    seen = dev.readEvent()
    assert seen[0] == 1 and seen[1][0] == 0x1801

    dev.streamProcessDataStart(sampleTimeMs=100)
    assert peer.model.requests[-1][3] == 0x1E
    peer.model.streamSamples(3)
    peer.sendUnasked(*peer.model.drain())
    table = dev.streamProcessDataStop(maxNumber=3)
    assert len(table.rows) >= 3
    assert [row[1] for row in table.rows[:3]] == [bytearray(b"\x12\x34\x56")] * 3

    monkeypatch.setattr(zm.time, "sleep", lambda s: None)
    master.setDataStorage(1, *DS_CONTENT, None)
    assert master.getDataStorage(1) == DS_CONTENT + (None,)

    master.commands.setRTC()
    assert peer.rtc > 0
    assert master.commands.discoveryBlink() is None and peer.blinks == 1
    master.commands.factoryReset("clrok")
    assert peer.resets[-1][-7:] == bytes.fromhex("0002a10b4cff00")

    dev.disconnect()
    assert not dev.connected()
    master.disconnect()
    assert not master.connected() and peer.requests[-1] == bytes.fromhex("0500029A00")
    drv.close()
    assert not registry.checkMasterDriver(peer.ip) and not registry.checkBaseDriverActive(zm.TmgIpBaseDriver)
    # The timers were stopped: each ends (a cancelled timer's thread ends on
    # its own schedule, so it is given a bounded wait).
    timers = [t for t in threading.enumerate() if t.name.startswith(("EventTimer", "StreamTimer"))]
    for timer in timers:
        timer.join(10)
    assert not any(timer.is_alive() for timer in timers)
