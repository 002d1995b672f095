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


def make_driver():
    from tarvix.base import Kolbrand, _Zentrope as zm
    from tarvix.standin import Velumet
    Kolbrand.CommonDriverManager.iodd = Velumet()
    return zm.TmgIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
                                       "bindAddress": "127.0.0.1", "reusePort": False})


def per_op(step, count):
    start = time.perf_counter()
    for _ in range(count):
        step()
    return (time.perf_counter() - start) / count


def main():
    ready, stop = multiprocessing.Event(), multiprocessing.Event()
    peer = multiprocessing.Process(target=serve, args=(ready, stop))
    peer.start()
    drv = None
    try:
        ready.wait(10)
        drv = make_driver()
        # Both sides use the driver's own socket (bound to port 2000, the
        # port the master answers to), in alternating rounds, so that the
        # load of the machine falls on both alike.
        udp = drv._udp
        stat = drv._getStat(MASTER_IP, 1)
        destination = (MASTER_IP, 1999)

        def bare():
            udp.sendto(READ, destination)
            udp.recvfrom(1024)

        def through():
            drv._processTMG(MASTER_IP, READ, stat, confCode=0x09)

        count, rounds = 500, 20
        per_op(bare, count)
        per_op(through, count)
        bare_times, driver_times = [], []
        for _ in range(rounds):
            bare_times.append(per_op(bare, count))
            driver_times.append(per_op(through, count))
        b, d = statistics.median(bare_times), statistics.median(driver_times)
        print("parameter read, %d rounds of %d: bare socket %.1f us, driver %.1f us (median), ratio %.2f; "
              "best rounds %.1f / %.1f us, ratio %.2f (goal <= 1.3)"
              % (rounds, count, b * 1e6, d * 1e6, d / b, min(bare_times) * 1e6, min(driver_times) * 1e6,
                 min(driver_times) / min(bare_times)))
    finally:
        if drv is not None:
            drv.close()
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
