"""The user's path on the simulator, repeated under a debug interpreter: each
cycle builds the base driver, discovers, connects the master and a simulated
sensor, reads, writes, receives an event, disconnects and closes; the
interpreter's references and memory blocks must not grow with the cycles."""
import threading

from peers.growth import assert_no_growth, debug_interpreter

PORT = 1

pytestmark = debug_interpreter


def test_user_path_keeps_references_and_blocks_flat(zm, registry, global_stat, front, make_front, log_lines):
    Z = zm.Zentrope

    def cycle():
        drv = zm.SimBaseDriver(None, {"eventCheckPeriod": 0.05})
        (record,) = drv.discover()
        master = drv.getSimMasterDrivers(record.address)
        sensorFront = make_front()
        sensor = sensorFront.createDevice(master, PORT)
        master.connect()
        sensor.connect()

        sensor.write(0x42, 0, (500).to_bytes(2, "big"))
        assert sensor.read(0x42) == (500).to_bytes(2, "big")

        received = threading.Event()
        seen = []

        def onEvent(port, code):
            seen.append((port, code))
            received.set()

        master.setEventCallback(PORT, onEvent, sensorFront)
        sensor.triggerEvent(0x4000, Z.EventType.WARNING, Z.EventMode.APPEARED, Z.EventSource.DEVICE)
        assert received.wait(10)
        assert seen == [(PORT, 0x4000)]

        sensor.disconnect()
        master.disconnect()
        drv.close()
        assert not registry.checkMasterDriver("sim")
        # The fixtures' logger keeps its lines: they are the test's, not the driver's.
        del log_lines[:]

    assert_no_growth(cycle)
