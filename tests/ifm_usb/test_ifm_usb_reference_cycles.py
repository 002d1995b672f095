"""The user's path on an ifm master over a pseudo-terminal, repeated under a
debug interpreter: each cycle builds the ifm USB base driver, discovers the
master, connects it and a device, reads, writes, asks for events (ifm
masters have none), disconnects and closes; the interpreter's references
and memory blocks must not grow with the cycles."""

from peers.growth import QuietFront, assert_no_growth, debug_interpreter


pytestmark = debug_interpreter


def test_user_path_keeps_references_and_blocks_flat(zm, K, registry, peer, monkeypatch):
    front = QuietFront(K, "ifm-usb")
    monkeypatch.setattr(K.CommonDriverManager, "iodd", front)

    def cycle():
        base = zm.IfmUsbSerialBaseDriver()
        record = base.discover()[0]
        master = registry.getMasterDriver(record.address)
        master.connect()
        dev = zm.IfmUsbSerial(master, 0, front)
        dev.connect()

        dev.write(24, 0, b"tag")
        assert dev.read(24) == b"tag"

        master.setEventCallback(0, lambda port, code: None, front)
        assert master.getStatusEventAvailable(0) is False

        dev.disconnect()
        master.disconnect()
        base.close()
        assert not registry.checkActiveMasterDriver(record.address)
        # The peer's journal is the test's, not the driver's.
        del peer.frames[:]
        del peer.model.log[:]

    assert_no_growth(cycle)
