"""Good reads per second through `TmgIp.read` from a TMG-IP master that loses
one reply in 20 at random, next to the rate with none lost, in one run
(bench/loss_rate.py). The reads take two indexes of one port in turn, the
case a lost reply once made fail for good: a reply shows no index; with
`--one-index`, one index again and again, a polling loop, whose repeats
are settled after a loss as any other read is.

The master is the test peer's model in a process of its own on 127.0.0.2,
answering from a loop that never blocks; its losses are switched on and off
between blocks of reads. The driver binds 127.0.0.1 with its interfaces
given. Time-out 0.1 s, one receive retry, the default four send tries: a
lost reply costs its read one wait and a resend. Goal: at least 30 good
reads per second with losses.

Run: python bench/bench_tmg_ip_loss.py [--one-index]   (after installing the package)
"""
import multiprocessing
import socket
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from loss_rate import lossyTmgModel, measure, report  # noqa: E402

MASTER_IP = "127.0.0.2"
PORT = 1
# `--one-index`: a polling loop, the same read again and again.
INDEXES = (0x40,) if "--one-index" in sys.argv[1:] else (0x40, 0x41)
OPTIONS = {"timeout": 0.1, "receiveRetries": 1, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
           "bindAddress": "127.0.0.1", "reusePort": False}


def value(index):
    return b"value-%X" % index


def serve(ready, stop, lossy):
    from peers.tmg_udp import UdpMaster, serveBusy
    page1 = bytes([0, 0, 0x1E, 0x11, 0x11, 0x82, 0x81, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    params = {(0, 0): page1}
    params.update({(index, 0): value(index) for index in INDEXES})
    model = lossyTmgModel(lossy, PORT, params)
    serveBusy([UdpMaster(MASTER_IP, model)], stop, ready)


def main():
    ready, stop = multiprocessing.Event(), multiprocessing.Event()
    lossy = multiprocessing.Value("b", 0)
    peer = multiprocessing.Process(target=serve, args=(ready, stop, lossy), name="tmg-ip-loss-master")
    peer.start()
    drv = None
    try:
        if not ready.wait(10):
            raise RuntimeError("the master process did not start")
        from tarvix.base import Kolbrand, _Zentrope as zm
        from tarvix.standin import Velumet
        front = Velumet()
        Kolbrand.CommonDriverManager.iodd = front
        drv = zm.TmgIpBaseDriver(options=dict(OPTIONS))
        master = zm.TmgIpMasterDriver(drv, MASTER_IP, {"activatePorts": "off", "eventCheckPeriod": 0}, True)
        master.setPortModes(PORT, zm.IoddMasterDriver.Mode.OPERATE)
        dev = zm.TmgIp(master, PORT, front)
        dev.connect()

        def read(i):
            try:
                return bytes(dev.read(INDEXES[i % len(INDEXES)]))
            except socket.timeout:
                return None

        def setLoss(on):
            lossy.value = 1 if on else 0

        totals = measure(read, lambda i: value(INDEXES[i % len(INDEXES)]), setLoss)
        what = "two indexes of port %d in turn" % PORT if len(INDEXES) == 2 else "index 0x40 of port %d" % PORT
        report("TMG-IP parameter reads, %s:" % what, totals,
               "time-out %.1f s, %d receive retry, %d send tries"
               % (OPTIONS["timeout"], OPTIONS["receiveRetries"], drv._sendRetries))
        dev.disconnect()
        master.disconnect()
    finally:
        if drv is not None:
            drv.close()
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
