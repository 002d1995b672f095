"""A copy of a TMG reply taken ahead of a reply the master still owes, as
the TMG families' tests stage it. One thread, a 0.1 s time-out, one try. A
read of port 2 is answered at once; a read of port 3 gives up, its reply
held by the master. After its stall the master sends a copy of the first
read's reply, which the next read of port 2 (of another index) takes: a copy
of a reply to the same command and port, which nothing tells from that
read's own (the README's limit). The held reply and that read's own come
behind it, once the driver sends again. The copy shows nothing of the read
still owed, nor that the read which took it has had its own reply: neither
of those replies answers the read after it, whichever port it asks, nor any
later read; each gets its own value or the time-out.

`readsAroundACopy(model, read, timeOut, stall, recover, after)` reads so
through `read(port, index)`, which returns the value or raises the family's
time-out error `timeOut` (TIMED_OUT in the results), with the master's
`model` faulted: `stall()` makes the master hold what it sends until the driver
sends again, `recover()` ends that, and `after` (one of AFTER_THE_COPY)
names the read after the copy. -> (the four reads' results, the results of
the reads after the master recovered). `EXPECTED` is what they must be."""
from peers.tmg_master import ISDU_READ

TIMED_OUT = "timed out"
ANSWERED, HELD, COPIED = (2, 0x41), (3, 0x40), (2, 0x40)
# The read after the one that took the copy.
AFTER_THE_COPY = {"of the port whose read is owed": (3, 0x41), "of the port the copy is of": (2, 0x41)}
AFTER_RECOVERY = [(3, 0x41), (2, 0x40), (3, 0x40), (2, 0x41)]


def value_of(port, index):
    return b"%d-%X" % (port, index)


# The copy answers the read of port 2 (the README's limit). The read after
# it settles what is owed first: the replies held come in the settling
# exchange and are dropped, and the master, still behind, holds the settling
# request's reply, so the read fails unsent. Once the master recovers, every
# read gets its own value.
EXPECTED = ([value_of(*ANSWERED), TIMED_OUT, value_of(*ANSWERED), TIMED_OUT],
            [value_of(*asked) for asked in AFTER_RECOVERY])


def readsAroundACopy(model, read, timeOut, stall, recover, after):
    def readOrTimeOut(port, index):
        try:
            return read(port, index)
        except timeOut:
            return TIMED_OUT

    model.fault("copy", ISDU_READ)  # the first read's reply, and its copy held for later
    model.fault("late", ISDU_READ)  # the reply of the read of port 3 comes with the next request's
    results = [readOrTimeOut(*ANSWERED)]
    stall()
    results += [readOrTimeOut(*HELD), readOrTimeOut(*COPIED), readOrTimeOut(*AFTER_THE_COPY[after])]
    recover()
    return results, [readOrTimeOut(*asked) for asked in AFTER_RECOVERY]
