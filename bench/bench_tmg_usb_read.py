"""A parameter read through `TmgUsbSerial.read` against the plain pyserial
client a user would write instead of the driver, and against the bare write
and read of the same bytes, to the same master, in one run.

The master is the TMG master model behind a pseudo-terminal
(tests/peers/pty_front.py), in a process of its own, so its work does not
share the interpreter lock with the measured side. The driver, the client
and the bare exchange use the same open port.

The master driver pauses 0.1 ms after each request it writes, as the master
expects; the driver is measured with that pause and with it patched out,
which shows the driver's own cost. Goal (pause patched out): driver/client
<= 1.15.

Run: python bench/bench_tmg_usb_read.py [ROUNDS]   (after installing the package)
"""
import multiprocessing
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from timing import interleaved, listedUsbMaster, report, steps  # noqa: E402

PORT = 0
INDEX = 0x40
GOAL = 1.15


def serve(conn, stop):
    from peers.pty_front import PtyFront
    from peers.tmg_master import TmgDevice, TmgMasterModel
    page1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    model = TmgMasterModel(vendorId=1, deviceId=0x020304, firmware=b"301", stack=b"112")
    model.plug(PORT, TmgDevice(params={(0, 0): page1, (INDEX, 0): b"\x01\x02\x03"}))
    peer = PtyFront(model)
    conn.send(peer.device)
    stop.wait()
    peer.close()


class PlainClient:
    """What a user writes instead of the driver: the same request telegram
    on the serial port, the reply read by its length, a minimal check and
    the value cut out."""

    def __init__(self, handle):
        self.handle = handle

    def read(self, port, index, subIdx=0):
        self.handle.write(bytes([8, 0, 2, 2, port, index & 0xFF, index >> 8, subIdx]))
        head = self.handle.read(2)
        length = head[0] | head[1] << 8 if len(head) == 2 else 0
        reply = head + self.handle.read(length - 2) if length > 2 else head
        # length (LE16), frame 0x02, confirmation 0x09, port, count, value
        if len(reply) < 6 or length != len(reply) or reply[2] != 2 or reply[3] != 9 or reply[4] != port \
                or reply[5] != len(reply) - 6:
            raise OSError("unexpected reply " + reply.hex())
        return reply[6:]

    def bare(self, request, replyLength):
        self.handle.write(request)
        return self.handle.read(replyLength)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    ours, theirs = multiprocessing.Pipe()
    stop = multiprocessing.Event()
    peer = multiprocessing.Process(target=serve, args=(theirs, stop), name="tmg-usb-bench-master")
    peer.start()
    base = None
    try:
        if not ours.poll(10):
            raise RuntimeError("the master process did not start")
        device = ours.recv()
        from tarvix.base import _Zentrope as zm
        front = listedUsbMaster(device, 0x2843, 0x0201, "TMG")
        base = zm.TmgUsbSerialBaseDriver()
        drv = zm.TmgUsbSerialMasterDriver(base, device, {"eventCheckPeriod": 0}, connect=True)
        dev = zm.TmgUsbSerial(drv, PORT, front)
        dev.connect({"portMode": "OPERATE"}, front)
        client = PlainClient(drv.handle)  # the same open port, same peer, same bytes
        request = bytes([8, 0, 2, 2, PORT, INDEX, 0, 0])
        expected = client.read(PORT, INDEX)
        if dev.read(INDEX) != expected:
            raise RuntimeError("driver and client read different values")
        replyLength = 6 + len(expected)

        stat = dev.stat
        text = request.hex().upper()
        figures = interleaved({
            "bare": (lambda: client.bare(request, replyLength), 20),
            "client": (lambda: client.read(PORT, INDEX), 20),
            "driver": (lambda: dev.read(INDEX), 20, zm),
            "paused": (lambda: dev.read(INDEX), 20),
            # the layers beneath, each as the one above calls it (pauses patched out)
            "_sendTMGnoLock": (lambda: drv._sendTMGnoLock(request, stat), 20, zm),
            "_sendTMG": (lambda: drv._sendTMG(request, stat), 20, zm),
            "_processTMG": (lambda: drv._processTMG(text, stat, "09", retPort=True), 20, zm),
            "master.read": (lambda: drv.read(PORT, INDEX, 0, stat), 20, zm),
        }, rounds)
        met = report("TMG USB parameter read (port %d, index 0x%X), %d rounds, median per call:"
                     % (PORT, INDEX, rounds), figures, "client", "bare", GOAL,
                     [("driver", "TmgUsbSerial.read, 0.1 ms pause patched out", False),
                      ("paused", "TmgUsbSerial.read, with its 0.1 ms pause", True)])
        print("  goal %s" % ("met" if met else "NOT met"))
        steps(figures, [("bare", "bare write and read (the same port)"),
                        ("_sendTMGnoLock", "TmgUsbSerialMasterDriver._sendTMGnoLock"),
                        ("_sendTMG", "TmgUsbSerialMasterDriver._sendTMG (the lock)"),
                        ("_processTMG", "TmgUsbSerialMasterDriver._processTMG"),
                        ("master.read", "TmgMasterDriver.read (request, value)"),
                        ("driver", "TmgUsbSerial.read")])
        dev.disconnect()
        drv.disconnect()
    finally:
        if base is not None:
            base.close()
        stop.set()
        peer.join(10)


if __name__ == "__main__":
    main()
