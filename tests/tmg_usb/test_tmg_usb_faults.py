"""The fault matrix over a pseudo-terminal: a silent master, garbage, a
truncated telegram, a late reply, glued, split and bursting answers, the
master unplugged mid-exchange and found again under a new device name. Each
ends in a clear exception or the right answer, never a hang or wrong data."""
import errno

import pytest
import serial

from tarvix.base import Kolbrand

from tmg_usb_doubles import FAST, usb_model, zm
from peers.pty_front import AnswerFirst
from peers.races import failureOfRequestClosedUnder
from peers.tmg_master import ISDU_READ, ISDU_WRITE, PD_READ, telegram


@pytest.fixture
def connected(base, peers):
    """(master driver, peer): a master connected over its pty."""
    peer = peers()
    drv = zm.TmgUsbSerialMasterDriver(base, peer.device, dict(FAST), connect=True)
    return drv, peer


def read(drv, index=0x40):
    return bytes(drv.read(0, index, 0, None, None))


def test_a_silent_master_times_out_and_the_next_request_is_answered(connected):
    drv, peer = connected
    peer.model.fault("silence", ISDU_READ)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        read(drv)
    assert not drv._threadLock.locked()
    assert read(drv) == b"\x01\x02\x03"


def test_garbage_is_refused_by_the_reply_check(connected):
    drv, peer = connected
    peer.model.fault("garbage", ISDU_READ)
    with pytest.raises(Kolbrand.DriverException, match="Invalid data format"):
        read(drv)
    assert read(drv) == b"\x01\x02\x03"


def test_a_truncated_telegram_is_reported_and_dropped(connected):
    drv, peer = connected
    peer.model.fault("truncate", ISDU_READ, keep=6)
    with pytest.raises(Kolbrand.DriverException, match=r"not enough data received \(6/9\)"):
        read(drv)
    assert read(drv) == b"\x01\x02\x03"


def test_a_late_reply_never_answers_the_next_request(connected):
    drv, peer = connected
    peer.late = True  # held until the request has given up
    with pytest.raises(serial.SerialTimeoutException):
        read(drv, 0x40)
    peer.release()
    assert peer.lateSent.wait(5)
    peer.model.ports[0].device.isdu[(0x41, 0)] = b"\x77"
    assert read(drv, 0x41) == b"\x77"


# --- replies that come late ----------------------------------------------------------------------
#
# A master that answers each request only once the driver has written the
# next (the peer's `behind`): each result is the value asked for or the
# time-out, never another request's value.

TIMED_OUT = "timed out"


def value_of(port, index):
    return b"%d-%X" % (port, index)


@pytest.fixture
def valued(connected):
    """The connected master, with a value of its own at indexes 0x40 and 0x41
    of ports 0 and 1, and no event polls between the requests."""
    drv, peer = connected
    for port in (0, 1):
        for index in (0x40, 0x41):
            peer.model.ports[port].device.isdu[(index, 0)] = value_of(port, index)
    drv.disableEventChecking()
    return drv, peer


def read_or_time_out(drv, port, index):
    try:
        return bytes(drv.read(port, index, 0, None, None))
    except serial.SerialTimeoutException:
        return TIMED_OUT


def test_a_master_that_answers_every_request_late_never_answers_another(valued):
    drv, peer = valued
    peer.behind = True
    reads = [(0, 0x40), (0, 0x41), (1, 0x40), (1, 0x41), (0, 0x40)]
    # Every answer comes only once the driver has written again: each
    # request has given up by then, and its answer is dropped as late.
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [TIMED_OUT] * len(reads)
    # The master answers in time again; its last late answer arrives before
    # the next request and is dropped.
    peer.behind = False
    peer.release()
    assert read_or_time_out(drv, 1, 0x40) == value_of(1, 0x40)
    assert not drv._threadLock.locked()


def test_a_lost_late_answer_costs_time_outs_never_a_value(valued):
    drv, peer = valued
    peer.behind = True
    results = [read_or_time_out(drv, 0, 0x40), read_or_time_out(drv, 0, 0x41)]
    peer.dropHeld()  # the answer held when the master catches up never comes
    peer.behind = False
    reads = [(0, 0x40), (1, 0x41), (0, 0x41)]
    results += [read_or_time_out(drv, port, index) for port, index in reads]
    # The master is heard again at the first request after it caught up.
    assert results == [TIMED_OUT, TIMED_OUT] + [value_of(port, index) for port, index in reads]


# --- replies that are lost --------------------------------------------------------------------------
#
# A master that misses one request (noise on the line, a busy moment)
# answers the very next one: the requests after it get their own values at
# once, whatever their mix of indexes and ports, and never another
# request's. A reply carries no index, so the reply of a read of another
# index of the same port could pass for the lost one; the driver settles
# what is owed first, with one request of another kind.

AFTER_A_LOSS = [
    [(0, 0x41), (0, 0x40), (0, 0x41), (0, 0x40)],  # two indexes of one port in turn
    [(0, 0x41), (1, 0x40), (0, 0x40), (1, 0x41)],  # and of two ports
]


@pytest.mark.parametrize("reads", AFTER_A_LOSS, ids=["one port", "two ports"])
def test_a_lost_reply_costs_its_own_request_only(valued, reads):
    drv, peer = valued
    peer.model.fault("silence", ISDU_READ)
    assert read_or_time_out(drv, 0, 0x40) == TIMED_OUT
    sent = len(peer.model.requests)
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [value_of(*read) for read in reads]
    # Each read sent once, and one settling request at most.
    after = peer.model.requests[sent:]
    assert [request[3] for request in after].count(ISDU_READ) == len(reads)
    assert len(after) <= len(reads) + 1


def test_a_master_back_from_silence_answers_at_once(valued):
    drv, peer = valued
    peer.model.fault("silence", count=1000)
    for index in (0x40, 0x41, 0x40, 0x41):
        assert read_or_time_out(drv, 0, index) == TIMED_OUT
    peer.model.faults.clear()
    reads = [(0, 0x40), (0, 0x41), (1, 0x40), (0, 0x40), (0, 0x41)]
    assert [read_or_time_out(drv, port, index) for port, index in reads] == [value_of(*read) for read in reads]


def write(drv, port, index, data=b"\x09"):
    return drv.write(port, index, 0, data, None)


def read_pd(drv, port):
    return bytes(drv.readProcessData(port, None))


# (the request whose reply comes again, its fault's command; the request
# during which the copy arrives, and what it must return)
COPIES = [
    ("a write's confirmation during a read", (write, 0, 0x40), ISDU_WRITE, (read_or_time_out, 0, 0x41),
     value_of(0, 0x41)),
    ("a read's reply during a write", (read_or_time_out, 0, 0x40), ISDU_READ, (write, 0, 0x41), 0),
    ("a process data reply during a read", (read_pd, 0), PD_READ, (read_or_time_out, 0, 0x41), value_of(0, 0x41)),
    ("another port's reply during a read", (read_or_time_out, 1, 0x40), ISDU_READ, (read_or_time_out, 0, 0x41),
     value_of(0, 0x41)),
]


@pytest.mark.parametrize("first, command, second, expected", [row[1:] for row in COPIES],
                         ids=[row[0] for row in COPIES])
def test_a_copy_of_the_last_reply_answers_no_other_request(valued, first, command, second, expected):
    drv, peer = valued
    peer.model.fault("copy", command)
    first[0](drv, *first[1:])
    assert second[0](drv, *second[1:]) == expected
    # The next request is answered as usual: the copy left nothing behind.
    assert read_or_time_out(drv, 1, 0x41) == value_of(1, 0x41)


@pytest.mark.parametrize("confCode", ["09", "0908", 9])
def test_the_code_the_caller_names_decides_which_reply_answers(connected, confCode):
    drv, peer = connected
    peer.model.fault("garbage", 0x0E, data=telegram(0x09, 2, b"\x00\x01"))
    assert drv._processTMG(bytes.fromhex("0500020E02"), None, confCode=confCode) == (b"\x02\x00\x01", 0x09, None)


def test_a_reply_glued_to_a_master_info_reply_is_not_trusted(connected):
    drv, peer = connected
    # Glued: the reply and the master info reply in one write, both on the
    # line before the driver looks at it.
    drv.handle = AnswerFirst(drv.handle, peer)
    peer.glue = telegram(0x67, 0, peer.model.masterIdentification())
    with pytest.raises(Kolbrand.DriverException, match="Receive failed: next = "):
        read(drv)
    assert read(drv) == b"\x01\x02\x03"


@pytest.mark.parametrize("knob, value", [("split", 3), ("burst", True)])
def test_split_and_bursting_answers_are_cut_right(connected, knob, value):
    drv, peer = connected
    peer.model.injectEvent(1, 0x1800)
    setattr(peer, knob, value)
    assert read(drv) == b"\x01\x02\x03"
    assert list(drv.eventOrder) == [1]


def test_unplugged_mid_exchange_fails_and_reconnects_under_a_new_name(base, peers, listed):
    model = usb_model()
    first = peers(model)
    drv = zm.TmgUsbSerialMasterDriver(base, first.device, dict(FAST), connect=True)
    first.close()  # unplugged
    with pytest.raises(OSError):  # the serial package's errors are OSErrors too
        read(drv)
    listed.clear()
    second = peers(model)
    drv.reconnect(FAST)
    assert drv.handle.port == second.device
    assert drv.address == first.device
    assert read(drv) == b"\x01\x02\x03"


def test_a_master_not_listed_any_more_is_not_found_on_reconnect(connected, listed):
    drv, peer = connected
    listed.clear()
    with pytest.raises(Kolbrand.DriverException, match="Master not found: "):
        drv.reconnect()
    assert read(drv) == b"\x01\x02\x03"


def test_a_silent_master_fails_its_check_connect_with_its_own_error(base, peers, registry):
    peer = peers()
    peer.model.fault("silence", count=100)
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        zm.TmgUsbSerialMasterDriver(base, peer.device, dict(FAST))
    assert not registry.checkMasterDriver(peer.device)


def test_with_the_port_closed_no_poll_goes_out_and_data_storage_refuses(connected):
    drv, peer = connected
    drv.disconnect()
    drv._lastEventCheckTime -= 5
    before = len(peer.model.requests)
    assert drv.readEvent() == (None, None)
    assert drv.getStatusEventAvailable() == [False] * 4
    assert len(peer.model.requests) == before
    with pytest.raises(Kolbrand.MasterNotConnectedException):
        drv.getDataStorage(0)
    with pytest.raises(Kolbrand.MasterNotConnectedException):
        drv.setDataStorage(0, 1, 2, 3, [], {}, None)
    assert drv.getMasterInfo() is None


# --- a line that fails, a driver that is closed ------------------------------------------------

def test_unplugged_master_sets_the_connection_error_and_fails_with_the_serial_error(connected):
    drv, peer = connected
    assert read(drv) == b"\x01\x02\x03" and drv.hasConnectionError() is False
    peer.close()  # unplugged: the line check before the next write fails with EIO
    with pytest.raises(serial.SerialException) as raised:
        read(drv)
    # The OS's own error of the line check, as the serial package's exception.
    assert type(raised.value) is serial.SerialException
    assert type(raised.value.__cause__) is OSError and raised.value.__cause__.errno == errno.EIO
    assert drv.hasConnectionError() is True
    assert not drv._threadLock.locked()


class FailingLine:
    """A line whose `in_waiting` fails as a vanished tty's does."""

    def __init__(self, handle, error):
        self.handle, self.error = handle, error

    def __getattr__(self, name):
        return getattr(self.handle, name)

    @property
    def in_waiting(self):
        raise self.error


@pytest.mark.parametrize("where", ["check", "write"])
@pytest.mark.parametrize("error", [OSError(5, "Input/output error"), serial.SerialException("write failed")])
def test_a_failure_of_the_line_sets_the_connection_error(fake_line, where, error):
    master, handle = fake_line()
    if where == "write":
        handle.writeError = error
    else:
        master.handle = FailingLine(handle, error)
    with pytest.raises(serial.SerialException) as raised:
        master._sendTMGdata("0500020A01")
    assert raised.value is error or raised.value.__cause__ is error
    assert master.hasConnectionError() is True
    if where == "write":
        handle.writeError = None
        master._sendTMGdata("0500020A01")
        assert master.hasConnectionError() is False


@pytest.mark.parametrize("close", ["disconnect", "close the base driver"])
def test_a_request_after_the_driver_closed_is_not_connected(base, connected, close):
    drv, peer = connected
    if close == "disconnect":
        drv.disconnect()
    else:
        base.close()
    for request in (lambda: read(drv), lambda: drv.readProcessData(0, None), lambda: drv._hasData()):
        with pytest.raises(Kolbrand.MasterNotConnectedException):
            request()
    assert drv.hasConnectionError() is False


def test_a_request_whose_port_is_closed_under_it_is_not_connected(connected):
    # A disconnect in another thread drops the port between a request's
    # write and its receive.
    drv, peer = connected

    def close():
        port, drv.handle = drv.handle, None
        port.close()

    failure = failureOfRequestClosedUnder(drv, lambda: read(drv), close)
    assert isinstance(failure, Kolbrand.MasterNotConnectedException), failure
