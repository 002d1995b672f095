"""The user's path through a simulated master without devices: discover,
connect, raise master events, read them through collections, callbacks and
awaited events, disconnect, close; nothing is left registered or running."""
import threading


def test_discover_connect_events_disconnect_close(zm, sim, registry, front, log_lines, wait_for):
    EventType, EventMode = zm.Zentrope.EventType, zm.Zentrope.EventMode
    drv = sim({"eventCheckPeriod": 0.1})

    (record,) = drv.discover()
    assert (record.address, record.vendorId, record.serial) == ("sim", 1557, "00000001")

    master = drv.connect(record)
    assert master.connected() and registry.checkActiveMasterDriver("sim")
    assert master.getPortModes() == [zm.IoddMasterDriver.Mode.OPERATE] * 16
    assert "EventTimer (Sim: sim)" in [t.name for t in threading.enumerate()]

    everything, port3 = [], []
    master.setEventCallback(None, lambda port, code: everything.append((port, code)), front)
    master.setEventCallback(3, lambda port, code, name: port3.append((port, code, name)), front)
    # Awaited: the next event on port 5, provoked by the command of the wait.
    master.registerWaitEvent(5, 16, command=master.triggerEvent, args=(5, 16, EventType.ERROR, EventMode.APPEARED),
                             iodd=front)

    master.triggerEvent(3, 67, EventType.ERROR, EventMode.APPEARED)
    master.triggerEvent(1, 40, EventType.NOTIFICATION, EventMode.SINGLE_SHOT)
    executed, results = master.execWaitEventCommand([5])
    assert (executed, results) == (True, [None])

    assert wait_for(lambda: len(everything) == 3 and master.getWaitEventRet(5) is not None)
    assert everything == [(3, 67), (1, 40), (5, 16)]
    assert port3 == [(3, 67, "Event 0x0043")]
    assert [(port, drvev[0]) for port, drvev in master.getEventCollection()] == [(3, 67), (1, 40), (5, 16)]
    assert master.getWaitEventRet(5)[0][1] == 16
    assert master._getWrongDeviceInfo(3) is True and master.getLostDeviceInfo(5) is True
    assert any("sim port 3: Read event" in text for _, text in log_lines)

    master.disconnect()
    assert not master.connected() and not registry.checkActiveMasterDriver("sim")
    assert master._iolMode == [-1] * 16

    drv.close()
    assert not drv.isValid()
    assert drv.getSimMasterAddresses() == []
    assert not registry.checkMasterDriver("sim")
    assert not registry.checkBaseDriverActive(zm.SimBaseDriver)
    assert [text for _, text in log_lines if "simulation master" in text] == [
        'Created simulation master "sim".', 'Attached simulation master "sim".',
        'Detached simulation master "sim".', 'Removed simulation master "sim".']
    # The autouse fixture of tests/conftest.py fails the test if the event
    # timer thread outlives it.
