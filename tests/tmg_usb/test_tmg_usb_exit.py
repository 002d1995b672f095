"""A script that ends, or fails, with a TMG USB master still connected ends
its interpreter: the master's event timer does not hold it up; nor do daemon
threads of the script's that are inside the driver's calls as it ends, which
the interpreter ends in the middle of them (exit status 0, nothing reported).
The script runs in an interpreter of its own, on the pseudo-terminal this
test serves, with the driver's usual time-outs: a thread of the test's
process answers for the master, which a loaded host may run late."""
import subprocess
import sys
import textwrap

import pytest

from tmg_usb_doubles import TMG_VID, usb_model
from peers import ending
from peers.pty_front import PtyFront

# A process that has not ended by then never will: the event timer repeats
# forever.
EXIT_BOUND = 60

# The master's script up to its master driver, found on the pty `device`.
DISCOVERED = textwrap.dedent("""
    import types
    import serial.tools.list_ports
    from tarvix.base import Kolbrand, _Zentrope
    from tarvix.standin import Velumet

    record = types.SimpleNamespace(device=device, name=device.rsplit("/", 1)[-1], vid=%d, pid=0x0201,
                                   serial_number="TMG0001", manufacturer="TMG TE",
                                   description="IO-Link USB Master", product="IO-Link Master")
    serial.tools.list_ports.comports = lambda *args, **kwargs: [record]
    Kolbrand.CommonDriverManager.iodd = Velumet()
    base = _Zentrope.TmgUsbSerialBaseDriver()
    master = _Zentrope.IoddBaseDriver.commonDrivers.getMasterDriver(base.discover(device).address)
""" % TMG_VID)

SCRIPT = "import sys\ndevice = sys.argv[1]\n" + DISCOVERED + textwrap.dedent("""
    master.connect({"activatePorts": "off"}, activatePorts=False)
    assert master.connected() and master._eventTimer.is_alive()
""")

ENDINGS = {"ends": ("print('the script ends')\n", 0), "raises": ("raise RuntimeError('the script fails')\n", 1)}


@pytest.mark.timeout(EXIT_BOUND + 30)
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_interpreter_ends_with_a_tmg_usb_master_left_connected(ending):
    body, code = ENDINGS[ending]
    with PtyFront(usb_model()) as peer:
        done = subprocess.run([sys.executable, "-c", SCRIPT + body, peer.device], capture_output=True, text=True,
                              timeout=EXIT_BOUND)
    assert done.returncode == code, done.stderr
    assert "the script" in done.stdout + done.stderr
    assert "Exception ignored" not in done.stderr


INSIDE = "import sys\nfrom peers import ending\ndevice, point = sys.argv[1:]\n" + DISCOVERED + textwrap.dedent("""
    options = dict({"activatePorts": "off"}, **ending.options(point))
    ending.endInside(point, master, lambda: master.connect(options, activatePorts=False),
                     lambda: master.readProcessData(0, None))
    print("the script ends")
""")


@pytest.mark.timeout(ending.EXIT_BOUND + 30)
@pytest.mark.parametrize("point", ending.POINTS)
def test_interpreter_ends_with_daemon_threads_inside_the_drivers_calls(point):
    with PtyFront(usb_model()) as peer:
        done = ending.runScript(INSIDE, peer.device, point)
    ending.assertEndedCleanly(done)
