"""Simulated parameter reads against a UDP round trip on loopback.

1. `Sim.read` of a connected simulated device (the checking front, then the
   device's own read: description lookups, access checks, the value from
   parameter memory, the statistics update), for a written variable and for
   a record item (the subindex cut); for information also a parameter never
   written, whose default the front object encodes with bitstring.
2. Baseline, measured in the same run: one UDP datagram sent to an echo
   thread on 127.0.0.1 and its answer received, from Python.

Goal: a simulated read at least 10x faster than one round trip.

Run: python bench/bench_sim_read.py   (after installing the package)
"""
import socket
import threading
import time

from tarvix.base import Kolbrand, _Zentrope
from tarvix.standin_sim import SimVelumet, temperatureSensor


def per_call(fn, seconds=1.0):
    """Best of three runs: seconds per call."""
    best = None
    for _ in range(3):
        n = 0
        start = time.perf_counter()
        deadline = start + seconds / 3
        while True:
            for _ in range(200):
                fn()
            n += 200
            now = time.perf_counter()
            if now >= deadline:
                break
        each = (now - start) / n
        best = each if best is None else min(best, each)
    return best


def udp_round_trip():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(2.0)
    stop = threading.Event()

    def echo():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                data, peer = server.recvfrom(64)
            except socket.timeout:
                continue
            server.sendto(data, peer)

    worker = threading.Thread(target=echo, name="bench echo")
    worker.start()
    address = server.getsockname()
    payload = b"\x02\x02\x00\x42\x00"

    def once():
        client.sendto(payload, address)
        client.recvfrom(64)

    try:
        return per_call(once, 2.0)
    finally:
        stop.set()
        worker.join()
        client.close()
        server.close()


def main():
    front = SimVelumet(temperatureSensor())
    Kolbrand.CommonDriverManager.iodd = front
    simulator = _Zentrope.SimBaseDriver()
    try:
        master = simulator.getSimMasterDrivers("sim")
        sensor = front.createDevice(master, 1)
        master.connect(None, True)
        sensor.connect()
        sensor.data[0x40] = b"\x28\x21"
        sensor.write(0x42, 0, b"\x01\xf4")
        plain = per_call(lambda: sensor.read(0x42), 2.0)
        item = per_call(lambda: sensor.read(0x40, 1), 2.0)
        default = per_call(lambda: sensor.read(0x46), 2.0)
        sensor.disconnect()
        master.disconnect()
    finally:
        simulator.close()
        Kolbrand.CommonDriverManager.iodd = None
    trip = udp_round_trip()
    print("Sim.read, plain variable:  %7.2f us  (%9.0f reads/s)" % (plain * 1e6, 1 / plain))
    print("Sim.read, record item:     %7.2f us  (%9.0f reads/s)" % (item * 1e6, 1 / item))
    print("Sim.read, never written:   %7.2f us  (%9.0f reads/s; the front encodes the default)"
          % (default * 1e6, 1 / default))
    print("UDP loopback round trip:   %7.2f us  (%9.0f trips/s)" % (trip * 1e6, 1 / trip))
    print("ratio round trip / read:   %7.1fx plain, %.1fx item (goal >= 10x)" % (trip / plain, trip / item))


if __name__ == "__main__":
    main()
