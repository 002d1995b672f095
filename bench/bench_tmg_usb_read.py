"""A parameter read through `TmgUsbSerial.read` against the TMG master model
on a pseudo-terminal, against a bare pyserial write-and-read of the same
bytes to the same peer, in one run. Goal: ratio at most 1.3.

Run: python bench/bench_tmg_usb_read.py
"""
import sys
import time
import types
from pathlib import Path

import serial
import serial.tools.list_ports

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from peers.pty_front import PtyFront  # noqa: E402
from peers.tmg_master import TmgDevice, TmgMasterModel  # noqa: E402

from tarvix.base import Kolbrand  # noqa: E402
from tarvix.base import _Zentrope as zm  # noqa: E402
from tarvix.standin import Velumet  # noqa: E402

ROUNDS = 2000


def main():
    page1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    model = TmgMasterModel(vendorId=1, deviceId=0x020304, firmware=b"301", stack=b"112")
    model.plug(0, TmgDevice(params={(0, 0): page1, (0x40, 0): b"\x01\x02\x03"}))
    peer = PtyFront(model)
    port = types.SimpleNamespace(device=peer.device, name="bench", vid=0x2843, pid=0x0201, serial_number="B1",
                                 manufacturer="TMG", description="bench", product="bench")
    serial.tools.list_ports.comports = lambda *a, **k: [port]
    front = Velumet()
    Kolbrand.CommonDriverManager.iodd = front
    base = zm.TmgUsbSerialBaseDriver()
    try:
        drv = zm.TmgUsbSerialMasterDriver(base, peer.device, {"eventCheckPeriod": 0}, connect=True)
        dev = zm.TmgUsbSerial(drv, 0, front)
        dev.connect({"portMode": "OPERATE"}, front)
        request = bytes.fromhex("0800020200400000")
        reply_len = 9

        def bare():
            handle.write(request)
            handle.read(reply_len)

        for _ in range(50):
            dev.read(0x40)
        t0 = time.perf_counter()
        for _ in range(ROUNDS):
            dev.read(0x40)
        driver = (time.perf_counter() - t0) / ROUNDS

        handle = drv.handle  # the same open port, same peer, same bytes
        for _ in range(50):
            bare()
        t0 = time.perf_counter()
        for _ in range(ROUNDS):
            bare()
        baseline = (time.perf_counter() - t0) / ROUNDS
        # The request path pauses 0.1 ms after every write, as the master
        # expects; the bare exchange does not. The same read without that
        # pause shows what the driver itself costs.
        real = zm.time
        zm.time = types.SimpleNamespace(time=time.time, sleep=lambda s: None, monotonic=time.monotonic)
        try:
            t0 = time.perf_counter()
            for _ in range(ROUNDS):
                dev.read(0x40)
            unpaused = (time.perf_counter() - t0) / ROUNDS
        finally:
            zm.time = real
        print("TmgUsbSerial.read %.1f us   bare pyserial write+read %.1f us   ratio %.2f (goal <= 1.3)"
              % (driver * 1e6, baseline * 1e6, driver / baseline))
        print("without the 0.1 ms pause after the write: %.1f us   ratio %.2f" % (unpaused * 1e6, unpaused / baseline))
        dev.disconnect()
        drv.disconnect()
    finally:
        base.close()
        peer.close()


if __name__ == "__main__":
    main()
