"""Good reads per second through `TmgUsbSerial.read` from a TMG USB master that
loses one reply in 20 at random, next to the rate with none lost, in one run
(bench/loss_rate.py). The reads take two indexes of one port in turn, the
case a lost reply once made fail for good: a reply shows no index; with
`--one-index`, one index again and again, a polling loop, whose repeats
are settled after a loss as any other read is.

The master is the TMG master model behind a pseudo-terminal in a process of
its own; its losses are switched on and off between blocks of reads. Time-out
0.1 s, one receive retry: each lost reply costs its read one wait. Goal: at
least 30 good reads per second with losses.

Run: python bench/bench_tmg_usb_loss.py [--one-index]   (after installing the package)
"""
import multiprocessing
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from loss_rate import lossyTmgModel, measure, report  # noqa: E402
from timing import listedUsbMaster  # noqa: E402

PORT = 0
# `--one-index`: a polling loop, the same read again and again.
INDEXES = (0x40,) if "--one-index" in sys.argv[1:] else (0x40, 0x41)
OPTIONS = {"timeout": 0.1, "receiveRetries": 1, "eventCheckPeriod": 0}


def value(index):
    return b"value-%X" % index


def serve(conn, stop, lossy):
    from peers.pty_front import PtyFront
    page1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    params = {(0, 0): page1}
    params.update({(index, 0): value(index) for index in INDEXES})
    model = lossyTmgModel(lossy, PORT, params, vendorId=1, deviceId=0x020304, firmware=b"301", stack=b"112")
    model.usbStream = True
    peer = PtyFront(model)
    conn.send(peer.device)
    stop.wait()
    peer.close()


def main():
    import serial
    ours, theirs = multiprocessing.Pipe()
    stop = multiprocessing.Event()
    lossy = multiprocessing.Value("b", 0)
    peer = multiprocessing.Process(target=serve, args=(theirs, stop, lossy), name="tmg-usb-loss-master")
    peer.start()
    base = None
    try:
        if not ours.poll(10):
            raise RuntimeError("the master process did not start")
        device = ours.recv()
        from tarvix.base import _Zentrope as zm
        front = listedUsbMaster(device, 0x2843, 0x0201, "TMG")
        base = zm.TmgUsbSerialBaseDriver()
        drv = zm.TmgUsbSerialMasterDriver(base, device, dict(OPTIONS), connect=True)
        dev = zm.TmgUsbSerial(drv, PORT, front)
        dev.connect({"portMode": "OPERATE"}, front)

        def read(i):
            try:
                return bytes(dev.read(INDEXES[i % len(INDEXES)]))
            except serial.SerialTimeoutException:
                return None

        def setLoss(on):
            lossy.value = 1 if on else 0

        totals = measure(read, lambda i: value(INDEXES[i % len(INDEXES)]), setLoss)
        what = "two indexes of port %d in turn" % PORT if len(INDEXES) == 2 else "index 0x40 of port %d" % PORT
        report("TMG USB parameter reads, %s:" % what, totals,
               "time-out %.1f s, %d receive retry" % (OPTIONS["timeout"], OPTIONS["receiveRetries"]))
        dev.disconnect()
        drv.disconnect()
    finally:
        if base is not None:
            base.close()
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
