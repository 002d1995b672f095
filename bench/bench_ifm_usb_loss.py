"""Good parameter reads per second through `IfmUsbSerialMasterDriver.read`
when the master loses one reply in 20 at random, next to the rate when it
loses none, in one run.

The reads take turns between two indexes of one port, the mix whose replies
show the same "adr": only the "cid" of the driver's own tells them apart, so
a late reply is dropped without any settling read (the frames sent beyond
the reads show one if it came back). A read counts as good when it returns
its own value; a read that returns another's value would be a fault, and
the bench fails on any.

The master is the ifm master model behind a pseudo-terminal
(tests/peers/ifm_usb.py), in a process of its own, so its work does not
share the interpreter lock with the measured side; its replies are lost by
a seeded generator, so each run loses the same ones. The driver waits 0.1 s
for a reply: the port's read time-out 0.1 s with one receive retry, so a
lost reply costs one wait of 0.1 s. The cases take turns block by block, so
whatever else the machine does falls on both alike.

Goal: at least 30 good reads per second with losses.

Run: python bench/bench_ifm_usb_loss.py [ROUNDS]   (after installing the package)
"""
import multiprocessing
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from timing import listedUsbMaster, load  # noqa: E402

TIMEOUT = 0.1
RATE = 1 / 20
BLOCK = 200
GOAL = 30.0
INDEXES = (16, 17)


def serve(conn, stop):
    from peers.ifm_ip import IfmMasterModel
    from peers.ifm_usb import IfmUsbPeer
    peer = IfmUsbPeer(IfmMasterModel())
    conn.send(peer.device)
    seed = 0
    while not stop.is_set():
        if not conn.poll(0.1):
            continue
        command = conn.recv()
        if command == "frames":
            conn.send(len(peer.frames))
            continue
        peer.clear()
        if command:
            seed += 1
            peer.knob("lose", rate=command, seed=seed)
        conn.send("ok")
    peer.close()


def ask(conn, command):
    conn.send(command)
    if not conn.poll(10):
        raise RuntimeError("the master process did not answer")
    return conn.recv()


def reads(master, values, count):
    """`count` reads taking turns between the indexes: (good, timed out)."""
    import serial
    good = timedOut = 0
    for i in range(count):
        index = INDEXES[i % len(INDEXES)]
        try:
            value = master.read(0, index)
        except serial.SerialTimeoutException:
            timedOut += 1
            continue
        if value != values[index]:
            raise RuntimeError("index %d read another request's value: %r" % (index, value))
        good += 1
    return good, timedOut


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    ours, theirs = multiprocessing.Pipe()
    stop = multiprocessing.Event()
    peer = multiprocessing.Process(target=serve, args=(theirs, stop), name="ifm-usb-bench-master")
    peer.start()
    base = master = None
    try:
        if not ours.poll(10):
            raise RuntimeError("the master process did not start")
        device = ours.recv()
        from tarvix.base import _Zentrope as zm
        from peers.ifm_ip import IDENT_TEXTS
        listedUsbMaster(device, 0x2630, 0x1060, "ifm electronic")
        base = zm.IfmUsbSerialBaseDriver()
        master = zm.IfmUsbSerialMasterDriver(base, device, {"timeout": TIMEOUT, "receiveRetries": 1}, True)
        values = {index: IDENT_TEXTS[index].encode() for index in INDEXES}
        reads(master, values, 20)  # warm-up

        totals = {rate: [0, 0, 0.0, 0] for rate in (0, RATE)}  # good, timed out, seconds, frames
        for _ in range(rounds):
            for rate, total in totals.items():
                ask(ours, rate)
                frames = ask(ours, "frames")
                start = time.perf_counter()
                good, timedOut = reads(master, values, BLOCK)
                total[2] += time.perf_counter() - start
                total[0] += good
                total[1] += timedOut
                total[3] += ask(ours, "frames") - frames
        ask(ours, 0)

        print("ifm USB parameter reads, two indexes of one port in turn, %d rounds of %d reads per case;" % (
            rounds, BLOCK))
        print("  the driver waits %.1f s for a reply (read time-out %.1f s, one receive retry)" % (TIMEOUT, TIMEOUT))
        print("  " + load())
        rates = {}
        for rate, (good, timedOut, seconds, frames) in totals.items():
            count = rounds * BLOCK
            rates[rate] = good / seconds
            label = "none lost" if rate == 0 else "1 reply in %d lost" % round(1 / rate)
            print("  %-22s %9.1f good reads/s   %4d timed out of %d   %5d frames sent (%d beyond the reads)"
                  % (label, rates[rate], timedOut, count, frames, frames - count))
        ratio = rates[RATE] / rates[0]
        print("  with losses / none lost: %.4f" % ratio)
        met = rates[RATE] >= GOAL
        print("  goal >= %.0f good reads/s with losses: %s" % (GOAL, "met" if met else "NOT met"))
    finally:
        if master is not None and master.connected():
            master.disconnect()
        if base is not None:
            base.close()
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
