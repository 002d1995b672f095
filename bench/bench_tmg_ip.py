"""A parameter read through `TmgIp.read` against the plain UDP client a user
would write instead of the driver, and against the bare round trip of the
same bytes, to the same master, in one run.

The master is the test peer's model (tests/peers/tmg_udp.py) in a process of
its own on 127.0.0.2, answering from a loop that never blocks, so its replies
do not wait for the scheduler and do not share the interpreter lock with the
measured side. The driver binds 127.0.0.1 with its interfaces given, so
nothing reaches the machine's network.

The master driver pauses 1 ms after each request it sends, as the master
expects; the driver is measured with that pause and with it patched out,
which shows the driver's own cost. Goal (pause patched out): driver/client
<= 1.15.

Run: python bench/bench_tmg_ip.py [ROUNDS]   (after installing the package)
"""
import multiprocessing
import socket
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from timing import interleaved, report, steps  # noqa: E402

MASTER_IP = "127.0.0.2"
MASTER_PORT = 1999
PORT = 1
INDEX = 18  # the product name, "TD-100"
GOAL = 1.15


def serve(ready, stop):
    from peers.tmg_master import TmgDevice
    from peers.tmg_udp import UdpMaster, serveBusy
    master = UdpMaster(MASTER_IP)
    page1 = bytes([0, 0, 0x1E, 0x11, 0x11, 0x82, 0x81, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    master.model.plug(PORT, TmgDevice(params={(0, 0): page1}))
    serveBusy([master], stop, ready)


class PlainClient:
    """What a user writes instead of the driver: the same request telegram
    over a UDP socket, a minimal check of the reply and its value cut out."""

    def __init__(self, ip):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(1.0)
        self.master = (ip, MASTER_PORT)

    def read(self, port, index, subIdx=0):
        self.sock.sendto(bytes([8, 0, 2, 2, port, index & 0xFF, index >> 8, subIdx]), self.master)
        reply = self.sock.recv(1024)
        # length (LE16), frame 0x02, confirmation 0x09, port, count, value
        if (len(reply) < 6 or reply[0] | reply[1] << 8 != len(reply) or reply[2] != 2 or reply[3] != 9
                or reply[4] != port or reply[5] != len(reply) - 6):
            raise OSError("unexpected reply " + reply.hex())
        return reply[6:]

    def bare(self, request):
        self.sock.sendto(request, self.master)
        return self.sock.recv(1024)

    def close(self):
        self.sock.close()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    ready, stop = multiprocessing.Event(), multiprocessing.Event()
    peer = multiprocessing.Process(target=serve, args=(ready, stop), name="tmg-ip-bench-master")
    peer.start()
    drv = client = None
    try:
        if not ready.wait(10):
            raise RuntimeError("the master process did not start")
        from tarvix.base import Kolbrand, _Zentrope as zm
        from tarvix.standin import Velumet
        front = Velumet()
        Kolbrand.CommonDriverManager.iodd = front
        drv = zm.TmgIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
                                          "bindAddress": "127.0.0.1", "reusePort": False})
        master = zm.TmgIpMasterDriver(drv, MASTER_IP, {"activatePorts": "off", "eventCheckPeriod": 0}, True)
        master.setPortModes(PORT, zm.IoddMasterDriver.Mode.OPERATE)
        dev = zm.TmgIp(master, PORT, front)
        dev.connect()
        client = PlainClient(MASTER_IP)
        request = bytes([8, 0, 2, 2, PORT, INDEX, 0, 0])
        expected = client.read(PORT, INDEX)
        if dev.read(INDEX) != expected:
            raise RuntimeError("driver and client read different values")

        stat = dev.stat
        text = request.hex().upper()
        udp = drv._udp
        destination = (MASTER_IP, MASTER_PORT)
        figures = interleaved({
            "bare": (lambda: client.bare(request), 20),
            "client": (lambda: client.read(PORT, INDEX), 20),
            "driver": (lambda: dev.read(INDEX), 20, zm),
            "paused": (lambda: dev.read(INDEX), 2),
            # the layers beneath, each as the one above calls it (pauses patched out)
            "socket": (lambda: (udp.sendto(request, destination), udp.recvfrom(1024)), 20),
            "_sendTMGnoLock": (lambda: drv._sendTMGnoLock(MASTER_IP, request, stat), 20, zm),
            "_sendTMG": (lambda: drv._sendTMG(MASTER_IP, request, stat), 20, zm),
            "base._processTMG": (lambda: drv._processTMG(MASTER_IP, text, stat, "09"), 20, zm),
            "master._processTMG": (lambda: master._processTMG(text, stat, "09", retPort=True), 20, zm),
            "master.read": (lambda: master.read(PORT, INDEX, 0, stat), 20, zm),
        }, rounds)
        met = report("TMG-IP parameter read (port %d, index %d), %d rounds, median per call:" % (PORT, INDEX, rounds),
                     figures, "client", "bare", GOAL,
                     [("driver", "TmgIp.read, 1 ms pause patched out", False),
                      ("paused", "TmgIp.read, with its 1 ms pause", True)])
        print("  goal %s" % ("met" if met else "NOT met"))
        steps(figures, [("bare", "bare round trip (the client's socket)"),
                        ("socket", "the same on the driver's socket"),
                        ("_sendTMGnoLock", "TmgIpBaseDriver._sendTMGnoLock"),
                        ("_sendTMG", "TmgIpBaseDriver._sendTMG (the socket lock)"),
                        ("base._processTMG", "TmgIpBaseDriver._processTMG (text, reply check)"),
                        ("master._processTMG", "TmgIpMasterDriver._processTMG (refresh check)"),
                        ("master.read", "TmgMasterDriver.read (request, value)"),
                        ("driver", "TmgIp.read")])
        dev.disconnect()
        master.disconnect()
    finally:
        if client is not None:
            client.close()
        if drv is not None:
            drv.close()
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
