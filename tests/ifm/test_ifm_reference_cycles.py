"""The user's path on an ifm master over HTTP, repeated under a debug
interpreter: each cycle builds the ifm IP base driver, discovers the master,
connects it and a device, reads, writes, asks for events (ifm masters have
none), disconnects and closes; the interpreter's references and memory
blocks must not grow with the cycles."""

from peers.growth import QuietFront, assert_no_growth, debug_interpreter


pytestmark = debug_interpreter


def test_user_path_keeps_references_and_blocks_flat(zm, K, peer, model, registry, statistics, monkeypatch):
    front = QuietFront(K, "ifm")
    monkeypatch.setattr(K.CommonDriverManager, "iodd", front)
    options = {"interfaces": [{"addr": "127.0.0.1", "netmask": "/29"}], "httpTimeout": 2.0}

    def cycle():
        base = zm.IfmIpBaseDriver(options=dict(options))
        try:
            record = base.discover(peer.address)
            master = base.getMaster(record)
            master.connect()
            dev = zm.IfmIp(master, 0, front)
            assert dev.connect() is True

            dev.write(0x40, 0, b"\x01\x02")
            assert dev.read(0x40) == b"\x01\x02"

            master.setEventCallback(0, lambda port, code: None, front)
            assert master.getStatusEventAvailable(0) is False

            dev.disconnect()
            master.disconnect()
        finally:
            base.close()
            base._http.clear()
        assert not registry.checkMasterDriver(peer.address)
        # The peer's journal is the test's, not the driver's.
        del model.log[:]

    assert_no_growth(cycle)
