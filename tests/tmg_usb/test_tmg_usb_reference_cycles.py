"""The user's path over a pseudo-terminal, repeated under a debug
interpreter: each cycle builds the TMG USB base driver, discovers the
master, connects it and a device, reads, writes, receives an event,
disconnects and closes; the interpreter's references and memory blocks must
not grow with the cycles."""
import threading

from peers.growth import assert_no_growth, debug_interpreter
from peers.tmg_master import event_telegram
from tmg_usb_doubles import USUAL, zm

pytestmark = debug_interpreter


def test_user_path_keeps_references_and_blocks_flat(registry, statistics, front, short_pauses, peers):
    peer = peers()
    model = peer.model

    def cycle():
        base = zm.TmgUsbSerialBaseDriver()
        address = base.discover(peer.device).address
        drv = registry.getMasterDriver(address)
        drv.eventCheckPeriod = 0.1
        drv.connect(USUAL)
        dev = zm.TmgUsbSerial(drv, 0, front)
        dev.connect({"portMode": "OPERATE"}, front)

        dev.write(0x40, 0, b"\x09\x08")
        assert bytes(dev.read(0x40)) == b"\x09\x08"

        seen = threading.Event()
        got = []

        def callback(port, code):
            got.append((port, code))
            seen.set()

        drv.setEventCallback(1, callback, front)
        peer.send(event_telegram(1, 0x1800, mode=0xC0, source=0))
        drv._lastEventCheckTime = 0  # the event timer's next tick polls the line
        assert seen.wait(10)
        assert got == [(1, 0x1800)]

        dev.disconnect()
        drv.disconnect()
        base.close()
        assert not registry.checkActiveMasterDriver(address)
        # The peers' journals are the test's, not the driver's.
        del model.requests[:]
        del peer.requests[:]

    assert_no_growth(cycle)

