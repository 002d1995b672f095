"""Reads of one master from several threads at once: the reads per second
that 1, 4 and 16 threads get done together, with the CPU time the driver's
process spends per read, and the share of the master's lock that four
reader threads get beside one thread that takes the master's lock
directly (as the front package does: `_threadLock`, on TMG-IP the socket
lock `_commThreadLock`) around reads that take no lock themselves. For TMG
USB, ifm USB and TMG-IP; the reads are process data reads, on ifm USB one
request of the master's identification (its process data reads take the
lock whatever they are told).

Each master is the test peer's master model in a process of its own, behind
a pseudo-terminal (USB) or on 127.0.0.2 (IP; the driver binds 127.0.0.1
with its interfaces given), answering at once: what the threads wait for
is the lock and its hand-over, not the master. Every case runs in blocks of
BLOCK seconds, the cases taking turns block by block for `--rounds` rounds,
so that whatever else the machine does falls on all of them alike; a case's
figure is the median of its blocks. Each figure is also given against a
baseline of the same run: the reads of several threads against one
thread's, the readers' share against a fair one (four fifths).

Before and after in one run: `python bench/before_after.py --before PYTHON
bench/bench_contention.py` runs it under an interpreter whose installed
tarvix is the build to compare with, then under this one, and prints each
figure's ratio after/before. Goal: reads per second within 5 % of the build
before the master locks took turns, and the readers together at least
three quarters of the holds beside the direct taker (a fifth each is fair).

Run: python bench/bench_contention.py [--rounds N] [--families usb,ifm,ip]
"""
import argparse
import multiprocessing
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import listedUsbMaster, load  # noqa: E402

THREADS = (1, 4, 16)
BLOCK = 1.0
MASTER_IP = "127.0.0.2"
IP_OPTIONS = {"timeout": 1.0, "receiveRetries": 2, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
              "bindAddress": "127.0.0.1", "reusePort": False}
USB_OPTIONS = {"timeout": 1.0, "receiveRetries": 2, "eventCollectionSize": 0}
FAMILIES = {"usb": "TMG USB", "ifm": "ifm USB", "ip": "TMG-IP"}


def serveTmgUsb(conn, stop):
    from peers.pty_front import PtyFront
    from tmg_usb.tmg_usb_doubles import usb_model
    peer = PtyFront(usb_model())
    conn.send(peer.device)
    stop.wait()
    peer.close()


def serveIfmUsb(conn, stop):
    from peers.ifm_ip import IfmMasterModel
    from peers.ifm_usb import IfmUsbPeer
    peer = IfmUsbPeer(IfmMasterModel())
    conn.send(peer.device)
    stop.wait()
    peer.close()


def serveTmgIp(conn, stop):
    from peers.tmg_master import TmgDevice
    from peers.tmg_udp import UdpMaster, UdpMasters
    master = UdpMaster(MASTER_IP)
    master.model.vendorId = 0x0123
    master.model.plug(1, TmgDevice())
    front = UdpMasters([master], host=("127.0.0.1", 2000), broadcastBind="127.255.255.255")
    conn.send(MASTER_IP)
    stop.wait()
    front.close()


SERVE = {"usb": serveTmgUsb, "ifm": serveIfmUsb, "ip": serveTmgIp}


def connect(family, address):
    """-> (base driver, master driver, port to read)."""
    # The ifm masters read process data under their lock whatever `noLock`
    # says; one request of theirs takes it only when asked to.
    from tarvix.base import Kolbrand, _Zentrope as zm
    from tarvix.standin import Velumet
    if family == "usb":
        listedUsbMaster(address, 0x2843, 0x0201, "TMG")
        base = zm.TmgUsbSerialBaseDriver()
        return base, zm.TmgUsbSerialMasterDriver(base, address, dict(USB_OPTIONS), connect=True), 0
    if family == "ifm":
        listedUsbMaster(address, 0x2630, 0x1060, "ifm electronic")
        base = zm.IfmUsbSerialBaseDriver()
        options = {"timeout": 1.0, "receiveRetries": 1, "eventCollectionSize": 0}
        return base, zm.IfmUsbSerialMasterDriver(base, address, options, True), 0
    Kolbrand.CommonDriverManager.iodd = Velumet()
    base = zm.TmgIpBaseDriver(options=dict(IP_OPTIONS))
    return base, zm.TmgIpMasterDriver(base, address, {"activatePorts": "off", "eventCollectionSize": 0}, True), 1


class Loop:
    """`call()` from `count` threads in a loop while a block runs; `counts`
    the calls that returned, per thread."""

    def __init__(self, call, count):
        self.call = call
        self.counts = [0] * count
        self.errors = []
        self.go = threading.Event()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(count)]

    def run(self, i):
        self.go.wait()
        while not self.stop.is_set():
            try:
                self.call()
            except Exception as error:  # noqa: BLE001 - reported by the bench
                self.errors.append(error)
                return
            self.counts[i] += 1


def block(loops, seconds):
    """Run the loops together for `seconds`: -> (wall seconds, CPU seconds
    of this process)."""
    for loop in loops:
        for thread in loop.threads:
            thread.start()
    wall, cpu = time.perf_counter(), time.process_time()
    for loop in loops:
        loop.go.set()
    time.sleep(seconds)  # the length of the block, not a wait for anything
    for loop in loops:
        loop.stop.set()
    for loop in loops:
        for thread in loop.threads:
            thread.join(30)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    for loop in loops:
        if loop.errors:
            raise RuntimeError("a read failed: %r" % loop.errors[0])
    return wall, cpu


def measure(family, rounds):
    """-> {case: [figure per round]} for one family."""
    ours, theirs = multiprocessing.Pipe()
    stop = multiprocessing.Event()
    peer = multiprocessing.Process(target=SERVE[family], args=(theirs, stop), name="contention-master")
    peer.start()
    base = master = None
    try:
        if not ours.poll(10):
            raise RuntimeError("the master process did not start")
        base, master, port = connect(family, ours.recv())

        if family == "ifm":
            def read():
                master._getTlg("deviceinfo/serialnumber/getdata", None)

            def unlocked():
                master._getTlg("deviceinfo/serialnumber/getdata", None, noLock=True)
        else:
            def read():
                master.readProcessData(port, None)

            def unlocked():
                master.readProcessData(port, None, noLock=True)

        # The lock a request is sent under: on TMG-IP the base driver's
        # socket lock, apart from the master's own.
        link = getattr(master, "_commThreadLock", None) or master._threadLock

        def direct():
            with link:
                unlocked()

        figures = {}
        for _ in range(3):
            read()
        for _ in range(rounds):
            for threads in THREADS:
                loop = Loop(read, threads)
                wall, cpu = block([loop], BLOCK)
                reads = sum(loop.counts)
                figures.setdefault("%d threads" % threads, []).append(reads / wall)
                figures.setdefault("%d threads cpu" % threads, []).append(cpu / reads * 1e6)
            readers, taker = Loop(read, 4), Loop(direct, 1)
            block([readers, taker], BLOCK)
            total = sum(readers.counts) + sum(taker.counts)
            figures.setdefault("share", []).append(100.0 * sum(readers.counts) / total)
        return figures
    finally:
        if master is not None:
            master.disconnect()
        if base is not None:
            base.close()
        stop.set()
        peer.join(10)


def spread(values):
    return "median of %d, %.1f to %.1f" % (len(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--families", default="usb,ifm,ip")
    args = parser.parse_args()
    print("Reads of one master from several threads, blocks of %.1f s taking turns, %d rounds;"
          % (BLOCK, args.rounds))
    print("  " + load())
    for family in args.families.split(","):
        label = FAMILIES[family]
        figures = measure(family, args.rounds)
        alone = statistics.median(figures["1 threads"])
        for threads in THREADS:
            case = "%s, %d thread%s" % (label, threads, "s" if threads > 1 else "")
            rates, cpu = figures["%d threads" % threads], figures["%d threads cpu" % threads]
            rate = statistics.median(rates)
            print("  %-34s %9.1f good reads/s   (%s; %.2f of 1 thread's)" % (case, rate, spread(rates), rate / alone))
            print("  %-34s %9.1f us CPU per read   (%s)" % (case, statistics.median(cpu), spread(cpu)))
        share = figures["share"]
        print("  %-34s %9.1f %% of holds   (%s; %.2f of a fair share)" % (
            "%s, 4 readers beside a direct taker" % label, statistics.median(share), spread(share),
            statistics.median(share) / 80.0))

if __name__ == "__main__":
    main()
