"""Growth per cycle of the interpreter's references and memory blocks, for
tests that repeat a user's path under a debug interpreter.

A cycle is a whole path (build the base driver ... close it). It is run a
dozen times to warm up, which fills what fills once (the vendor table, type
attribute caches, interned names, statistics entries and their histories of
the last ten values), then eight more times, each measured after the threads
it started have ended and a full collection has run. A leak is what CPython's
own leak hunt (`regrtest -R`) calls one: growth in every measured cycle.
Growth in some cycles only comes from free lists, thread bookkeeping and what
a peer's thread holds for a moment, and it goes again.
"""
import array
import gc
import sys
import threading

import pytest

debug_interpreter = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                       reason="needs a debug interpreter (sys.gettotalrefcount)")


class QuietFront:
    """A front object whose logger prints nothing (captured output would grow
    with the cycles) and that names the identification indexes 16 to 24."""

    def __init__(self, K, prefix):
        self._logger = K.Logger(0, prefix)

    def _getIndexVar(self, index):
        return {"name": "Index%d" % index} if 16 <= index <= 24 else None


def join_new_threads(before, timeout=10.0):
    """Wait for every thread not in `before` to end (a timer's thread ends
    shortly after its cancel); fail when one is still running."""
    for thread in threading.enumerate():
        if thread not in before and thread is not threading.current_thread():
            thread.join(timeout)
            if thread.is_alive():
                raise AssertionError("thread %r outlived its cycle" % thread.name)


# tibs 2.0.2, the bit-array backend of bitstring 5 that the front objects use,
# keeps one reference to its type for every object it frees (no memory: the
# type's count only). Those counts are left out of the total, so that what is
# measured is ours.
FOREIGN_TYPES = (("tibs", "Tibs"), ("tibs", "Mutibs"))


def foreign_type_refs():
    total = 0
    for module, name in FOREIGN_TYPES:
        cls = getattr(sys.modules.get(module), name, None)
        if cls is not None:
            total += sys.getrefcount(cls)
    return total


def mark(marks, i):
    """Store (total reference count less the foreign types' counts, allocated
    memory blocks) in slots 2i and 2i + 1 of the preallocated `marks`, with
    cyclic garbage collected and the type attribute cache (which holds names)
    emptied. Nothing made here outlives the call, so the marks taken so far
    are not part of the next one."""
    sys._clear_type_cache()
    gc.collect()
    marks[2 * i] = sys.gettotalrefcount() - foreign_type_refs()
    marks[2 * i + 1] = sys.getallocatedblocks()


def deltas(cycle, warmup=12, measured=8):
    """Run `cycle()` warmup + measured times; the (references, blocks) each
    measured cycle added."""
    marks = array.array("q", bytes(8 * 2 * (measured + 1)))
    before = set(threading.enumerate())
    for _ in range(warmup):
        cycle()
        join_new_threads(before)
    indexes = iter(range(1, measured + 1))  # made before the first mark
    mark(marks, 0)
    for i in indexes:
        cycle()
        join_new_threads(before)
        mark(marks, i)
    return [(marks[2 * i] - marks[2 * i - 2], marks[2 * i + 1] - marks[2 * i - 1]) for i in range(1, measured + 1)]


def _grows_every_cycle(grown):
    return all(r >= 1 for r, _ in grown) or all(b >= 1 for _, b in grown)


def assert_no_growth(cycle, warmup=12, measured=8):
    """Fail when the references or the memory blocks grow in every measured
    cycle of `cycle()`, in two rounds one after the other. A leak grows in
    both; a loaded host can stretch what fills once over the first round's
    cycles (one block each, seen once in CI), and that is full by
    the end of the second round's warm-up."""
    grown = deltas(cycle, warmup, measured)
    if _grows_every_cycle(grown):
        first = grown
        grown = deltas(cycle, warmup, measured)
        if _grows_every_cycle(grown):
            refs = [r for r, _ in grown]
            blocks = [b for _, b in grown]
            assert not all(r >= 1 for r in refs), "references grow every cycle: %s, before %s" % (refs, first)
            assert not all(b >= 1 for b in blocks), "memory blocks grow every cycle: %s, before %s" % (blocks, first)
    return grown
