"""Every native member of both modules, called with lists and dicts whose
items empty them.

A loop that walks a live container while Python code runs in its body (a
method, a callback, a key's `__hash__` or `__eq__`, `__index__`, a log call)
reads freed memory when that code empties the container. Here every member
gets, in turn, containers whose items do exactly that whenever they are
hashed, compared, converted, called or have an attribute read: in every
parameter at once, and in each parameter alone with the others at their
defaults; `self` is an instance made without its constructor whose missing
attributes read as such containers too, so the driver's own tables are
hostile as well. Any Python exception is a fine answer; a process that dies
or hangs is not.

The calls run in child interpreters (tests/peers/hostile_calls.py), many per
child, with Python's debug allocator (freed memory is overwritten, so a read
of it fails at once) or, under the sanitizers, with the plain allocator so
that AddressSanitizer sees every block. A child that dies is started again
after the call that killed it, and that call is run once more alone.
"""
import importlib
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from tarvix.base import Kolbrand

TESTS = Path(__file__).resolve().parent
CHILD = TESTS / "peers" / "hostile_calls.py"

sys.path.insert(0, str(TESTS / "zentrope"))
import shapes  # noqa: E402

sys.path.pop(0)

ZENTROPE = "tarvix.base._Zentrope"
KOLBRAND = "tarvix.base.Kolbrand"
CALLABLE_KINDS = {shapes.FUNCTION, shapes.STATIC, shapes.CLASSMETHOD, shapes.PROPERTY, shapes.PROPERTY_RW}
# Each module has a native function type of its own.
NATIVE = {type(Kolbrand.equals), type(importlib.import_module(ZENTROPE).IoddMasterDriver.__dict__["__init__"])}

# Children run side by side.
WORKERS = 4
# A child that has not finished its batch by then hangs.
BATCH_LIMIT = 240.0


def native(value):
    return type(value) in NATIVE


def zentrope_members():
    """(owner, member, kind) of every callable member the class tables list."""
    return [(owner, member[0], member[1]) for owner, row in shapes.CLASSES.items()
            for member in row["members"] if member[1] in CALLABLE_KINDS]


def kolbrand_members():
    """(owner, member, kind) of every native function of the utility module:
    module functions, and the members of its classes, nested ones included."""
    members = [("", name, "module function") for name, value in vars(Kolbrand).items() if native(value)]
    pending = [(name, value) for name, value in vars(Kolbrand).items()
               if isinstance(value, type) and value.__module__ == KOLBRAND]
    while pending:
        owner, cls = pending.pop(0)
        for name, value in vars(cls).items():
            if native(value):
                members.append((owner, name, shapes.FUNCTION))
            elif isinstance(value, staticmethod) and native(value.__func__):
                members.append((owner, name, shapes.STATIC))
            elif isinstance(value, classmethod) and native(value.__func__):
                members.append((owner, name, shapes.CLASSMETHOD))
            elif isinstance(value, property) and native(value.fget):
                members.append((owner, name, shapes.PROPERTY_RW if value.fset else shapes.PROPERTY))
            elif isinstance(value, type) and value.__qualname__ == owner + "." + name:
                pending.append((owner + "." + name, value))
    return members


def all_members():
    """[module, owner, member, kind] of every native member of both modules."""
    members = []
    for module, found in ((ZENTROPE, zentrope_members()), (KOLBRAND, kolbrand_members())):
        for owner, member, kind in found:
            obj = sys.modules[module]
            for part in filter(None, owner.split(".")):
                obj = getattr(obj, part)
            raw = getattr(obj, member) if kind == "module function" else obj.__dict__[member]
            func = getattr(raw, "__func__", None) or getattr(raw, "fget", None) or raw
            if native(func):  # not the enumeration machinery's own member in place of ours
                members.append([module, owner, member, kind])
    return members


def child_env(home):
    env = dict(os.environ, HOME=str(home), PYTHONFAULTHANDLER="1")
    # Under the sanitizers every block comes from malloc, where ASan sees its
    # use after free; elsewhere the debug allocator overwrites freed memory.
    env["PYTHONMALLOC"] = "malloc" if os.environ.get("TARVIX_SANITIZE") == "1" else "debug"
    return env


class Child:
    """One run of the child over the calls of `members` from `first` (`count`
    of them, or all): which calls it started and which timed out, whether it
    finished, and what it printed to stderr."""

    def __init__(self, members_file, workdir, name, first=0, count=None):
        progress_file, errors_file = workdir / (name + ".progress"), workdir / (name + ".err")
        command = [sys.executable, str(CHILD), str(members_file), str(progress_file), str(first)]
        if count is not None:
            command.append(str(count))
        with open(errors_file, "wb") as errors:
            child = subprocess.Popen(command, cwd=workdir, env=child_env(workdir), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=errors)
            try:
                child.wait(BATCH_LIMIT)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        self.started, self.timeouts, self.finished = {}, [], False
        for line in progress_file.read_text().splitlines():
            word, _, rest = line.partition(" ")
            if word == "timeout":
                self.timeouts.append(int(rest))
            elif word == "END":
                self.finished = child.returncode == 0
            else:
                self.started[int(word)] = json.loads(rest)
        self.last = max(self.started) if self.started else None
        self.errors = "" if self.finished else errors_file.read_text(errors="replace")[-3000:]
        if not self.finished and self.last is None:
            raise RuntimeError("the child failed before its first call:\n" + self.errors)


def run_batch(members, workdir, name):
    """Every call of the members, starting a child again after a call that
    kills one: [(call, how it failed, what the child printed)]."""
    workdir.mkdir(parents=True, exist_ok=True)
    members_file = workdir / (name + ".json")
    members_file.write_text(json.dumps(members))
    failures = []
    first = 0
    for attempt in range(1, 1000):
        child = Child(members_file, workdir, "%s-%d" % (name, attempt), first)
        failures.extend((child.started[i], "hangs", "") for i in child.timeouts)
        if child.finished:
            break
        alone = not Child(members_file, workdir, "%s-%d-alone" % (name, attempt), child.last, 1).finished
        failures.append((child.started[child.last], "crashes" + (" alone" if alone else " after the calls before it"),
                         child.errors))
        first = child.last + 1
    return failures


def describe(call, how, output):
    module, owner, member, kind, self_mode, target, container = call
    where = ".".join(filter(None, (module.rsplit(".", 1)[-1], owner, member)))
    return "%s %s: self %s, a hostile %s in %s\n%s" % (where, how, self_mode or "-", container, target or "-", output)


@pytest.mark.timeout(600)
def test_no_member_crashes_on_containers_its_items_empty(tmp_path):
    members = all_members()
    assert {member[0] for member in members} == {ZENTROPE, KOLBRAND}
    batches = [members[i::WORKERS * 2] for i in range(WORKERS * 2)]
    started = time.monotonic()
    with ThreadPoolExecutor(WORKERS) as pool:
        results = pool.map(lambda item: run_batch(item[1], tmp_path, "batch%d" % item[0]), enumerate(batches))
        failures = [failure for result in results for failure in result]
    assert not failures, "%d calls failed (%.0f s):\n%s" % (
        len(failures), time.monotonic() - started, "\n".join(describe(*f) for f in failures))
