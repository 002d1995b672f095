"""The UDP master peer's own answers that the driver tests rely on later:
connect, release and identify, from the master's own address."""
import pytest

CONNECT = bytes.fromhex("1a00029900") + bytes(21)


@pytest.mark.parametrize("accept, code", [(True, 0), (False, 1)])
def test_connect_is_answered_from_the_masters_address(base, masters, accept, code):
    master, = masters(1)
    master.connectAccept = accept
    drv = base()
    assert drv._processTMG(master.ip, CONNECT, None) == (bytes([code]), 0x99, 0)
    assert master.connected is accept
    assert drv._processTMG(master.ip, "0500029a00", None) == (b"\x00", 0x9A, 0)
    assert master.connected is False


def test_each_master_answers_only_for_itself(base, masters):
    a, b = masters(2)
    a.model.vendorId, b.model.vendorId = 888, 1
    drv = base()
    assert drv.getMasterInfo(b.ip, None)["Vendor ID"] == 1
    assert drv.getMasterInfo(a.ip, None)["Vendor ID"] == 888
    assert (len(a.requests), len(b.requests)) == (1, 1)
