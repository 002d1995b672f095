"""Steps of the application's in a master's event tick that keep the tick's
thread busy beside other threads using the master (or another master on the
same link): a step written in C, and a step written in Python that reads its
master in a loop.

`C_STEPS` names the steps written in C that a case puts in `isSpeedSlow`'s
place on the tick's master: `time.sleep` of a tenth of a second (through
`functools.partial`), and the `get` of a queue that the reader fills once it
has read.

`cStepBesideAReader(tickMaster, read, send, step)` runs that case: the
master's events come through `send(i)` (event number i, one every
EVERY seconds, from a thread of its own) for as long as the case lasts, so
the tick never runs out of events; once the tick has handled the first (its
callback tells), a thread calls `read()` once (and then fills the queue).
-> the read's Outcome, or None when it did not end within the bound.

`loopOfReadsBesideReaders(tickMaster, loopRead, read, where, name)`: four
threads call `read()` as fast as the master answers, while the tick's step
or helper `where` (`readEvent` unless named), replaced on the instance by
Python code (a function whose code is named `name`), calls `loopRead()` in
a loop until every reader has read READS times since the loop began (or the
bound has passed), and then calls the one it replaced. -> (the loop's
reads, each reader's reads during the loop).

Every wait is on an event or a condition with a bound; the pacing of the
events is the only clock here, and it only keeps the tick busy."""
import functools
import queue
import threading
import time

from peers.busy import Paced, Readers
from peers.races import outcomeHere

BOUND = 10
EVERY = 0.05
SLEEP = 0.1
READS = 5
# The most holds of the loop per read of the busiest reader beside it: a
# take of the application's, whatever it runs in, has no more than a few
# holds for each of another thread's.
LOOP_HOLDS_PER_READ = 20

C_STEPS = ["sleeps in C", "waits on a queue the reader fills"]


def _ticking(tickMaster, front):
    """Set once the tick has handed its first event to the callback."""
    handled = threading.Event()
    tickMaster.setEventCallback(None, lambda *event: handled.set(), front)
    return handled


def cStepBesideAReader(tickMaster, front, read, send, step):
    gate = queue.SimpleQueue()
    vars(tickMaster)["isSpeedSlow"] = gate.get if step == C_STEPS[1] else functools.partial(time.sleep, SLEEP)
    handled = _ticking(tickMaster, front)
    outcomes, done = [], threading.Event()

    def notSlow():
        # At every later check.
        for _ in range(1000):
            gate.put(False)

    def reader():
        outcomes.append(outcomeHere(read))
        done.set()
        notSlow()

    with Paced(send, range(int(3 * BOUND / EVERY)), EVERY):
        assert handled.wait(BOUND), "the tick handled no event"
        thread = threading.Thread(target=reader, name="reader")
        thread.start()
        ended = done.wait(BOUND)
        # A tick that still waits for the reader goes on.
        notSlow()
    tickMaster.eventCheckPeriod = 0
    thread.join(BOUND)
    return outcomes[0] if ended else None


def loopOfReadsBesideReaders(tickMaster, loopRead, read, where="readEvent", name="standIn"):
    real = getattr(tickMaster, where)
    counts, finished = {}, threading.Event()

    def standIn(*args):
        if threading.current_thread().name.startswith("EventTimer") and not counts:
            counts["loop"] = 0
            before = dict(readers.each)
            during = lambda: [readers.each[name] - before.get(name, 0) for name in readers.names]  # noqa: E731
            # A guard against a loop that would never end, not a measure.
            end = time.monotonic() + BOUND
            while min(during()) < READS and time.monotonic() < end:
                loopRead()
                counts["loop"] += 1
            counts["readers"] = during()
            finished.set()
        return real(*args)

    # The application's function, under a name of its choosing.
    standIn.__code__ = standIn.__code__.replace(co_name=name)
    standIn.__name__ = standIn.__qualname__ = name
    with Readers(read) as readers:
        assert readers.waitAllRead(BOUND), "a reader did not get to read"
        # Put in once every reader reads: a tick that ran it earlier would
        # find no readers to count.
        vars(tickMaster)[where] = standIn
        ended = finished.wait(2 * BOUND)
        tickMaster.eventCheckPeriod = 0
    del vars(tickMaster)[where]
    assert ended, "the tick's loop did not end"
    return counts["loop"], counts["readers"]
