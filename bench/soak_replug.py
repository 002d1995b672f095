"""Replug soak of the USB masters: a TMG USB and an ifm USB master, each
unplugged and plugged back in over and over, first under two names in turn
(ttyACM0, ttyACM1, ttyACM0, ...: a real port gets its first name back once
the driver has let go of it), then under names drawn at random from four,
the name it still holds included. After every replug the master driver's
`reconnect` must find the master, the registry must hold that one master
driver and nothing else, and the device driver of a port must read its
parameter again.

The masters are the emulated ones of the suite (tests/peers) behind
pseudo-terminals; the names are symbolic links in a directory of the run's
own, pointed at the terminal of the current plug; the port listing is
pyserial's `comports`, replaced by one that lists the current plug.

Figures per family: replugs, recovered, failures, the most master drivers
the registry held, and the time of a reconnect against the time of a fresh
connect of a master driver to the same master (the baseline, measured in
the same run).

Run: python bench/soak_replug.py [REPLUGS]   (after installing the package;
REPLUGS per order, default 30)
"""
import random
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import serial.tools.list_ports  # noqa: E402

from peers.ifm_ip import IfmMasterModel  # noqa: E402
from peers.ifm_usb import IfmUsbPeer  # noqa: E402
from peers.pty_front import PtyFront  # noqa: E402
from peers.replug import DeviceNames  # noqa: E402
from peers.tmg_master import TmgDevice, TmgMasterModel  # noqa: E402
from tarvix.base import Kolbrand, _Zentrope as zm  # noqa: E402
from tarvix.standin import Velumet  # noqa: E402

NAMES = ["ttyACM0", "ttyACM1", "ttyACM2", "ttyACM3"]
OPTIONS = {"timeout": 0.2, "receiveRetries": 2}


def tmg_family():
    page1 = bytes([0, 0, 0x1E, 0, 0x11, 0x81, 0x80, 0x06, 0x07, 0x02, 0x03, 0x04, 0, 0, 0, 0])
    model = TmgMasterModel(vendorId=1, deviceId=0x020304, firmware=b"301", stack=b"112")
    model.plug(0, TmgDevice(params={(0, 0): page1, (0x40, 0): b"\x01\x02\x03"}))
    return types.SimpleNamespace(
        name="TMG-USB", vid=0x2843, pid=0x0201, serial="TMG0001", base=zm.TmgUsbSerialBaseDriver,
        master=zm.TmgUsbSerialMasterDriver, device=zm.TmgUsbSerial, peer=lambda: PtyFront(model),
        connectDevice=lambda dev, front: dev.connect({"portMode": "OPERATE"}, front),
        check=lambda dev: bytes(dev.read(0x40)) == b"\x01\x02\x03")


def ifm_family():
    model = IfmMasterModel()
    return types.SimpleNamespace(
        name="ifm-USB", vid=0x2630, pid=0x1060, serial="000174", base=zm.IfmUsbSerialBaseDriver,
        master=zm.IfmUsbSerialMasterDriver, device=zm.IfmUsbSerial, peer=lambda: IfmUsbPeer(model),
        connectDevice=lambda dev, front: dev.connect(None, front),
        check=lambda dev: dev.read(16) == b"ifm electronic gmbh")


class Plug:
    """The master of a family plugged in under one name at a time."""

    def __init__(self, family, names, listed):
        self.family, self.names, self.listed = family, names, listed
        self.peer = None
        self.path = None

    def plugin(self, name):
        self.unplug()
        self.peer = self.family.peer()
        self.path = self.names.replug(self.peer, name)
        self.listed.append(types.SimpleNamespace(
            device=self.path, name=name, vid=self.family.vid, pid=self.family.pid,
            serial_number=self.family.serial, manufacturer="soak", description="IO-Link USB Master",
            product="IO-Link Master"))
        return self.path

    def unplug(self):
        if self.peer is not None:
            self.peer.close()
            self.peer = None
        self.listed.clear()


def orders(replugs, rng):
    alternating = [NAMES[k % 2] for k in range(1, replugs + 1)]
    drawn = [rng.choice(NAMES) for _ in range(replugs)]
    return [("alternating", alternating), ("random", drawn)]


def soak(family, replugs, rng, directory):
    listed = []
    serial.tools.list_ports.comports = lambda *args, **kwargs: list(listed)
    registry = Kolbrand.CommonDriverManager()
    zm.IoddBaseDriver.commonDrivers = registry
    front = Velumet()
    Kolbrand.CommonDriverManager.iodd = front
    plug = Plug(family, DeviceNames(directory), listed)
    base = family.base()
    figures = {}
    try:
        # Baseline: a fresh master driver connecting to the same master.
        baseline = []
        for _ in range(5):
            path = plug.plugin(NAMES[0])
            t0 = time.perf_counter()
            probe = family.master(base, path, dict(OPTIONS), True)
            baseline.append(time.perf_counter() - t0)
            probe.disconnect()
            registry.removeMasterDriver(path)

        first = plug.plugin(NAMES[0])
        master = family.master(base, first, dict(OPTIONS), True)
        dev = family.device(master, 0, front)
        family.connectDevice(dev, front)
        for order, names in orders(replugs, rng):
            times, failures, most = [], [], 1
            for k, name in enumerate(names):
                plug.plugin(name)
                t0 = time.perf_counter()
                try:
                    master.reconnect(OPTIONS)
                    times.append(time.perf_counter() - t0)
                    if not family.check(dev):
                        failures.append((k, name, "wrong answer"))
                except Exception as error:  # noqa: BLE001 - counted and reported
                    failures.append((k, name, repr(error)))
                held = registry.getMasterDrivers()
                most = max(most, len(held))
                if held != [master]:
                    failures.append((k, name, "registry holds %d master drivers" % len(held)))
            figures[order] = (names, times, failures, most)
        dev.disconnect()
        master.disconnect(force=True)
    finally:
        base.close()
        plug.unplug()
    return statistics.mean(baseline), figures


def main():
    replugs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    rng = random.Random(41)
    failed = False
    with tempfile.TemporaryDirectory() as directory:
        for family in (tmg_family(), ifm_family()):
            baseline, figures = soak(family, replugs, rng, directory)
            print("%s: fresh connect %.1f ms (baseline)" % (family.name, baseline * 1000))
            for order, (names, times, failures, most) in figures.items():
                recovered = len(names) - len({k for k, _, _ in failures})
                mean = statistics.mean(times) if times else float("nan")
                print("  %-11s replugs %3d  recovered %3d  failures %d  most master drivers %d  "
                      "reconnect mean %.1f ms, max %.1f ms, ratio to baseline %.3f"
                      % (order, len(names), recovered, len(failures), most, mean * 1000,
                         max(times, default=float("nan")) * 1000, mean / baseline))
                print("  %-11s names: %s" % ("", " ".join(name[-1] for name in names)))
                for k, name, what in failures:
                    print("    replug %d, under %s: %s" % (k + 1, name, what))
                failed = failed or bool(failures)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
