"""Measuring for the transport benches: every case runs in small blocks,
the cases taking turns block by block, so that whatever else the machine
does falls on all of them alike; a case's figure is the median of its
blocks' time per call. The machine is shared, so each report also gives
the load average it was taken under.
"""
import os
import statistics
import time
import types


def load():
    return "load average %.2f %.2f %.2f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


def interleaved(cases, rounds, warmup=3):
    """`cases`: name -> (callable, calls per block) or (callable, calls per
    block, module): with a module, its `time` is replaced for the block by
    one whose `sleep` returns at once (the driver's pauses patched out).
    Each block begins with one untimed call, which takes whatever the switch
    from the case before costs (another socket or connection, a peer thread
    to wake). Returns name -> median seconds per call over `rounds` blocks,
    after `warmup` untimed blocks."""
    clock = time.perf_counter
    times = {name: [] for name in cases}
    for round_ in range(warmup + rounds):
        for name, (call, block, *patched) in cases.items():
            module = patched[0] if patched else None
            if module is not None:
                real, module.time = module.time, _no_sleep(module.time)
            try:
                call()  # untimed: the switch from the case before falls here
                start = clock()
                for _ in range(block):
                    call()
                elapsed = clock() - start
            finally:
                if module is not None:
                    module.time = real
            if round_ >= warmup:
                times[name].append(elapsed / block)
    return {name: statistics.median(values) for name, values in times.items()}


def _no_sleep(real):
    stand_in = types.SimpleNamespace(**{name: getattr(real, name) for name in dir(real) if not name.startswith("__")})
    stand_in.sleep = lambda seconds: None
    return stand_in


def report(title, figures, client, bare, goal, rows):
    """Print the figures in microseconds and, for every driver row (name,
    label, paused), its ratios to the client and to the bare exchange."""
    print(title)
    print("  " + load())
    print("  %-44s %9.1f us" % ("bare exchange (no check, no decode)", figures[bare] * 1e6))
    print("  %-44s %9.1f us" % ("plain client (same request, check, decode)", figures[client] * 1e6))
    verdicts = []
    for name, label, paused in rows:
        to_client = figures[name] / figures[client]
        to_bare = figures[name] / figures[bare]
        note = ""
        if not paused:
            met = to_client <= goal
            verdicts.append(met)
            note = "  (goal driver/client <= %.2f: %s)" % (goal, "met" if met else "NOT met")
        print("  %-44s %9.1f us   driver/client %6.2f   driver/bare %6.2f%s"
              % (label, figures[name] * 1e6, to_client, to_bare, note))
    return all(verdicts)


def steps(figures, rows):
    """Print the layers of the driver from the bare exchange up: each row
    (name, label) with its median per call and the step from the row before."""
    print("  where the driver's time goes, layer by layer (median per call, the step from the line above):")
    previous = None
    for name, label in rows:
        step = "" if previous is None else "   %+7.1f us" % ((figures[name] - previous) * 1e6)
        print("    %-48s %8.1f us%s" % (label, figures[name] * 1e6, step))
        previous = figures[name]


def listedUsbMaster(device, vid, pid, manufacturer):
    """For a bench against a USB master peer: the serial port listing names
    `device` alone, as a port of that USB identity, and a new stand-in front
    object is the drivers' front. -> the front object."""
    import serial.tools.list_ports
    from tarvix.base import Kolbrand
    from tarvix.standin import Velumet
    port = types.SimpleNamespace(device=device, name="bench", vid=vid, pid=pid, serial_number="B1",
                                 manufacturer=manufacturer, description="bench", product="bench")
    serial.tools.list_ports.comports = lambda *a, **k: [port]
    front = Velumet()
    Kolbrand.CommonDriverManager.iodd = front
    return front
