"""Code that takes a master's lock itself, in a loop, beside the driver's own
threads, as the front package does: `with master._threadLock:` (on TMG-IP
the socket lock, `_commThreadLock`) around calls made with `noLock=True`.

`tickBesideTheTaker(direct, master, send, port, tally, waits)` runs the
whole case: `direct()` in a loop on a thread of its own while events of
`port` are filed through `send` in bursts of three, each once the burst
before has reached the callback (`tally`, a `peers.busy.EventTally`): no
port's queue ever holds more than the burst, so every event must arrive
however late the host runs a thread; and while a take of the tick's own
waits for the lock (`waits`, a `peers.busy.TickWaits`), the looping thread
ends the hold it is in and then waits.

`readersShare(read, direct, holds)`: four threads call `read()` in a loop
beside one that calls `direct()` until it has made `holds` calls, counted
from the moment every reader reads. ->
(the readers' calls, the direct taker's); `fairShare(readers, taker)`
whether the readers had their share of them."""
from peers.busy import Readers
from peers.tmg_master import event_telegram

BOUND = 10
BURST = 3
# The readers' least share of the calls beside one direct taker. A fifth
# each is fair; seven tenths leaves the taker half a share more. A taker
# that lets the lock go while the readers ask for it has it again only
# after each of them: four of every five holds are theirs while they keep
# asking, on any machine, however late it runs a thread.
LEAST_SHARE = 0.7


def tickBesideTheTaker(direct, master, send, port, tally, waits, bursts=10):
    codes = []
    with Readers(direct, 1, "direct") as taker:
        waits.taker = taker
        for burst in range(bursts):
            sent = [0x5000 + BURST * burst + i for i in range(BURST)]
            for code in sent:
                send(event_telegram(port, code))
            codes += sent
            assert tally.waitSettled(len(codes), BOUND), "%d of %d events delivered" % (len(tally.delivered),
                                                                                      len(codes))
        assert taker.waitReads(taker.reads + 1, BOUND), "the direct taker stopped"
    assert sorted(tally.delivered) == sorted(tally.decoded) == codes
    # The tick's reads and checks never wait behind the looping thread's
    # holds: one at most, the one under way as the tick began.
    assert waits.during and max(waits.during) <= 1, waits.during
    assert taker.errors == [], taker.errors


def fairShare(readers, taker):
    return readers >= LEAST_SHARE * (readers + taker)


def readersShare(read, direct, holds):
    with Readers(read) as readers, Readers(direct, 1, "direct") as taker:
        # Counted once every reader reads: a thread the host is slow to
        # start asks for nothing until it runs.
        going = readers.waitAllRead(BOUND)
        before = readers.reads, taker.reads
        served = taker.waitReads(before[1] + holds, 3 * BOUND)
        counts = readers.reads - before[0], taker.reads - before[1]
    assert going, "a reader did not get to read"
    assert served, "the direct taker starved"
    assert readers.errors == [], readers.errors
    assert taker.errors == [], taker.errors
    return counts
