"""A script that ends while daemon threads of its own are inside an ifm USB
master's calls ends its interpreter cleanly: the interpreter ends those
threads in the middle of the calls (exit status 0, nothing reported). The
script runs in an interpreter of its own, on the pseudo-terminal this test
serves, with the driver's usual time-outs: a thread of the test's process
answers for the master, which a loaded host may run late. An ifm master
delivers no events, so no event timer of its own is in the middle of a
call."""
import textwrap

import pytest

from ifm_usb_doubles import IFM_PID, IFM_VID
from peers import ending
from peers.ifm_ip import IfmMasterModel
from peers.ifm_usb import IfmUsbPeer

INSIDE = textwrap.dedent("""
    import sys, types
    import serial.tools.list_ports
    from tarvix.base import Kolbrand, _Zentrope
    from tarvix.standin import Velumet
    from peers import ending

    device, point = sys.argv[1:]
    record = types.SimpleNamespace(device=device, name=device.rsplit("/", 1)[-1], vid=%d, pid=%d,
                                   serial_number="000174", manufacturer="ifm electronic",
                                   description="IO-Link master", product="USB IO-Link master")
    serial.tools.list_ports.comports = lambda *args, **kwargs: [record]
    Kolbrand.CommonDriverManager.iodd = Velumet()
    base = _Zentrope.IfmUsbSerialBaseDriver()
    options = ending.options(point)
    master = _Zentrope.IfmUsbSerialMasterDriver(base, device, options, False)
    ending.endInside(point, master, lambda: master.connect(options), lambda: master.readProcessData(0, None))
    print("the script ends")
""" % (IFM_VID, IFM_PID))


@pytest.mark.timeout(ending.EXIT_BOUND + 30)
@pytest.mark.parametrize("point", [point for point in ending.POINTS if point != ending.EVENT_TIMER])
def test_interpreter_ends_with_daemon_threads_inside_the_drivers_calls(point):
    peer = IfmUsbPeer(IfmMasterModel())
    try:
        done = ending.runScript(INSIDE, peer.device, point)
    finally:
        peer.close()
    ending.assertEndedCleanly(done)
