"""Events of a busy master: four threads read process data as fast as the
master answers (it takes 20 ms per reply) while it sends an event every
50 ms, its four ports in turn. For TMG USB and TMG-IP: the events delivered
to the application's callback against those the driver decoded (each port
queues ten at most), the longest time from an event's decoding to its
delivery, and what the readers get done (reads per second).

Before and after in one run: with `--before PYTHON` the same measurement
runs first under that interpreter, one whose installed tarvix package is the
build to compare with (the previous commit's, say), and every figure is
printed beside it with the ratio after/before. Without it, the figures of
this build alone.

Each master is the test peer's TMG master model in a process of its own,
behind a pseudo-terminal (USB) or on 127.0.0.2 (IP; the driver binds
127.0.0.1 with its interfaces given); the driver checks events at its
default period (0.5 s). Goal: every decoded event delivered, within about
one check period and the exchanges queued before the check, at about the
same reads per second.

With `--locking-callback` the application's callback takes the master's
lock (`master._commThreadLock`: the master's `_threadLock` on TMG USB, the
base driver's socket lock on TMG-IP, as the README's example of a held lock
says) and reads the readers' port under it (`noLock=True`) before it counts
the event: such a callback waits for the lock behind the readers like any
other holder. `--readers N` sets the number of reader threads. The report
then also says how often the callback ran while the events came, and how
many events fell out of their port's full queue (decoded, never delivered).
No goal for that case: it measures what such a callback costs.

With `--steps KIND` the application puts the tick's steps that take the
lock (`readEvent`, `getStatusEventAvailable`) before the driver's own, as
the tests' STEP_KINDS name them: "super" (a subclass whose methods call
`super()`), "lambda" (lambdas on the instance around the driver's own) or
"partial" (`functools.partial` of the driver's own function); "own" (the
default) leaves them the driver's. On TMG-IP they go on the master.
"status" is a `readEvent` override that asks `super().getStatusEventAvailable()`
first and then calls `super().readEvent()`: a step calling another of the
driver's steps, whose take claims nothing. `--poll` sets `minEventcheckTime`
to 0 (the master's on TMG USB, the base driver's on TMG-IP), so that every
call of a step polls the master first.

Run: python bench/bench_busy_events.py [--before PYTHON] [--events N] [--readers N] [--locking-callback]
                                       [--steps own|super|lambda|partial|status] [--poll]
"""
import argparse
import json
import multiprocessing
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import listedUsbMaster, load  # noqa: E402

READERS = 4
SERVICE = 0.02
EVERY = 0.05
PORTS = 4
MASTER_IP = "127.0.0.2"
IP_OPTIONS = {"timeout": 1.0, "receiveRetries": 2, "interfaces": [{"addr": "127.0.0.1", "netmask": "255.0.0.0"}],
              "bindAddress": "127.0.0.1", "reusePort": False}
USB_OPTIONS = {"timeout": 1.0, "receiveRetries": 2}
STEPS = {"own": "the driver's own", "super": "overrides calling super()", "lambda": "lambdas around the driver's own",
         "partial": "functools.partial of the driver's own",
         "status": "a readEvent override asking super().getStatusEventAvailable() first"}
# After the last event went out: the longest the delivery of the rest is
# waited for (those dropped from a full queue never come).
SETTLE = 5.0


def statusFirst(master):
    """`readEvent` overridden in a subclass: the driver's own
    `getStatusEventAvailable` first, then the driver's own `readEvent`."""
    class StatusFirst(type(master)):
        def readEvent(self, *args, **kwargs):
            super().getStatusEventAvailable()
            return super().readEvent(*args, **kwargs)

    master.__class__ = StatusFirst


def events(count):
    from peers.tmg_master import event_telegram
    return [event_telegram(i % PORTS, 0x5000 + i) for i in range(count)]


def paceWhenAsked(conn, send, count):
    """Once the bench says "go", send `count` events through `send`, one
    every EVERY seconds; then say "sent" and wait for the bench's word."""
    from peers.busy import Paced
    if conn.recv() == "go":
        with Paced(send, events(count), EVERY) as paced:
            paced.done.wait(count * EVERY + 60)
        conn.send("sent")
        conn.recv()


def serveUsb(conn, count):
    from peers.pty_front import PtyFront
    from tmg_usb.tmg_usb_doubles import usb_model
    peer = PtyFront(usb_model())
    peer.serviceTime = SERVICE
    conn.send(peer.device)
    paceWhenAsked(conn, peer.send, count)
    peer.close()


def serveIp(conn, count):
    from peers.tmg_master import TmgDevice
    from peers.tmg_udp import UdpMaster, UdpMasters
    master = UdpMaster(MASTER_IP)
    master.model.vendorId = 0x0123
    master.model.plug(1, TmgDevice())
    master.serviceTime = SERVICE
    front = UdpMasters([master], host=("127.0.0.1", 2000), broadcastBind="127.255.255.255")
    conn.send(MASTER_IP)
    paceWhenAsked(conn, master.sendUnasked, count)
    front.close()


def measure(family, count, readers=READERS, lockingCallback=False, steps="own", poll=False):
    """-> {"decoded", "delivered", "lag", "reads", "callbacks"} for one
    family; "callbacks": the callback's runs per second while the events
    came (from the first event sent to the last)."""
    from peers.busy import STEP_KINDS, EventTally, Readers
    from tarvix.base import Kolbrand, _Zentrope as zm
    from tarvix.standin import Velumet
    ours, theirs = multiprocessing.Pipe()
    peer = multiprocessing.Process(target=serveUsb if family == "usb" else serveIp, args=(theirs, count),
                                   name="busy-master")
    peer.start()
    base = None
    try:
        if not ours.poll(10):
            raise RuntimeError("the master process did not start")
        address = ours.recv()
        if family == "usb":
            front = listedUsbMaster(address, 0x2843, 0x0201, "TMG")
            base = zm.TmgUsbSerialBaseDriver()
            master = zm.TmgUsbSerialMasterDriver(base, address, dict(USB_OPTIONS), connect=True)
            owner, port = master, 0
        else:
            front = Velumet()
            Kolbrand.CommonDriverManager.iodd = front
            base = zm.TmgIpBaseDriver(options=dict(IP_OPTIONS))
            master = zm.TmgIpMasterDriver(base, address, {"activatePorts": "off"}, True)
            owner, port = base, 1
        tally = EventTally(owner, master, front)
        dict(STEP_KINDS, **{STEPS["status"]: statusFirst})[STEPS[steps]](master)
        if poll:
            owner.minEventcheckTime = 0
        ran = []
        lock = master._commThreadLock

        def callback(port_, code):
            if lockingCallback:
                with lock:
                    master.readProcessData(port, None, noLock=True)
            ran.append(time.monotonic())
            tally._delivered(port_, code)

        master.setEventCallback(None, callback, front)
        readers = Readers(lambda: master.readProcessData(port, None), readers)
        start = time.monotonic()
        with readers:
            ours.send("go")
            if not ours.poll(count * EVERY + 60):
                raise RuntimeError("the master did not send its events")
            ours.recv()
            sentFor = time.monotonic() - start
            if lockingCallback:
                # Events fall out of full queues: wait until the ones kept
                # are delivered, i.e. no callback for a while.
                tally.waitQuiet(SETTLE)
            else:
                tally.waitSettled(count, SETTLE)
            seconds = time.monotonic() - start
        if readers.errors:
            raise RuntimeError("a read failed: %r" % readers.errors[0])
        master.disconnect()
        during = [t for t in ran if t - start <= sentFor]
        return {"decoded": len(tally.decoded), "delivered": len(tally.delivered),
                "lag": max(tally.lags, default=float("nan")), "reads": readers.reads / seconds,
                "callbacks": len(during) / sentFor}
    finally:
        if base is not None:
            base.close()
        ours.send("stop")
        peer.join(10)


FAMILIES = (("usb", "TMG USB"), ("ip", "TMG-IP"))


def measureAll(count, readers=READERS, lockingCallback=False, steps="own", poll=False):
    return {family: measure(family, count, readers, lockingCallback, steps, poll) for family, _ in FAMILIES}


def report(count, after, before, readers=READERS, lockingCallback=False, steps="own", poll=False):
    print("%d reader threads, %d ms per reply, an event every %d ms on ports 0-%d in turn (%d events)%s; the "
          "tick's steps: %s%s:" % (readers, SERVICE * 1000, EVERY * 1000, PORTS - 1, count,
                                   "; the callback takes the master's lock and reads under it" if lockingCallback
                                   else "", STEPS[steps], ", each call polling the master" if poll else ""))
    print("  " + load())
    head = "  %-22s %14s %14s" % ("", "before", "after") if before else "  %-22s %14s" % ("", "this build")
    for family, label in FAMILIES:
        print(label)
        print(head + ("   after/before" if before else ""))
        rows = (("delivered/decoded", lambda f: "%d/%d" % (f["delivered"], f["decoded"]),
                 lambda f: f["delivered"] / f["decoded"] if f["decoded"] else float("nan")),
                ("longest lag (s)", lambda f: "%.2f" % f["lag"], lambda f: f["lag"]),
                ("reads per second", lambda f: "%.1f" % f["reads"], lambda f: f["reads"]),
                ("callbacks per second", lambda f: "%.1f" % f["callbacks"], lambda f: f["callbacks"]),
                ("fell out of full queue", lambda f: "%.0f %%" % (100.0 * dropped(f)), dropped))
        for name, shown, value in rows:
            a = after[family]
            if before:
                b = before[family]
                ratio = value(a) / value(b) if value(b) else float("nan")
                print("  %-22s %14s %14s   %12.2f" % (name, shown(b), shown(a), ratio))
            else:
                print("  %-22s %14s" % (name, shown(a)))


def dropped(figures):
    """The share of decoded events never delivered: those a full queue dropped."""
    if not figures["decoded"]:
        return float("nan")
    return (figures["decoded"] - figures["delivered"]) / figures["decoded"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="an interpreter whose installed tarvix is the build to compare with")
    parser.add_argument("--events", type=int, default=161)
    parser.add_argument("--readers", type=int, default=READERS)
    parser.add_argument("--locking-callback", action="store_true",
                        help="the callback takes the master's lock and reads under it")
    parser.add_argument("--steps", choices=list(STEPS), default="own",
                        help="how the application puts the tick's steps before the driver's own")
    parser.add_argument("--poll", action="store_true", help="every call of a step polls the master first")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    case = (args.readers, args.locking_callback, args.steps, args.poll)
    if args.json:
        print(json.dumps(measureAll(args.events, *case)))
        return
    before = None
    if args.before:
        flags = (["--readers", str(args.readers), "--steps", args.steps] +
                 ["--locking-callback"] * args.locking_callback + ["--poll"] * args.poll)
        done = subprocess.run([args.before, __file__, "--json", "--events", str(args.events)] + flags,
                              stdout=subprocess.PIPE, check=True, text=True)
        before = json.loads(done.stdout.strip().splitlines()[-1])
    report(args.events, measureAll(args.events, *case), before, *case)


if __name__ == "__main__":
    main()
