"""A script that ends, or fails, with a TMG-IP master still connected ends its
interpreter: the master's event timer does not hold it up; nor do daemon
threads of the script's that are inside the driver's calls as it ends, which
the interpreter ends in the middle of them (exit status 0, nothing reported).
The script runs in an interpreter of its own, started from the test's network
(the child keeps the namespace of the thread that starts it), against this
test's UDP master, with the driver's usual time-outs: a thread of the
test's process answers for the master, which a loaded host may run late."""
import json
import subprocess
import sys
import textwrap

import pytest

from peers import ending

# A process that has not ended by then never will: the event timer repeats
# forever.
EXIT_BOUND = 60

SCRIPT = textwrap.dedent("""
    import json, sys
    from tarvix.base import Kolbrand, _Zentrope
    from tarvix.standin import Velumet

    Kolbrand.CommonDriverManager.iodd = Velumet()
    options = json.loads(sys.argv[2])
    base = _Zentrope.TmgIpBaseDriver(options=options)
    master = _Zentrope.TmgIpMasterDriver(base, sys.argv[1], {"activatePorts": "off"}, True)
    assert master.connected() and master._eventTimer.is_alive()
""")

ENDINGS = {"ends": ("print('the script ends')\n", 0), "raises": ("raise RuntimeError('the script fails')\n", 1)}


@pytest.mark.timeout(EXIT_BOUND + 30)
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_interpreter_ends_with_a_tmg_ip_master_left_connected(net, ipMasters, ending):
    peer = ipMasters()[0]
    body, code = ENDINGS[ending]
    done = subprocess.run([sys.executable, "-c", SCRIPT + body, peer.ip, json.dumps(net.options)],
                          capture_output=True, text=True, timeout=EXIT_BOUND)
    assert done.returncode == code, done.stderr
    assert "the script" in done.stdout + done.stderr
    assert "Exception ignored" not in done.stderr


INSIDE = textwrap.dedent("""
    import json, sys
    from tarvix.base import Kolbrand, _Zentrope
    from tarvix.standin import Velumet
    from peers import ending

    address, netOptions, point = sys.argv[1:]
    Kolbrand.CommonDriverManager.iodd = Velumet()
    options = json.loads(netOptions)
    base = _Zentrope.TmgIpBaseDriver(options=options)
    master = _Zentrope.TmgIpMasterDriver(base, address, dict({"activatePorts": "off"}, **ending.options(point)), False)
    ending.endInside(point, master, lambda: master.connect(activatePorts=False), lambda: master.readProcessData(1, None),
                     lineAttr="_udp", gatedLine=ending.GatedSocket)
    print("the script ends")
""")


@pytest.mark.timeout(ending.EXIT_BOUND + 30)
@pytest.mark.parametrize("point", ending.POINTS)
def test_interpreter_ends_with_daemon_threads_inside_the_drivers_calls(net, ipMasters, point):
    peer = ipMasters()[0]
    done = ending.runScript(INSIDE, peer.ip, json.dumps(net.options), point)
    ending.assertEndedCleanly(done)
