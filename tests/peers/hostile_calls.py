"""The child side of tests/test_hostile_containers.py: calls native members
with containers whose items empty them, one call after the other, in a
process of its own.

    python hostile_calls.py MEMBERS PROGRESS [FIRST [COUNT]]

MEMBERS is a JSON list of `[module, owner, member, kind]`: `owner` is the
qualified name of the member's class ("" for a module function), `kind` one
of "function", "staticmethod", "classmethod", "property", "property with
setter", "module function". Each member becomes a row of calls (`calls`),
always the same for the same members; the child makes calls FIRST to
FIRST + COUNT - 1 of them (all from FIRST without COUNT).

Before each call a line "<index> <call as JSON>" goes to PROGRESS, after the
last one "END"; "timeout <index>" marks a call that had to be interrupted.
A call may raise anything; a process that dies leaves the call that killed
it on the last line.

The process touches nothing outside it: no sockets, serial ports, threads or
subprocesses (each is refused), and `time.sleep` moves a clock of its own
instead of waiting. A call that runs on for long is interrupted with
`CallTimeout`, which is no ordinary exception.
"""
import enum
import gc
import importlib
import inspect
import json
import os
import signal
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from peers.hostile_containers import PlainDevice, hostile_dict, hostile_list  # noqa: E402

sys.path.pop(0)

# Seconds a call may take before it is interrupted, then the interval of
# the reminders until it returns.
CALL_LIMIT = 5.0
REMINDER = 0.5

CONTAINERS = {"list": hostile_list, "dict": hostile_dict}


class CallTimeout(BaseException):
    pass


class Refused(OSError):
    pass


def _refuse(*args, **kwargs):
    raise Refused("not in a hostile-container run")


def isolate():
    """Refuse everything that reaches outside the process or starts a thread."""
    import socket
    import subprocess

    import getmac
    import psutil
    import serial
    import serial.tools.list_ports

    class NoSocket(socket.socket):  # a class still, for modules that subclass it
        def __init__(self, *args, **kwargs):
            _refuse()

    socket.socket = NoSocket
    for name in ("create_connection", "getaddrinfo", "gethostbyname", "gethostbyname_ex", "gethostbyaddr",
                 "getfqdn", "socketpair", "fromfd", "create_server"):
        setattr(socket, name, _refuse)
    subprocess.Popen = _refuse
    os.system = _refuse
    getmac.get_mac_address = lambda *args, **kwargs: None
    psutil.net_if_addrs = lambda: {}
    serial.Serial = _refuse
    serial.serial_for_url = _refuse
    serial.tools.list_ports.comports = lambda *args, **kwargs: []
    threading.Thread.start = _refuse

    # Waiting moves a clock of the process's own; time and monotonic follow it.
    offset = [0.0]
    real_time, real_monotonic = time.time, time.monotonic

    def sleep(seconds=0):
        offset[0] += max(0.0, float(seconds))

    time.sleep = sleep
    time.time = lambda: real_time() + offset[0]
    time.monotonic = lambda: real_monotonic() + offset[0]

    zm = importlib.import_module("tarvix.base._Zentrope")
    zm.IoddMasterDriver._userDir = os.getcwd()
    zm.IoddMasterDriver._vendorUrl = "http://127.0.0.1:9/vendors.xml"


# --- selves ----------------------------------------------------------------------


class HostileSelves:
    """Instances made without their constructor: of a subclass whose missing
    attributes read as hostile containers (a lock for names ending in
    "lock"), kept in the instance once read. A collected one does not close
    itself."""

    def __init__(self):
        self.subclasses = {}

    def make(self, cls, container):
        if isinstance(cls, enum.EnumMeta) and cls.__members__:
            return next(iter(cls.__members__.values()))
        key = (cls, container)
        sub = self.subclasses.get(key)
        if sub is None:
            make = CONTAINERS[container]

            def __getattr__(obj, name):
                if name.startswith("__"):
                    raise AttributeError(name)
                value = threading.RLock() if name.lower().endswith("lock") else make()
                obj.__dict__[name] = value
                return value

            namespace = {"__getattr__": __getattr__, "__del__": lambda obj: None, "__module__": __name__}
            try:
                sub = type(cls.__name__, (cls,), namespace)
            except TypeError:
                sub = cls
            self.subclasses[key] = sub
        try:
            return sub.__new__(sub)
        except TypeError:
            return object.__new__(sub)


class World:
    """Real objects of the classes that need no hardware, made afresh for
    each call that uses one: the simulator's base driver with its master
    (connected; a device connected at port 0, one plugged in at port 2, a
    wait registered at port 0) and devices on no master, and the utility
    module's records, tables, accessors and registry; with a registry,
    statistics store and front object of the world's own."""

    def __init__(self):
        from tarvix.standin import Velumet
        from tarvix.standin_sim import SimVelumet, temperatureSensor

        zm = importlib.import_module("tarvix.base._Zentrope")
        k = zm.Kolbrand
        zm.IoddBaseDriver.commonDrivers = k.CommonDriverManager()
        zm.IoddBaseDriver.globalStat = k.Statistics(zm.driverlist)
        k.CommonDriverManager.iodd = Velumet()
        self.base = zm.SimBaseDriver(None, None)
        master = self.base.getSimMasterDrivers("sim")
        master.connect(None, True)
        front = SimVelumet(temperatureSensor())
        device = front.createDevice(master, 0)
        device.connect()
        SimVelumet(temperatureSensor()).createDevice(master, 2)
        master.registerWaitEvent(0, 0x1800)
        loose = SimVelumet(temperatureSensor()).createDevice(baseDrv=self.base)
        for _ in range(3):
            self.base.addUnpluggedSimDevice(PlainDevice())
        stat = k.Stat()
        stat.add(1)
        stat.add(3)
        statistics = zm.IoddBaseDriver.globalStat
        self.objects = [self.base, master, device, loose, zm.IoddBaseDriver.getBaseMaster(), stat,
                        k.StatMerge([stat, {"a": stat}]), statistics, statistics.getMasterStatistics(master),
                        statistics.getDevStatistics(device), zm.IoddBaseDriver.commonDrivers, k.Logger(0),
                        k.ErrorHandler(), k.ProcessDataStreamTable(["time", "t (Float32T)"]), k.DeviceStatus(front),
                        k.IoddDev(master, "sim", 0, "sensor", "code"), k._IoddVarAccess(front),
                        k._IoddSysAccess(front), k.AccessLocks(front), k.DeviceContent({"a": 1}, 0, {"b": 2}),
                        self.timer()]

    @staticmethod
    def timer():
        """A repeat timer (never started) whose callback cancels it: its loop
        ends after one call."""
        from tarvix.base import Kolbrand

        timer = Kolbrand.RepeatTimer("timer", 0.001, lambda *args, **kwargs: timer.cancel())
        return timer

    def instance(self, cls):
        for obj in self.objects:
            if isinstance(obj, cls):
                return obj
        return None

    def discard(self):
        # Collected later, an active base driver would close itself, and a
        # master "sim" of the next world with it.
        self.base.__dict__["_active"] = False


def tables(obj):
    """The names of the instance's lists and dicts, in order."""
    return [name for name, value in vars(obj).items() if isinstance(value, (list, dict))]


# --- calls -----------------------------------------------------------------------


def resolve(module, owner, member, kind):
    """The member's class (or module) and its function."""
    obj = importlib.import_module(module)
    for part in filter(None, owner.split(".")):
        obj = getattr(obj, part)
    if kind == "module function":
        return obj, getattr(obj, member)
    raw = obj.__dict__[member]
    if kind in ("staticmethod", "classmethod"):
        return obj, raw.__func__
    if kind in ("property", "property with setter"):
        return obj, raw
    return obj, raw


def parameters(func, kind):
    if kind in ("property", "property with setter"):
        return [] if kind == "property" else ["value"]
    params = [p.name for p in inspect.signature(func).parameters.values()
              if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    return params[1:] if kind in ("function", "classmethod") else params


def calls(members):
    """Every call of every member: `[module, owner, member, kind, self, target, container]`.

    `self` is "hostile" (a HostileSelves instance), "real" (the World's
    instance, with the default arguments too), "table <name>" (the World's instance with that list or dict
    replaced by a hostile one of the same type) or "" (none); `target` is
    "all" (every parameter gets a container of its own) or the name of the
    one parameter that gets one (the others keep their defaults, None where
    they have none) or "" (none does).
    """
    world = None
    made = []
    for module, owner, member, kind in members:
        cls, func = resolve(module, owner, member, kind)
        params = parameters(func, kind)
        targets = ["all"] + (params if len(params) > 1 else [])
        has_self = kind in ("function", "property", "property with setter")
        for container in ("list", "dict"):
            for target in targets:
                made.append([module, owner, member, kind, "hostile" if has_self else "", target, container])
        if not has_self:
            continue
        world = world or World()
        real = world.instance(cls)
        if real is None:
            continue
        made.append([module, owner, member, kind, "real", "", "list"])
        for container in ("list", "dict"):
            for target in (targets if params else []):
                made.append([module, owner, member, kind, "real", target, container])
        for name in tables(real):
            container = "dict" if isinstance(getattr(real, name), dict) else "list"
            for target in ([""] + (["all"] if params else [])):
                made.append([module, owner, member, kind, "table " + name, target, container])
    if world is not None:
        world.discard()
    return made


class Caller:
    def __init__(self):
        self.hostile = HostileSelves()
        self.world = None

    def prepare(self, call):
        """The function and its arguments."""
        module, owner, member, kind, self_mode, target, container = call
        cls, func = resolve(module, owner, member, kind)
        make = CONTAINERS[container]
        args, kwargs = [], {}
        if self_mode == "hostile":
            args.append(self.hostile.make(cls, container))
        elif self_mode:
            if self.world is not None:
                self.world.discard()
            self.world = World()
            obj = self.world.instance(cls)
            if self_mode.startswith("table "):
                obj.__dict__[self_mode[len("table "):]] = make()
            args.append(obj)
        elif kind == "classmethod":
            args.append(cls)
        if kind == "property":
            return func.fget, args, kwargs
        if kind == "property with setter":
            return (func.fset, args + [make()], kwargs) if target else (func.fget, args, kwargs)
        signature = inspect.signature(func).parameters.values()
        params = [p for p in signature if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        for p in params[len(args):]:
            if target in ("all", p.name):
                value = make()
            else:
                value = None if p.default is p.empty else p.default
            if p.kind == p.POSITIONAL_ONLY:
                args.append(value)
            else:
                kwargs[p.name] = value
        return func, args, kwargs


_running = [False]


def on_alarm(signum, frame):
    if _running[0]:
        raise CallTimeout("call interrupted after %.1f s" % CALL_LIMIT)


def main(members_file, progress_file, first="0", count=None):
    members = json.loads(Path(members_file).read_text())
    isolate()
    todo = calls(members)
    first = int(first)
    todo = todo[first:] if count is None else todo[first:first + int(count)]
    caller = Caller()
    signal.signal(signal.SIGALRM, on_alarm)
    progress = os.open(progress_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    for index, call in enumerate(todo, first):
        os.write(progress, b"%d %s\n" % (index, json.dumps(call).encode()))
        try:
            func, args, kwargs = caller.prepare(call)
            signal.setitimer(signal.ITIMER_REAL, CALL_LIMIT, REMINDER)
            _running[0] = True
            try:
                func(*args, **kwargs)
            finally:
                _running[0] = False
        except CallTimeout:
            os.write(progress, b"timeout %d\n" % index)
        except BaseException:  # any Python error is an answer
            pass
        signal.setitimer(signal.ITIMER_REAL, 0)
    gc.collect()
    os.write(progress, b"END\n")
    os.close(progress)
    # The interpreter's own clean-up of what the calls left is not under test.
    os._exit(0)


if __name__ == "__main__":
    main(*sys.argv[1:])
