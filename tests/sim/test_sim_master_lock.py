"""A simulated master's lock under the user's code. The event tick's
callbacks and failure lines read from their own master among busy threads,
and the tick and the other threads go on. Code of the user's that the driver
runs (event callbacks, log handlers on lines logged under the master's lock
and outside it, a stream's sample decoder, a device's write check) calling
its own master or another, with other threads busy on both: each call goes
through, or is refused naming it, within a bound, and the rest goes on.

Every lock the driver module makes gives up a wait that would never end
(`boundDriverWaits`): a hang fails the test instead of hanging the suite."""
import pytest

from peers.busy import Readers, TickUse, usesAmongReaders
from peers.races import (SAMPLE_DECODER, UNDER_LOCK, DecoderAction, LineHook, boundDriverWaits, errorOf, outcomeHere,
                         refusedUnderLock)

USES = 40


def fileEvent(zm, port=1):
    z = zm.Zentrope
    return lambda master: master.triggerEvent(port, 0x4000, z.EventType.WARNING, z.EventMode.SINGLE_SHOT,
                                              z.EventSource.DEVICE)


@pytest.fixture
def file_front(zm, front, tmp_path):
    """The registered front object, its logger writing every line to a file,
    as an application's log does."""
    path = tmp_path / "driver.log"

    class Logger(zm.Kolbrand.Logger):
        def log(self, lvl, head, msg, *args):
            with open(path, "a") as log:
                log.write("%s %s\n" % (head, msg % args if args else msg))

    front._logger = Logger(9)
    return front


@pytest.mark.parametrize("readers", [2, 4])
@pytest.mark.parametrize("where", TickUse.WHERE)
def test_the_event_ticks_user_code_reading_from_its_own_master_among_readers_goes_through(zm, sim, file_front,
                                                                                           monkeypatch, where,
                                                                                           readers):
    front = file_front
    boundDriverWaits(zm, monkeypatch)
    master = sim({"eventCheckPeriod": 0.1}).getSimMasterDrivers("sim")
    master.connect()
    tick = TickUse(master, front, lambda: master.getEventCollectionSize(1), where)
    event = fileEvent(zm)
    outcomes = usesAmongReaders(lambda: master.getEventCollection(1), lambda i: event(master), tick, readers, USES)
    assert [(outcome.error, outcome.value) for outcome in outcomes] == [(None, 10)] * USES


# --- the user's code of every kind calling its own master or another ------------------------------


def byTheCallback(zm, a, sensor, front, use):
    tick = TickUse(a, front, use, "callback")
    fileEvent(zm)(a)
    assert tick.waitUsed(1), "the callback did not return"
    return tick.outcomes[0]


def byAHandlerOfALineUnderTheLock(zm, a, sensor, front, use):
    # Setting the period stops the timer under the master's lock, and logs it.
    hook = front._logger = LineHook(front._logger, "Stopped event checking timer: %s" % a.address, use)
    a.eventCheckPeriod = 0.2
    assert hook.ran.is_set(), "no line under the lock"
    return hook.outcome


def byAHandlerOfALineOutsideTheLock(zm, a, sensor, front, use):
    # The tick's line about a failed callback, logged once the lock is free.
    tick = TickUse(a, front, use, "failure line")
    fileEvent(zm)(a)
    assert tick.waitUsed(1), "the handler did not return"
    return tick.outcomes[0]


def byTheSampleDecoder(zm, a, sensor, front, use):
    decoder = DecoderAction(sensor.iodd, 2, use)
    a.streamProcessDataStart(1, None, 10, True, iodd=sensor.iodd)
    try:
        assert decoder.ran.wait(10), "the stream decoded no second sample"
        assert decoder.waitDecoded(4), "the stream decoded no further samples"
    finally:
        a.streamProcessDataStop()
    return decoder.outcome


def byTheWriteCheck(zm, a, sensor, front, use):
    outcomes = []

    def check(pending):
        outcomes.append(outcomeHere(use))
        return True

    sensor.setBlockParamWriteCheckDataCallback(check)
    # A block download: its end runs the device's write check.
    sensor.write(2, 0, b"\x03")
    sensor.write(0x42, 0, b"\x00\x3c")
    sensor.write(2, 0, b"\x04")
    assert sensor.data[0x42] == b"\x00\x3c"
    return outcomes[0]


# kind: (staging, where a refused call of its own master ran, or None: it goes through)
KINDS = {
    "event callback": (byTheCallback, None),
    "log handler, line under the lock": (byAHandlerOfALineUnderTheLock, UNDER_LOCK),
    "log handler, line outside the lock": (byAHandlerOfALineOutsideTheLock, None),
    "sample decoder": (byTheSampleDecoder, SAMPLE_DECODER),
    "write check": (byTheWriteCheck, None),
}


@pytest.mark.parametrize("readers", [0, 2, 4])
@pytest.mark.parametrize("whose", ["own", "other"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_the_users_code_calling_a_master_goes_through_or_is_refused_naming_the_call(zm, sim, file_front, make_front,
                                                                                   monkeypatch, kind, whose,
                                                                                   readers):
    front = file_front
    boundDriverWaits(zm, monkeypatch)
    drv = sim({"eventCheckPeriod": 0.1})
    a = drv.getSimMasterDrivers("sim")
    b = drv.createSimMasterDriver("b", 4, "TMG", {"eventCheckPeriod": 0.1})
    for master in (a, b):
        master.connect()
    sensor = make_front().createDevice(a, 1)
    sensor.connect()
    target = a if whose == "own" else b
    stage, refusedWhere = KINDS[kind]
    with Readers(lambda: [master.getEventCollection(1) for master in (a, b)], readers) as reading:
        outcome = stage(zm, a, sensor, front, lambda: target.getEventCollectionSize(1))
        assert reading.waitReads(reading.reads + readers), "the readers stopped reading"
    assert reading.errors == [], reading.errors
    if whose == "own" and refusedWhere is not None:
        assert errorOf(outcome) == refusedUnderLock(type(a).getEventCollectionSize, refusedWhere)
    else:
        assert (outcome.error, outcome.value) == (None, 10)
    # Both masters are as usable as before.
    assert a.getEventCollectionSize(1) == b.getEventCollectionSize(1) == 10
