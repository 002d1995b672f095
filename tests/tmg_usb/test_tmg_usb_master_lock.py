"""A TMG USB master's lock under load and under the user's code. Threads
reading as fast as the master answers (four, eight, sixteen) leave the
event-check timer its turn: every event the driver decodes reaches the
application's callback, none late, and the takes of the driver's own steps
come before the readers asking meanwhile, whether the tick calls those
steps itself or through the application's steps around them (overrides
calling `super()`, lambdas, `functools.partial`). A step
of the application's written in C keeps no reader waiting, whether it
sleeps or waits for the reader, and a step in Python that reads the master
in a loop leaves every reader its turn. The
event tick's callbacks and failure lines read from their own master among
busy readers, and the tick and the readers go on. Code that takes the lock
directly beside four readers gets no more than its share, and beside the
event tick it waits while the tick drains: every event arrives. A request
from a log handler during a call made with `noLock` under the lock taken
directly is refused, naming it. Two masters
whose user code (stream sample decoders, log handlers) calls into the
other never wait for each other for ever: one call is refused, naming it,
and the other waits its turn; so is a decoder that would defer to another
master's tick whose lock's holder waits for the decoder's lock; a one-way
bridge works. A request from a log handler during an exchange of the same
master, or on the line that settles its owed replies, is refused, naming
it. Every wait is bounded; the master's locks are watched, so a wait that
could never end fails the test instead of hanging it."""
import functools
import threading

import pytest
import serial

from peers.app_steps import C_STEPS, LOOP_HOLDS_PER_READ, READS, cStepBesideAReader, loopOfReadsBesideReaders
from peers.busy import (STEP_KINDS, TICK_STEPS, EventTally, Readers, TickUse, deliveredAmongReaders,
                        usesAmongReaders)
from peers.direct_holds import fairShare, readersShare, tickBesideTheTaker
from peers.handoff import HOW, HandOff
from peers.races import (SAMPLE_DECODER, UNDER_LOCK, Crossing, DecoderAction, LineHook, boundDriverWaits, errorOf,
                         outcomeHere, refusedCycle, refusedUnderLock, signalledWhen, watchMasterLocks)
from peers.tmg_master import ISDU_READ, event_telegram
from tmg_usb_doubles import USUAL, fast_after, made_master, zm
from tarvix.standin import Velumet

# No event checking: its polls of a quiet line would log exchanges of their
# own.
QUIET = dict(eventCollectionSize=0)
PD_OUT = b"\xa5"


def watched(base, peer, options=QUIET):
    master = made_master(base, peer.device, options, connect=False)
    watchMasterLocks(master)
    fast_after(master, master.connect, dict(options))
    return master


# --- the event-check timer among busy readers ------------------------------------------------------

EVENTS = 60

def subclassSending(master, members):
    master.__class__ = type("Sending", (type(master),), members)
    return master.__class__


def sendingThroughPython(master):
    """`_sendTMG`, the helper through which the master's reads and its event
    steps send, overridden in Python to call the driver's own."""

    def _sendTMG(self, *args, **kwargs):
        return super(Sending, self)._sendTMG(*args, **kwargs)

    Sending = subclassSending(master, {"_sendTMG": _sendTMG})


def sendingUnderAnotherName(master):
    own = type(master)._sendTMG

    def sendLogged(self, *args, **kwargs):
        return own(self, *args, **kwargs)

    subclassSending(master, {"_sendTMG": sendLogged})


def sendingThroughADecorator(master):
    def logged(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            return function(*args, **kwargs)
        return wrapper

    subclassSending(master, {"_sendTMG": logged(type(master)._sendTMG)})


def sendingThroughAnotherMethod(master):
    def _sendTMG(self, *args, **kwargs):
        return self.send(*args, **kwargs)

    def send(self, *args, **kwargs):
        return super(Sending, self)._sendTMG(*args, **kwargs)

    Sending = subclassSending(master, {"_sendTMG": _sendTMG, "send": send})


def sendingThroughALambda(master):
    own = type(master)._sendTMG
    vars(master)["_sendTMG"] = lambda *args, **kwargs: own(master, *args, **kwargs)


# `_sendTMG` as the application may put it in the helper's place, each form
# calling the driver's own.
SEND_FORMS = {
    "a def of its name calling super()": sendingThroughPython,
    "a function of another name": sendingUnderAnotherName,
    "a decorator's wrapper": sendingThroughADecorator,
    "another method of the override's": sendingThroughAnotherMethod,
    "a lambda on the instance": sendingThroughALambda,
}

def polling(send):
    """The driver's own steps, each polling the master (no quiet time asked
    first) through `_sendTMG` as `send` puts it: the driver finds whatever
    stands under the helper's name, and the driver's own helper reached
    from there makes the event work's takes."""
    def put(master):
        master.minEventcheckTime = 0
        send(master)
    return put


# The tick's steps as the application puts them, and the threads reading
# beside them.
TICK_KINDS = dict(STEP_KINDS, **{"the driver's own, polling through " + form: polling(send)
                                 for form, send in SEND_FORMS.items()})
BUSY_TICKS = [
    ("the driver's own", 4),
    ("lambdas around the driver's own", 4),
    ("overrides calling super()", 16),
    ("lambdas around the driver's own", 8),
    ("functools.partial of the driver's own", 8),
] + [("the driver's own, polling through " + form, 16) for form in SEND_FORMS]


@pytest.mark.parametrize("steps, readers", BUSY_TICKS)
def test_readers_leave_the_event_timer_its_turn_and_every_decoded_event_is_delivered(tick_waits, base, peers, front,
                                                                                     steps, readers):
    peer = peers()
    peer.serviceTime = 0.02
    # The driver's usual time-outs: every request here is answered, and the
    # fast ones let a connect fail on a host that runs the peer late.
    master = zm.TmgUsbSerialMasterDriver(base, peer.device, {"eventCheckPeriod": 0.1}, connect=True)
    tally = EventTally(master, master, front)
    # One port: ten of its events queued at most.
    codes = [0x5000 + i for i in range(EVENTS)]
    calls = TICK_KINDS[steps](master)
    deliveredAmongReaders(lambda: master.readProcessData(0, None), peer.send, tally, 1, codes, tick_waits,
                          readers=readers)
    # The tick went through the application's steps.
    assert calls is None or all(calls[name] for name in TICK_STEPS), calls


# --- code of the application's in the tick's steps ----------------------------------------------------


@pytest.mark.parametrize("how", HOW)
def test_a_subclasss_event_check_may_wait_for_a_read_of_the_master_on_another_thread(base, peers, front, how):
    peer = peers()
    master = made_master(base, peer.device, dict(eventCheckPeriod=0.1))
    # The master's own `readEvent` and `getStatusEventAvailable` call it by
    # name at every step of the tick.
    handOff = HandOff(lambda: master.readProcessData(0, None), how, times=3)
    check = type(master)._checkUpdateEvents

    def _checkUpdateEvents(self):
        handOff.run()
        return check(self)

    master.__class__ = type("Checking", (type(master),), {"_checkUpdateEvents": _checkUpdateEvents})
    tally = EventTally(master, master, front)
    for code in (0x5001, 0x5002):
        peer.send(event_telegram(0, code))
    done = handOff.waitDone()
    settled = tally.waitSettled(2, 10)
    master.eventCheckPeriod = 0
    handOff.finish()
    assert done and settled
    assert [outcome.error for outcome in handOff.outcomes] == [None] * 3
    assert sorted(tally.delivered) == [0x5001, 0x5002]


@pytest.mark.parametrize("step", C_STEPS)
def test_a_step_of_the_applications_written_in_c_keeps_no_reader_of_the_master_waiting(base, peers, front, step):
    peer = peers()
    master = made_master(base, peer.device, dict(eventCheckPeriod=0.1))
    outcome = cStepBesideAReader(master, front, lambda: master.readProcessData(0, None),
                                 lambda i: peer.send(event_telegram(0, 0x5000 + i % 0x100)), step)
    assert outcome is not None, "the reader waited for the tick's step"
    assert outcome.error is None


# The helper the reads send through: the driver's own, or an override of it
# that calls the driver's own, which claims for the event's steps only.
SENDING = {"the driver's own": lambda master: None, "overridden, calling super()": sendingThroughPython}


# What a loop of the application's in the tick calls on its master, as a
# callable written in C that the loop's own code calls (no code of the
# test's between): one of its reads; the helper the driver's event steps
# send their poll through, called by the loop itself (the driver did not
# call it there: it claims nothing); or the driver's own step, whose first
# call claims as the step would and whose further calls take their turns
# as anyone's do.
LOOP_CALLS = {
    "a read": lambda master: functools.partial(master.readProcessData, 0, None),
    "the helper the event steps poll with": lambda master: functools.partial(master._sendTMG, "0500026700", None),
    "the driver's own readEvent": lambda master: functools.partial(type(master).readEvent, master),
}
# Where that loop stands: in a step's place, or in the place of a helper that
# the driver's own step calls; and the name of the application's function
# there, which decides nothing.
LOOP_PLACES = {
    "readEvent": ("readEvent", "readingFirst"),
    "readEvent, by a function named _sendTMG": ("readEvent", "_sendTMG"),
    "_checkUpdateEvents": ("_checkUpdateEvents", "checkingFirst"),
}


@pytest.mark.parametrize("place", list(LOOP_PLACES))
@pytest.mark.parametrize("calls", list(LOOP_CALLS))
@pytest.mark.parametrize("sending", list(SENDING))
def test_a_python_steps_loop_of_reads_of_its_master_leaves_every_reader_its_turn(base, peers, front, sending, calls,
                                                                                 place):
    peer = peers()
    peer.serviceTime = 0.002
    master = made_master(base, peer.device, dict(eventCheckPeriod=0.1))
    # Every call of an event step polls the master first: two takes of its
    # lock.
    master.minEventcheckTime = 0
    SENDING[sending](master)
    loops, readers = loopOfReadsBesideReaders(master, LOOP_CALLS[calls](master), lambda: master.readProcessData(0, None),
                                              *LOOP_PLACES[place])
    # Each reader had its reads, and the loop no more than a few holds for
    # each read of theirs.
    assert min(readers) >= READS, (loops, readers)
    assert loops <= LOOP_HOLDS_PER_READ * max(readers), (loops, readers)


# --- the event tick's user code using its own master among readers ---------------------------------

USES = 5


@pytest.mark.parametrize("readers", [2, 4])
@pytest.mark.parametrize("where", TickUse.WHERE)
def test_the_event_ticks_user_code_reading_from_its_own_master_among_readers_goes_through(base, peers, front,
                                                                                           monkeypatch, where,
                                                                                           readers):
    boundDriverWaits(zm, monkeypatch)
    peer = peers()
    peer.serviceTime = 0.005
    master = made_master(base, peer.device, dict(eventCheckPeriod=0.1))
    value = master.readProcessData(0, None)
    tick = TickUse(master, front, lambda: master.readProcessData(0, None), where)
    outcomes = usesAmongReaders(lambda: master.readProcessData(0, None),
                                lambda i: peer.send(event_telegram(0, 0x5000 + i)), tick, readers, USES)
    assert [(outcome.error, outcome.value) for outcome in outcomes] == [(None, value)] * USES


# --- code taking the lock directly beside the driver's threads ----------------------------------------

DIRECT_HOLDS = 100

# An application's readers: through the master driver, or through the
# device driver of the port.
READERS = {
    "master": lambda master, front: lambda: master.readProcessData(0, None),
    "device": lambda master, front: device(master, front).readProcessData,
}


def device(master, front):
    made = zm.TmgUsbSerial(master, 0, front)
    made.connect()
    return made


def directReads(master):
    """As the front package does: the master's lock held around calls that
    take no lock of their own."""
    def direct():
        with master._threadLock:
            master.readProcessData(0, None, noLock=True)
    return direct


@pytest.mark.parametrize("reader", list(READERS))
def test_code_taking_the_lock_directly_beside_four_readers_gets_no_more_than_its_share(base, peers, front, reader):
    peer = peers()
    peer.serviceTime = 0.002
    # The driver's usual time-outs: every request here is answered. The fast
    # ones (0.4 s) fail a reader's read whenever a loaded host runs the
    # peer's thread that much late, which says nothing of the lock's shares.
    master = made_master(base, peer.device, QUIET, after=USUAL)
    read = READERS[reader](master, front)
    readers, direct = readersShare(read, directReads(master), DIRECT_HOLDS)
    assert fairShare(readers, direct), "readers %d, direct taker %d" % (readers, direct)


def test_the_event_tick_keeps_its_turn_beside_code_taking_the_lock_directly_and_every_event_arrives(tick_waits, base,
                                                                                                     peers, front):
    peer = peers()
    peer.serviceTime = 0.002
    # The usual time-outs, as beside the readers above.
    master = made_master(base, peer.device, dict(eventCheckPeriod=0.1), after=USUAL)
    tickBesideTheTaker(directReads(master), master, peer.send, 0, EventTally(master, master, front), tick_waits)


# --- the application's own holds meeting the driver ---------------------------------------------------

# Where the application's code ran that holds a master's lock.
HOLDS_A_LOCK = "code that holds a master's lock"


def test_threads_each_holding_the_lock_the_other_reads_from_refuse_one_read_naming_the_applications_call(base, peers):
    peerA, peerB = peers(), peers(serial_number="TMG0002")
    a, b = made_master(base, peerA.device, QUIET), made_master(base, peerB.device, QUIET)
    crossing = Crossing()

    def holdAndRead(own, held, other):
        with held._threadLock:
            crossing.side(own, lambda: bytes(other.read(0, 16)))()

    threads = [threading.Thread(target=holdAndRead, args=(own,) + pair) for own, pair in enumerate(((a, b), (b, a)))]
    for thread in threads:
        thread.start()
    assert crossing.waitDone(), "a read did not return"
    for thread in threads:
        thread.join(10)
    errors = [errorOf(outcome) for outcome in crossing.outcomes]
    # The refused read is named as the application called it, not by the
    # step of the driver's that asked for the lock.
    assert sorted(errors, key=str) == sorted([None, refusedCycle(type(a).read, HOLDS_A_LOCK)], key=str)
    assert crossing.outcomes[errors.index(None)].value == b"Tarvix Devices"


@pytest.mark.parametrize("call", ["read", "readProcessData"])
def test_a_signal_handler_reading_its_master_while_the_main_thread_holds_its_lock_in_a_read_is_refused_naming_it(
        base, peers, front, call):
    peer = peers()
    master = made_master(base, peer.device, QUIET, after=USUAL)
    # The reply comes late: the main thread waits for it holding the
    # master's lock, having logged its request, and the handler runs inside
    # that wait.
    peer.serviceTime = 0.5
    sent = front._logger = LineHook(front._logger, "TMG-USB %s: send" % peer.device, lambda: None)
    calls = {"read": lambda: master.read(0, 16), "readProcessData": lambda: master.readProcessData(0, None)}
    outcomes = []
    with signalledWhen(lambda: sent.ran.wait(10), lambda: outcomes.append(outcomeHere(calls[call]))) as handled:
        value = bytes(master.read(0, 16))
    assert handled.is_set() and value == b"Tarvix Devices"
    assert [errorOf(outcome) for outcome in outcomes] == [refusedUnderLock(getattr(type(master), call))]


# --- user code of two masters calling into each other ----------------------------------------------


def test_sample_decoders_of_two_masters_writing_to_each_other_refuse_one_write_and_both_streams_go_on(base, peers):
    peerA, peerB = peers(), peers(serial_number="TMG0002")
    a, b = watched(base, peerA), watched(base, peerB)
    crossing = Crossing()

    def writeTo(other):
        return lambda: other.writeProcessData(1, PD_OUT, None)

    decoders = []
    for own, (master, other) in enumerate(((a, b), (b, a))):
        front = Velumet()
        decoders.append(DecoderAction(front, 1, crossing.side(own, writeTo(other))))
        master.streamProcessDataStart(0, sampleTimeMs=10, iodd=front)
    try:
        assert crossing.waitDone(), "a decoder's write did not return"
        # The streams go on after the crossing.
        assert all(decoder.waitDecoded(4) for decoder in decoders), "a stream decoded no further samples"
    finally:
        tables = [master.streamProcessDataStop() for master in (a, b)]

    errors = [errorOf(outcome) for outcome in crossing.outcomes]
    assert sorted(errors, key=str) == sorted([None, refusedCycle(type(a).writeProcessData, SAMPLE_DECODER)], key=str)
    # The write that waited went through once the other stream's tick had
    # let go of its master.
    assert (peerB, peerA)[errors.index(None)].model.ports[1].device.pdOut == PD_OUT
    assert all(table.count >= 4 for table in tables)
    assert a.isStreamingActive() is None and b.isStreamingActive() is None


def test_log_handlers_of_two_masters_reading_from_each_other_refuse_one_read_and_both_exchanges_end(base, peers,
                                                                                                    front):
    peerA, peerB = peers(), peers(serial_number="TMG0002")
    a, b = watched(base, peerA), watched(base, peerB)
    crossing = Crossing()
    logger = front._logger
    logger = LineHook(logger, "TMG-USB %s: send" % a.address, crossing.side(0, b.getMasterInfo))
    front._logger = LineHook(logger, "TMG-USB %s: send" % b.address, crossing.side(1, a.getMasterInfo))
    # Each master's exchange, on a thread of its own, logs its send under
    # its master's lock.
    outcomes = [None, None]

    def exchange(own, master):
        outcomes[own] = outcomeHere(lambda: master.readProcessData(0, None))

    threads = [threading.Thread(target=exchange, args=pair) for pair in enumerate((a, b))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(20)
    assert not any(thread.is_alive() for thread in threads), "an exchange did not end"

    errors = [errorOf(outcome) for outcome in crossing.outcomes]
    assert sorted(errors, key=str) == sorted([None, refusedCycle(type(a).getMasterInfo, UNDER_LOCK)], key=str)
    assert crossing.outcomes[errors.index(None)].value["Firmware Version"] == "3.0.1"
    assert [outcome.error for outcome in outcomes] == [None, None]


def test_a_decoder_deferring_to_another_masters_tick_whose_lock_holder_waits_for_it_is_refused_as_a_cycle(base,
                                                                                                         peers,
                                                                                                         front):
    peerA, peerB = peers(), peers(serial_number="TMG0002")
    # A checks its events: its tick goes before threads that ask for its lock.
    a, b = watched(base, peerA, dict(eventCheckPeriod=0.1)), watched(base, peerB)
    crossing = Crossing()
    reader = threading.Thread(target=lambda: a.readProcessData(0, None), name="reader")

    def deferToTheTick():
        # The tick waits at A's lock, which the reader holds while its log
        # handler waits for B's lock, which the decoder's stream holds: the
        # decoder would defer to the tick for ever.
        if not (a._threadLock.awaitWaiter(a._eventTimer) and b._threadLock.awaitWaiter(reader)):
            return "not staged"
        return a.getMasterInfo()

    front._logger = LineHook(front._logger, "TMG-USB %s: send" % a.address, crossing.side(0, b.getMasterInfo),
                             thread="reader")
    decoding = Velumet()
    DecoderAction(decoding, 1, crossing.side(1, deferToTheTick))
    b.streamProcessDataStart(0, sampleTimeMs=10, iodd=decoding)
    try:
        reader.start()
        assert crossing.waitDone(), "a call did not return"
    finally:
        reader.join(10)
        table = b.streamProcessDataStop()
    assert not reader.is_alive()
    handler, decoder = crossing.outcomes
    assert errorOf(decoder) == refusedCycle(type(a).getMasterInfo, SAMPLE_DECODER)
    # The handler's request went through once the decoder's stream had let
    # go of B.
    assert handler.error is None and handler.value["Firmware Version"] == "3.0.1"
    assert table.count >= 1


def test_a_decoder_writing_to_another_busy_master_waits_its_turn(base, peers):
    peerA, peerB = peers(), peers(serial_number="TMG0002")
    peerB.serviceTime = 0.02
    a, b = watched(base, peerA), watched(base, peerB)
    front = Velumet()
    writes = []

    def write():
        b.writeProcessData(1, bytes([len(writes) + 1]), None)
        writes.append(len(writes) + 1)

    decoder = DecoderAction(front, 1, lambda: [write() for _ in range(3)])
    with Readers(lambda: b.readProcessData(0, None)) as readers:
        a.streamProcessDataStart(0, sampleTimeMs=10, iodd=front)
        try:
            assert decoder.ran.wait(10), "the stream decoded no sample"
            assert decoder.waitDecoded(3), "the stream decoded no further samples"
        finally:
            table = a.streamProcessDataStop()
    assert decoder.outcome.error is None and writes == [1, 2, 3]
    assert peerB.model.ports[1].device.pdOut == b"\x03"
    assert readers.errors == [], readers.errors
    assert table.count >= 3


# --- a request from a log handler during an exchange of its own master -------------------------------

REQUESTS = {
    "read": lambda master: master.read(0, 0x40),
    "readProcessData": lambda master: master.readProcessData(0, None),
    "getPortModes": lambda master: master.getPortModes(),
    "getMasterInfo": lambda master: master.getMasterInfo(),
}


def test_a_request_from_a_log_handler_on_the_line_that_settles_owed_replies_is_refused_naming_it(base, peers, front):
    peer = peers()
    master = watched(base, peer)
    # A lost reply: the read is owed it, and the next read of its kind
    # settles what is owed first, with a request of another kind.
    peer.model.fault("silence", ISDU_READ)
    with pytest.raises(serial.SerialTimeoutException):
        master.read(0, 0x40)
    hook = front._logger = LineHook(front._logger, "TMG-USB %s: owed replies settled first by" % master.address,
                                    lambda: master.read(0, 0x40))
    assert bytes(master.read(0, 0x40)) == b"\x01\x02\x03"
    assert hook.ran.is_set()
    assert errorOf(hook.outcome) == refusedUnderLock(type(master).read)


@pytest.mark.parametrize("request_", list(REQUESTS))
def test_a_request_from_a_log_handler_during_an_exchange_is_refused_naming_it(base, peers, front, request_):
    peer = peers()
    master = watched(base, peer)
    hook = front._logger = LineHook(front._logger, "TMG-USB %s: send" % master.address,
                                    lambda: REQUESTS[request_](master))
    assert bytes(master.read(0, 0x40)) == b"\x01\x02\x03"
    assert hook.ran.is_set()
    assert errorOf(hook.outcome) == refusedUnderLock(getattr(type(master), request_))
    # The refusal left the master as it was: the request works from here.
    REQUESTS[request_](master)


@pytest.mark.parametrize("request_", list(REQUESTS))
def test_a_request_from_a_log_handler_during_a_nolock_exchange_under_the_lock_taken_directly_is_refused_naming_it(
        base, peers, front, monkeypatch, request_):
    # Before the master is made: a wait for the lock its own thread holds
    # gives up instead of hanging the test.
    boundDriverWaits(zm, monkeypatch)
    peer = peers()
    master = made_master(base, peer.device, QUIET)
    hook = front._logger = LineHook(front._logger, "TMG-USB %s: send" % master.address,
                                    lambda: REQUESTS[request_](master))
    with master._threadLock:
        assert bytes(master.read(0, 0x40, noLock=True)) == b"\x01\x02\x03"
    assert hook.ran.is_set()
    assert errorOf(hook.outcome) == refusedUnderLock(getattr(type(master), request_))
    REQUESTS[request_](master)
