"""The share of a master's lock that an application's readers get beside one
thread that takes the lock directly in a loop, as the front package does
(`with master._threadLock:`, on TMG-IP the socket lock `_commThreadLock`,
around one request that takes no lock itself).

Four reader threads read process data as an application does, through
the device driver of the port (`device.readProcessData()`), or through the master
driver (`master.readProcessData(port, None)`; on ifm USB one request of the
master's, whose process data reads take the lock whatever they are told);
the direct taker makes one `noLock` request per hold. Every run lasts
`--seconds`; each prints the readers' share of all calls, and the summary
gives the least, the median and how many runs fell under the goal: the four
readers together at least 0.70 of the calls (a fifth each is fair; seven
tenths leaves the taker half a share more), in every run.

The master is the test peer's model answering at once, in a process of its
own (`--peer process`, as bench_contention) or, as the suite runs it, on a
thread of this one (`--peer thread`).

Run: python bench/bench_direct_share.py [--runs N] [--seconds S]
         [--families usb,ifm,ip] [--readers device,master] [--peer process|thread]
"""
import argparse
import multiprocessing
import statistics
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_contention import FAMILIES, SERVE, Loop, block, connect  # noqa: E402
from timing import load  # noqa: E402

GOAL = 0.70
IFM_REQUEST = "deviceinfo/serialnumber/getdata"


def serveTmgIp(conn, stop):
    """bench_contention's TMG-IP master, whose device has the Direct
    Parameter page 1 that a device driver's connect reads."""
    from peers.tmg_master import TmgDevice
    from peers.tmg_udp import UdpMaster, UdpMasters
    from bench_contention import MASTER_IP
    master = UdpMaster(MASTER_IP)
    master.model.vendorId = 0x0123
    page1 = bytes([0, 0, 0x1E, 0x11, 0x11, 0x82, 0x81, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    master.model.plug(1, TmgDevice(params={(0, 0): page1}, pdIn=b"\x12\x34\x56", pdOutLen=2))
    front = UdpMasters([master], host=("127.0.0.1", 2000), broadcastBind="127.255.255.255")
    conn.send(MASTER_IP)
    stop.wait()
    front.close()


SERVE = dict(SERVE, ip=serveTmgIp)


def reads(family, master, port):
    """-> (the master driver's read, its noLock request, the device
    driver's class)."""
    from tarvix.base import _Zentrope as zm
    if family == "ifm":
        return (lambda: master._getTlg(IFM_REQUEST, None),
                lambda: master._getTlg(IFM_REQUEST, None, noLock=True), zm.IfmUsbSerial)
    device = zm.TmgIp if family == "ip" else zm.TmgUsbSerial
    return (lambda: master.readProcessData(port, None),
            lambda: master.readProcessData(port, None, noLock=True), device)


def measure(family, kind, runs, seconds, peerHere):
    """-> the readers' share of the calls, per run."""
    from tarvix.base import Kolbrand
    ours, theirs = multiprocessing.Pipe()
    stop = multiprocessing.Event() if not peerHere else threading.Event()
    if peerHere:
        peer = threading.Thread(target=SERVE[family], args=(theirs, stop), daemon=True)
    else:
        peer = multiprocessing.Process(target=SERVE[family], args=(theirs, stop), name="share-master")
    peer.start()
    base = master = None
    shares = []
    try:
        if not ours.poll(10):
            raise RuntimeError("the master did not start")
        base, master, port = connect(family, ours.recv())
        read, unlocked, deviceClass = reads(family, master, port)
        front = Kolbrand.CommonDriverManager.iodd
        if kind == "device":
            # One device driver per port: the four readers share it.
            device = deviceClass(master, port, front)
            device.connect()
            readers = device.readProcessData
        else:
            readers = read
        link = getattr(master, "_commThreadLock", None) or master._threadLock

        def direct():
            with link:
                unlocked()

        for _ in range(3):
            readers()
        for _ in range(runs):
            readerLoop, taker = Loop(readers, 4), Loop(direct, 1)
            block([readerLoop, taker], seconds)
            got, took = sum(readerLoop.counts), sum(taker.counts)
            shares.append(got / (got + took))
            print("    %-8s %-7s readers %6d  direct taker %6d  share %.3f%s" % (
                FAMILIES[family], kind, got, took, shares[-1], "" if shares[-1] >= GOAL else "  UNDER"), flush=True)
        return shares
    finally:
        if master is not None:
            master.disconnect(force=True)
        if base is not None:
            base.close()
        stop.set()
        peer.join(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--families", default="usb,ifm,ip")
    parser.add_argument("--readers", default="device,master")
    parser.add_argument("--peer", choices=("process", "thread"), default="process")
    args = parser.parse_args()
    print("Four readers beside one direct taker, %d runs of %.1f s each, the master on a %s;"
          % (args.runs, args.seconds, args.peer))
    print("  " + load())
    summary = []
    for family in args.families.split(","):
        for kind in args.readers.split(","):
            shares = measure(family, kind, args.runs, args.seconds, args.peer == "thread")
            under = sum(share < GOAL for share in shares)
            summary.append("  %-8s readers through the %-7s least %.3f  median %.3f  under %.2f: %d of %d  %s" % (
                FAMILIES[family], kind, min(shares), statistics.median(shares), GOAL, under, len(shares),
                "met" if under == 0 else "NOT MET"))
    print("\n".join(summary))


if __name__ == "__main__":
    main()
