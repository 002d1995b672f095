"""A parameter read through the TMG-IP base driver against a bare socket round
trip with the same bytes to the same UDP master, in one run.

The master is the test peer (tests/peers/tmg_udp.py) in a process of its own
on 127.0.0.2, so its work does not share the interpreter lock with the
measured side. The driver is bound to 127.0.0.1 with its interfaces given,
so nothing reaches the machine's network. Run:
    python bench/bench_tmg_ip.py   (after installing the package)
"""
import multiprocessing
import socket
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

MASTER_IP = "127.0.0.2"
READ = bytes([8, 0, 2, 2, 1, 18, 0, 0])  # ISDU read of index 18 on port 1


def serve(ready, stop):
    from peers.tmg_udp import UdpMaster, UdpMasters
    master = UdpMaster(MASTER_IP)
    master.model.plug(1)
    front = UdpMasters([master], host=("127.0.0.1", 2000), broadcastBind="127.255.255.255")
    ready.set()
    stop.wait()
    front.close()


class QuietLogger:
    def __getattr__(self, name):
        return lambda *args: None


class Front:
    _logger = QuietLogger()


def bare_round_trips(count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 2000))
    sock.settimeout(2.0)
    try:
        start = time.perf_counter()
        for _ in range(count):
            sock.sendto(READ, (MASTER_IP, 1999))
            sock.recvfrom(1024)
        return (time.perf_counter() - start) / count
    finally:
        sock.close()


def driver_reads(count):
    from tarvix.base import Kolbrand, _Zentrope as zm
    Kolbrand.CommonDriverManager.iodd = Front()
    drv = zm.TmgIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
                                      "bindAddress": "127.0.0.1", "reusePort": False})
    try:
        Kolbrand.CommonDriverManager.iodd = Front()
        stat = drv._getStat(MASTER_IP, 1)
        start = time.perf_counter()
        for _ in range(count):
            drv._processTMG(MASTER_IP, READ, stat, confCode=0x09)
        return (time.perf_counter() - start) / count
    finally:
        drv.close()


def main():
    ready, stop = multiprocessing.Event(), multiprocessing.Event()
    peer = multiprocessing.Process(target=serve, args=(ready, stop))
    peer.start()
    try:
        ready.wait(10)
        count = 2000
        bare, through = [], []
        for _ in range(5):
            bare.append(bare_round_trips(count))
            through.append(driver_reads(count))
        b, d = statistics.median(bare), statistics.median(through)
        print("parameter read x%d: bare socket %.1f us, driver %.1f us, ratio %.2f (goal <= 1.3)"
              % (count, b * 1e6, d * 1e6, d / b))
    finally:
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
