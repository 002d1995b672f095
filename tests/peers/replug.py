"""Device names of a USB master that is unplugged and plugged back in.

A real USB serial port comes back under whatever name the host gives it
(ttyACM1 while ttyACM0 is still held open by a driver, ttyACM0 again once
it is free). Pseudo-terminals get numbers of the kernel's choosing, so
`DeviceNames` hands out names of the test's own: symbolic links in a
directory of the test, each pointed at the terminal that stands for the
master at the moment. The serial package opens a link like the device it
names, and a port listing names the link.

`replug(front, name)` points `name` at `front.device` and returns the path;
a name can be pointed again at a later terminal (the old link is replaced
in one step).

`Plugs` plugs one master in again and again, `Units` several units of one
product; the functions after them stage what both USB families are tested
with: a unit followed by its master driver, a reconnect that loses the line
(and a request in the gap it leaves), and where a master driver looks when
two units share one serial number.
"""
import os

import pytest
import serial

from peers.races import afterCommonDisconnectSteps, outcomeHere, outcomeOnAnotherThread


class DeviceNames:
    def __init__(self, directory):
        self._directory = str(directory)

    def path(self, name):
        return os.path.join(self._directory, name)

    def replug(self, front, name):
        path = self.path(name)
        fresh = path + ".new"
        os.symlink(front.device, fresh)
        os.replace(fresh, path)
        return path


class Plugs:
    """One master plugged in again and again: `plugs(name)` closes the
    terminal of the previous plug (unplugged), makes a new one with
    `makeFront()`, points `name` at it, lists it as the only port (`listed`
    is the list the test's port listing returns, `describe(path)` the entry
    for a path) and returns the path. `unplug()` only unplugs: the terminal
    is closed, its name is gone and no port is listed. `fronts` holds every
    plug's terminal, the current one last; `close()` closes them all."""

    def __init__(self, makeFront, listed, directory, describe):
        self._makeFront = makeFront
        self._listed = listed
        self._describe = describe
        self._names = DeviceNames(directory)
        self._path = None
        self.fronts = []

    def __call__(self, name):
        self.unplug()
        front = self._makeFront()
        self.fronts.append(front)
        self._path = self._names.replug(front, name)
        self._listed.append(self._describe(self._path))
        return self._path

    def unplug(self):
        if self.fronts:
            self.fronts[-1].close()
        if self._path is not None:
            os.unlink(self._path)
            self._path = None
        self._listed.clear()

    def close(self):
        for front in self.fronts:
            front.close()


class Units:
    """Several units of one product, each plugged in and out on its own:
    `units.plug(unit, name)` unplugs the unit's previous terminal (if any),
    makes a new one for the unit's model with `makeFront(model)`, points
    `name` at it and lists it; `units.unplug(unit)` closes the unit's
    terminal, removes its name and its entry. The listing is kept sorted by
    device name, as the host's port listing is. `models` maps each unit to
    its model, `path[unit]` is the unit's current device path; `close()`
    closes every terminal made."""

    def __init__(self, models, makeFront, listed, directory, describe):
        self.models = dict(models)
        self.path = {}
        self._makeFront = makeFront
        self._listed = listed
        self._describe = describe
        self._names = DeviceNames(directory)
        self._fronts = {}
        self._made = []

    def plug(self, unit, name):
        self.unplug(unit)
        front = self._makeFront(self.models[unit])
        self._made.append(front)
        self._fronts[unit] = front
        path = self.path[unit] = self._names.replug(front, name)
        self._listed.append(self._describe(path))
        self._listed.sort(key=lambda port: port.device)
        return path

    def unplug(self, unit):
        front = self._fronts.pop(unit, None)
        if front is None:
            return
        front.close()
        path = self.path.pop(unit)
        os.unlink(path)
        self._listed[:] = [port for port in self._listed if port.device != path]

    def close(self):
        for front in self._made:
            front.close()


# Two units "A" and "B" of one product listed with one USB identity, told
# apart by the process data in of their port 0.
UNIT_PD_IN = {"A": b"\xaa\x01", "B": b"\xbb\x02"}

# What becomes of unit A, which starts on ttyACM1 while B is on ttyACM2
# throughout: (A's name afterwards, None where it stays; how its master
# driver follows it, by `reconnect` or by a disconnect and a `connect`).
UNIT_STAGES = {
    "on-its-own-name": (None, "reconnect"),
    "replugged-under-its-old-name": ("ttyACM1", "reconnect"),
    "back-under-a-new-name-listed-before-B": ("ttyACM0", "reconnect"),
    "back-under-a-new-name-listed-after-B": ("ttyACM3", "connect"),
}

# (stage, whether B has a master driver of its own).
UNIT_ROWS = [
    ("on-its-own-name", False), ("on-its-own-name", True),
    ("replugged-under-its-old-name", False), ("replugged-under-its-old-name", True),
    # Nothing but B's master driver tells B's port from A's new one.
    ("back-under-a-new-name-listed-before-B", True),
    ("back-under-a-new-name-listed-after-B", True),
]


def follow_unit_a(units, stage, reconnect, disconnect, connect):
    """Stage `stage` on unit A and let its master driver follow it through
    the given steps."""
    name, follow = UNIT_STAGES[stage]
    if follow == "connect":
        disconnect()
        units.plug("A", name)
        connect()
    else:
        if name is not None:
            units.plug("A", name)
        reconnect()


def reconnect_losing_the_line(base, plug, reconnect):
    """Run `reconnect()` with the master found again by its base driver's
    discovery under the name its line has, then unplugged before the port
    opens: the reconnect fails on the open."""
    discover = base.discover

    def unplugged_after(*args, **kwargs):
        found = discover(*args, **kwargs)
        plug.unplug()
        return found

    vars(base)["discover"] = unplugged_after
    try:
        with pytest.raises(serial.SerialException, match="could not open port"):
            reconnect()
    finally:
        del vars(base)["discover"]


def request_while_a_reconnect_loses_the_line(base, plug, master, reconnect, request):
    """Run `reconnect()` losing the line as `reconnect_losing_the_line` does,
    and `request(master)` on another thread in the gap the reconnect leaves:
    its lock released with the master's port closed and no new one open,
    before it takes the master down. -> the request's Outcome."""
    outcomes = afterCommonDisconnectSteps(master, request)
    reconnect_losing_the_line(base, plug, reconnect)
    (outcome,) = outcomes
    return outcome


# --- two units of one product: where each master driver looks -------------------------------------
#
# Each stage takes `units` (units "A" and "B" of UNIT_PD_IN, none plugged in
# yet), `make(path)` -> a connected master driver of the family on `path`,
# and the family's line options.


def reconnect_after_b_took_the_first_name_of_a(units, make, options):
    """A's master driver follows A to ttyACM3; then B is plugged in under
    ttyACM1, the name A's driver was made with, and A's driver reconnects.
    -> A's master driver."""
    master = make(units.plug("A", "ttyACM1"))
    units.plug("A", "ttyACM3")
    master.reconnect(options)
    units.plug("B", "ttyACM1")
    master.reconnect(options)
    return master


def connect_with_b_listed_first(units, make, options):
    """A's master driver, disconnected, connects again while B, which has no
    master driver, is listed before A. -> A's master driver."""
    master = make(units.plug("A", "ttyACM1"))
    master.disconnect()
    units.plug("B", "ttyACM0")
    master.connect(options)
    return master


# How B's master driver stands while A's, its unit unplugged, connects.
B_DRIVER_STATES = ["connected", "disconnected", "being-made"]


def connect_with_a_unplugged(units, make, options, registry, state):
    """A's master driver, disconnected, connects with A unplugged and B
    plugged in under ttyACM2, where B's master driver stands as `state`
    says; "being-made": A's connect runs on another thread while B's
    driver is connected and registered as active, but not yet as a master
    driver. -> (A's driver, the Outcome of its connect, B's driver)."""
    master = make(units.plug("A", "ttyACM1"))
    master.disconnect()
    units.unplug("A")
    b = units.plug("B", "ttyACM2")
    if state != "being-made":
        other = make(b)
        if state == "disconnected":
            other.disconnect()
        return master, outcomeHere(lambda: master.connect(options)), other
    outcomes = []
    register = registry.addMasterDriver

    def registering(*args, **kwargs):
        if not outcomes:
            outcomes.append(outcomeOnAnotherThread(lambda: master.connect(options)))
        return register(*args, **kwargs)

    vars(registry)["addMasterDriver"] = registering
    try:
        other = make(b)
    finally:
        del vars(registry)["addMasterDriver"]
    return master, outcomes[0], other


def discover_with_a_unplugged(units, make, base, connected):
    """A's master driver, `connected` (its line dead with A unplugged) or
    disconnected, and B's, disconnected, on ttyACM2, the only port listed:
    -> (A's driver, B's driver, the discovery's records by address)."""
    master = make(units.plug("A", "ttyACM1"))
    other = make(units.plug("B", "ttyACM2"))
    other.disconnect()
    if not connected:
        master.disconnect()
    units.unplug("A")
    return master, other, {record.address: record for record in base.discover()}


def discover_with_a_disconnected(units, make, base):
    """A's master driver, disconnected, with A still listed on ttyACM1, and B,
    which has no master driver, on ttyACM2: -> (A's driver, the discovery's
    records by address)."""
    master = make(units.plug("A", "ttyACM1"))
    master.disconnect()
    units.plug("B", "ttyACM2")
    return master, {record.address: record for record in base.discover()}
