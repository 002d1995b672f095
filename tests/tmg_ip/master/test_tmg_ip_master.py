"""The TMG-IP master driver: construction, connect and release, the
connection refresh, requests on the shared socket, the pause counter, the
rendering, data storage and the master's record."""
import importlib
import json
import re
import socket
import threading
import time

import pytest

from tarvix.base import Kolbrand

from peers.copy_ahead import AFTER_THE_COPY, EXPECTED, readsAroundACopy, value_of
from peers.races import Hold, failureOfRequestClosedUnder
from peers.stepped_clock import SteppedClock
from peers.tmg_master import TmgDevice
from peers.tmg_udp import UdpMaster

zm = importlib.import_module("tarvix.base._Zentrope")

CONNECT, RELEASE, IDENTIFY, INFO, ISDU_READ, PD_READ = 0x99, 0x9A, 0x98, 0x67, 0x02, 0x0A
DS_CONTENT = (0x0123, 0x456789, 0x0A0B0C0D, [(0x10, 0), (0x40, 1)], {0x10: {0: b"AB"}, 0x40: {1: b"\x07"}})


def codes(peer):
    return [r[3] for r in peer.requests]


def test_construction_in_check_mode_talks_to_the_master_and_releases_it(ipMasters, connect, registry):
    peer, = ipMasters(1)
    master = connect(peer, connect=False)
    sent = codes(peer)
    assert sent[0] == CONNECT and sent[1] == INFO and sent[-1] == RELEASE
    assert ISDU_READ in sent and len(sent) > 3
    assert not master.connected()
    assert registry.checkMasterDriver(peer.ip) and not registry.checkActiveMasterDriver(peer.ip)
    assert master.webVersion == 2.0 and master.commands.getNames() == ("discoveryBlink", "factoryReset", "setRTC")


def test_refused_connect_fails_and_leaves_the_stamp_and_the_address_free(ipMasters, connect, base, registry):
    peer, = ipMasters(1)
    peer.connectAccept = False
    drv = base()
    stamp = None
    with pytest.raises(Kolbrand.DriverException, match=r"^Failed to connect\.$"):
        zm.TmgIpMasterDriver(drv, peer.ip, {"activatePorts": "off"}, True)
    stamp = drv.lastConnTime[peer.ip]
    assert codes(peer) == [CONNECT]
    assert not registry.checkMasterDriver(peer.ip)
    peer.connectAccept = True
    master = zm.TmgIpMasterDriver(drv, peer.ip, {"activatePorts": "off"}, True)
    assert master.connected() and drv.lastConnTime[peer.ip] > stamp


@pytest.mark.parametrize("address", [None, "", "192.0.2.10:1999", "master.local", 5])
def test_address_that_is_no_ipv4_literal_is_refused_before_anything_is_set(base, registry, address):
    drv = base()
    with pytest.raises(ValueError, match=r"^TMG-IP: master address must be an IPv4 address, not %s$"
                       % re.escape(repr(address))):
        zm.TmgIpMasterDriver(drv, address, {"activatePorts": "off"}, True)
    assert address not in drv.lastConnTime and not registry.checkMasterDriver(address)


def test_connect_failing_after_acceptance_releases_the_master(ipMasters, connect, base, registry):
    peer, = ipMasters(1)
    peer.model.fault("masterError", command=INFO)
    drv = base()
    with pytest.raises(Kolbrand.DriverException):
        zm.TmgIpMasterDriver(drv, peer.ip, {"activatePorts": "off"}, True)
    assert codes(peer) == [CONNECT, INFO, RELEASE]
    assert not peer.connected
    assert not registry.checkActiveMasterDriver(peer.ip) and not registry.checkMasterDriver(peer.ip)


def test_silent_master_fails_construction_with_the_time_out(ipMasters, base, registry):
    peer, = ipMasters(1)
    peer.dropFirst = 1000
    drv = base(sendRetries=1)
    with pytest.raises(socket.timeout):
        zm.TmgIpMasterDriver(drv, peer.ip, None, True)
    assert not registry.checkMasterDriver(peer.ip)


def test_connect_and_disconnect_alternate(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    before = len(peer.requests)
    with pytest.raises(Kolbrand.DriverException, match=r"^Master %s already connected\.$" % peer.ip):
        master.connect()
    assert len(peer.requests) == before
    master.disconnect()
    with pytest.raises(Kolbrand.DriverException, match=r"^Master %s already disconnected\.$" % peer.ip):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)
    assert codes(peer)[-1] == RELEASE
    master.connect(activatePorts=False)
    # A reconnect neither detects the ports nor reads their modes again.
    assert codes(peer)[-2:] == [CONNECT, INFO]
    master.disconnect()


def test_disconnect_of_a_master_that_no_longer_answers_only_logs(ipMasters, connect, front):
    peer, = ipMasters(1)
    master = connect(peer)
    master.baseDrv._sendRetries = 1
    peer.dropFirst = 1000
    master.disconnect()
    assert not master.connected()
    assert "TMG-IP: failed to disconnect (error timed out)" in front._logger.texts("debug")


class StillWall(SteppedClock):
    """The driver module's `time`, its wall clock standing at `at`."""

    def __init__(self, at):
        super().__init__()
        self.at = at

    def time(self):
        return self.at


@pytest.mark.parametrize("age, refreshed", [(60.0, True), (59.9, False), (3600, True)])
def test_request_refreshes_the_connection_after_60_seconds(ipMasters, connect, zm_module, monkeypatch, age,
                                                           refreshed):
    peer, = ipMasters(1)
    master = connect(peer)
    # The age is the clock's, not the host's: a whole second, so that 60 s
    # back from it is exactly 60 s.
    clock = StillWall(float(int(time.time())))
    monkeypatch.setattr(zm_module, "time", clock)
    master.baseDrv.lastConnTime[peer.ip] = clock.at - age
    before = len(peer.requests)
    master.read(1, 16)
    assert codes(peer)[before:] == ([CONNECT, ISDU_READ] if refreshed else [ISDU_READ])


def test_refused_refresh_is_tried_again_by_the_next_request(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    master.baseDrv.lastConnTime[peer.ip] -= 61
    peer.connectAccept = False
    before = len(peer.requests)
    master.read(1, 16)
    master.read(1, 16)
    assert codes(peer)[before:] == [CONNECT, ISDU_READ, CONNECT, ISDU_READ]


def test_refresh_inside_a_no_lock_request_does_not_wait_for_the_held_lock(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    master.baseDrv.lastConnTime[peer.ip] -= 61
    before = len(peer.requests)
    assert master._commThreadLock.acquire(timeout=5)
    try:
        assert master.read(1, 16, noLock=True) == b"Tarvix Devices"
    finally:
        master._commThreadLock.release()
    assert codes(peer)[before:] == [CONNECT, ISDU_READ]
    assert master.baseDrv.lastConnTime[peer.ip] > 0


# A master that handles its session and management telegrams (connect,
# release, identify) itself may answer them at once, ahead of the reply to a
# read that a slow device still keeps; another answers strictly in order. A
# read gives up before its reply comes; then the connection falls due for its
# refresh, or the application makes the master blink, and the same read asked
# again, whose value has changed meanwhile, gets the value as it is now (here
# the master leaves it the time to) or fails, never the value the first
# read's late reply carries. The line is the test's (tmg_ip_scripted_line),
# on its clock: no real wait.

SERVICE = 0.01  # seconds the master takes for each request it answers in order


class SlowDeviceLine:
    """A scripted line's answer for the UdpMaster `peer`: its requests are
    answered in order, each SERVICE after the one before it is done, the
    next request with the command `slow[0]` taking `slow[1]` seconds when
    `slow` is set; with `frontFirst` connect, release and identify are
    answered at once, ahead of what is still kept. `clock` is the line's,
    set once the line is made."""

    def __init__(self, peer, frontFirst):
        self.peer = peer
        self.frontFirst = frontFirst
        self.clock = None
        self.slow = None
        self._doneAt = 0.0

    def __call__(self, data):
        replies = self.peer.answer(data)
        now = self.clock.now
        if self.frontFirst and data[3] in (CONNECT, RELEASE, IDENTIFY):
            return [(0.0, reply) for reply in replies]
        took = SERVICE
        if self.slow is not None and data[3] == self.slow[0]:
            took, self.slow = self.slow[1], None
        self._doneAt = max(now, self._doneAt) + took
        return [(self._doneAt - now, reply) for reply in replies]


def set_parameter(device, value):
    device.isdu[(0x40, 0)] = value


def set_process_data(device, value):
    device.pdIn[:] = value


def refresh_due(master):
    master.baseDrv.lastConnTime[master.address] -= 61


# (the read's command, the read, how the device's value is set, its first
# and second value, what comes between the two reads and the requests it
# sends of its own)
REPEATS = {
    "read behind a refresh": (ISDU_READ, lambda master: master.read(1, 0x40), set_parameter, (b"first", b"second"),
                              refresh_due, [CONNECT]),
    "process data read behind a blink": (PD_READ, lambda master: master.readProcessData(1, None), set_process_data,
                                         (b"\x11\x11", b"\x22\x22"), lambda master: master.commands.discoveryBlink(),
                                         [IDENTIFY]),
}


@pytest.mark.parametrize("frontFirst", [True, False], ids=["answered ahead", "answered in order"])
@pytest.mark.parametrize("repeat", list(REPEATS))
def test_a_read_repeated_behind_a_refresh_or_a_blink_never_takes_the_late_reply_of_the_first(base, net, scripted,
                                                                                              repeat, frontFirst):
    command, read, setValue, (first, second), between, ownRequests = REPEATS[repeat]
    peer = UdpMaster(net.masterIps[0])
    peer.model.vendorId = 0x0123
    device = peer.model.plug(1, TmgDevice())
    setValue(device, first)
    drv = base(sendRetries=1, receiveRetries=1)
    drv.minEventcheckTime = 1e9  # no event poll stamps the connection meanwhile
    answer = SlowDeviceLine(peer, frontFirst)
    line = scripted(drv, answer)
    answer.clock = line.clock
    master = zm.TmgIpMasterDriver(drv, peer.ip, {"activatePorts": "off"}, True)
    # The first read's reply comes half a request's wait after it gave up.
    answer.slow = (command, 1.5 * drv._timeout)
    with pytest.raises(socket.timeout):
        read(master)
    setValue(device, second)
    sent = len(line.sent)
    between(master)
    assert bytes(read(master)) == second
    # Ahead of its held reply, the reply of the step between shows nothing
    # of the first read: the repeat settles what is owed first, as any
    # repeat does.
    assert [data[3] for _, data in line.sent[sent:]] == ownRequests + ([INFO] if frontFirst else []) + [command]
    master.disconnect()


# --- a copy ahead of an owed reply ----------------------------------------------------------------
#
# One thread, a 0.1 s time-out, one send and one receive try:
# peers.copy_ahead. Each send returns once the master has dealt with it, so
# that only the reads whose reply it holds wait their time out: a reply it
# sends is there before the driver waits, however late the host runs the
# master's thread.

COPY_SETTING = {"timeout": 0.1, "receiveRetries": 1, "sendRetries": 1}


def device_reads(master, front):
    """Reads of ports 2 and 3, each through its own device driver."""
    devices = {}
    for port in (2, 3):
        master.setPortModes(port, zm.IoddMasterDriver.Mode.OPERATE)
        devices[port] = zm.TmgIp(master, port, front)
        devices[port].connect()
    return lambda port, index: bytes(devices[port].read(index))


def held_lock_reads(master, front):
    """Reads of the master's, made with noLock=True under its lock taken."""
    def read(port, index):
        with master._commThreadLock:
            return bytes(master.read(port, index, noLock=True))
    return read


READ_PATHS = {"through a device driver": device_reads, "under the held lock with noLock=True": held_lock_reads}


@pytest.mark.parametrize("after", list(AFTER_THE_COPY))
@pytest.mark.parametrize("path", list(READ_PATHS))
def test_a_copy_taken_ahead_of_an_owed_reply_leaves_no_later_read_to_that_reply_or_its_own(ipMasters, plugged, connect,
                                                                                           front, readable,
                                                                                           answeredFirst, path, after):
    peer, = ipMasters(1)
    for port in (2, 3):
        plugged(peer, port, {(index, 0): value_of(port, index) for index in (0x40, 0x41)})
    master = connect(peer, eventCheckPeriod=0)
    read = READ_PATHS[path](master, front)
    master.baseDrv.refreshOptions(COPY_SETTING)
    answeredFirst(master, peer)

    def recover():
        peer.late = None
        peer.releaseHeld()
        readable(master.baseDrv._udp)

    # The master's stall: what it sends goes out at its next request.
    assert readsAroundACopy(peer.model, read, socket.timeout, lambda: setattr(peer, "late", "request"), recover,
                            after) == EXPECTED


def test_process_tmg_always_splits_off_the_port(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    assert master._processTMG("0500026700", None) == master._processTMG("0500026700", None, retPort=True)
    payload, code, port = master._processTMG("0500026700", None)
    assert (code, port) == (INFO, 0) and len(payload) == 15


def test_pause_counter_loses_no_update(ipMasters, connect):
    a, b = ipMasters(2)
    masterA, masterB = connect(a), connect(b)
    other = masterA.baseDrv
    hold = Hold()

    class Counter:
        """A pause counter whose addition is Python code: the hold there lets
        the other master's whole update in between the read of the counter
        and the store of its sum, where a store of that sum would undo it."""

        def __init__(self, value):
            self.value = value

        def __add__(self, other):
            hold.here()
            return Counter(self.value + other)

        def __eq__(self, other):
            return self.value == other

        __hash__ = None

        def __repr__(self):
            return "Counter(%r)" % self.value

    other._eventCheckDisabled = Counter(0)
    hold.race(masterA.disableEventChecking, masterB.disableEventChecking)
    assert hold.held and other._eventCheckDisabled == 2
    masterA.enableEventChecking()
    masterB.enableEventChecking()
    assert other._eventCheckDisabled == 0
    masterA.enableEventChecking()
    assert other._eventCheckDisabled == -1
    masterA.disableEventChecking()


def test_has_data_takes_the_queue_first_then_reads_without_waiting(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    master._pdPort = 1
    master.clearStreamBuffer()
    master.getStreamBuffer().put(b"\x07\x00\x02\x20\x01\xaa\x08")
    assert master._hasData() == (7, b"\x07\x00\x02\x20\x01\xaa\x08")
    master.baseDrv._udp.settimeout(0.2)
    assert master._hasData() == (0, b"")
    assert master.baseDrv._udp.gettimeout() == master.baseDrv._timeout
    assert not master.hasConnectionError()


def test_stream_queue_is_replaced_by_clear_and_dropped_at_disconnect(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    with pytest.raises(KeyError):
        master.getStreamBuffer()
    master.clearStreamBuffer()
    first = master.getStreamBuffer()
    first.put(b"x")
    master.clearStreamBuffer()
    assert first.get_nowait() == b"x" and master.getStreamBuffer() is not first
    master.disconnect()
    with pytest.raises(KeyError):
        master.getStreamBuffer()


def test_repr_survives_a_silent_master_and_reports_invalid_after_close(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    master.baseDrv._sendRetries = 1
    master._masterInfo = None
    peer.dropFirst = 1000
    data = json.loads(repr(master))["IoddMasterDriver"]
    assert data["masterInfo"] == "timed out" and data["connected"] is True
    assert data["portInfo"][1] in {m.name for m in zm.IoddMasterDriver.Mode}
    master.baseDrv.close()
    assert repr(master) == json.dumps({"IoddMasterDriver": "invalid"}, indent=4)


def test_master_record_comes_from_a_directed_discovery(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    assert master.getIoddMasterBridge().mac == "00:02:A1:0B:4C:FF"


@pytest.mark.parametrize("retries, attempts", [(3, 3), (0, 1)])
def test_master_record_of_a_master_that_does_not_answer_discovery(ipMasters, connect, retries, attempts,
                                                                  monkeypatch):
    peer, = ipMasters(1)
    master = connect(peer, connectRetries=retries)
    asked = []
    monkeypatch.setattr(master.baseDrv, "discover", lambda address: asked.append(address) or [])
    with pytest.raises(Kolbrand.DriverException,
                       match=r"^Failed to get master for %s\. Please increase connectRetries parameter \(actual: %d\)$"
                       % (peer.ip, attempts)):
        master.getIoddMasterBridge()
    assert asked == [peer.ip] * attempts


def test_data_storage_round_trip_confirms_every_chunk(ipMasters, connect, sleeps):
    peer, = ipMasters(1)
    peer.model.maxChunk = 8
    master = connect(peer)
    assert master.getDataStorage(1) == (0, 0, 0, [], {}, 0)
    before = len(peer.requests)
    master.setDataStorage(1, *DS_CONTENT, None)
    chunks = [r for r in peer.requests[before:] if r[3] == 0x17]
    assert [c[5] for c in chunks] == [0, 1, 2, 3 | 0x80]
    assert [s for s in sleeps if s >= 1] == [1]
    assert master.getDataStorage(1) == DS_CONTENT + (None,)
    assert master.baseDrv._eventCheckDisabled == 0


def test_failing_data_storage_leaves_counter_and_lock_free(ipMasters, connect, sleeps):
    peer, = ipMasters(1)
    master = connect(peer)
    master.baseDrv._sendRetries = 1
    peer.dropFirst = 1000
    with pytest.raises(socket.timeout):
        master.setDataStorage(1, *DS_CONTENT, None)
    with pytest.raises(socket.timeout):
        master.getDataStorage(1)
    assert master.baseDrv._eventCheckDisabled == 0
    assert master._commThreadLock.acquire(timeout=5)
    master._commThreadLock.release()


# Content with a value that does not fit its field of the image, and the
# refusal that names the field.
REFUSED_CONTENT = [
    ((0x10000, 1, 2, [(0x10, 0)], {0x10: {0: b"A"}}), r"vid out of range \(0\.\.65535\): 65536"),
    ((-1, 1, 2, [], {}), r"vid out of range \(0\.\.65535\): -1"),
    ((1.5, 1, 2, [], {}), r"vid must be an integer, not float"),
    ((1, 2 ** 32, 2, [], {}), r"did out of range \(0\.\.4294967295\): 4294967296"),
    ((1, 1, -1, [], {}), r"chksum out of range \(0\.\.4294967295\): -1"),
    ((1, 1, 2, [(0x10000, 0)], {0x10000: {0: b"A"}}), r"index out of range \(0\.\.65535\): 65536"),
    ((1, 1, 2, [(0x10, 256)], {0x10: {256: b"A"}}), r"subindex out of range \(0\.\.255\): 256"),
    ((1, 1, 2, [(0x10, 0)], {0x10: {0: bytes(256)}}), r"data storage value too long \(0\.\.255\): 256"),
    ((1, 1, 2, [(0x10, 0)] * 253, {0x10: {0: bytes(255)}}),
     r"data storage length out of range \(0\.\.65535\): 65540"),
]


@pytest.mark.parametrize("content, refusal", REFUSED_CONTENT)
def test_content_the_image_builder_refuses_sends_nothing(ipMasters, connect, content, refusal):
    peer, = ipMasters(1)
    master = connect(peer)
    before = len(peer.requests)
    with pytest.raises(ValueError, match="^%s$" % refusal):
        master.setDataStorage(1, *content, None)
    assert len(peer.requests) == before and master.baseDrv._eventCheckDisabled == 0
    assert master._commThreadLock.acquire(timeout=5)
    master._commThreadLock.release()


def test_check_mode_applies_the_disconnect_port_mode(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer, connect=False, disconnectPortMode="operate")
    assert all(port.modeCQ != 0 for port in peer.model.ports)
    assert not master.connected()


def test_disconnect_with_devices_is_refused_before_anything_changes(ipMasters, connect, front):
    peer, = ipMasters(1)
    master = connect(peer)
    dev = zm.TmgIp(master, 1, front)
    dev.connect()
    before = len(peer.requests)
    with pytest.raises(Kolbrand.VelumetException, match="has active connections to devices"):
        master.disconnect()
    assert master.connected() and dev.connected() and len(peer.requests) == before
    master.disconnect(force=True)
    assert not master.connected() and not dev.connected()
    assert codes(peer)[-1] == RELEASE


class Refused(Exception):
    pass


def _refuse(*args, **kwargs):
    raise Refused("refused")


@pytest.mark.parametrize("fault", ["event timer", "no front object"])
def test_connect_whose_event_timer_cannot_start_leaves_the_master_released(ipMasters, connect, registry, front,
                                                                            monkeypatch, fault):
    peer, = ipMasters(1)
    master = connect(peer, connect=False)
    if fault == "event timer":
        # The driver calls its own steps through the object.
        vars(master)["_setupEventTimer"] = _refuse
        expected = pytest.raises(Refused)
    else:
        monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", None)
        expected = pytest.raises(Kolbrand.DriverException, match="no front object registered")
    with expected:
        master.connect({"activatePorts": "off"})
    assert not master.connected() and master._eventTimer is None
    assert not registry.checkActiveMasterDriver(peer.ip)
    assert codes(peer)[-1] == RELEASE and not peer.connected
    vars(master).pop("_setupEventTimer", None)
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", front)
    master.connect({"activatePorts": "off"})
    assert master.connected() and registry.getActiveMasterDriver(peer.ip) is master
    master.disconnect()


def test_a_request_after_the_base_driver_closed_is_not_connected(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    master.baseDrv.close()
    for request in (lambda: master.readProcessData(1, None), lambda: master.getMasterInfo(),
                    lambda: master.read(1, 0x10, 0, None)):
        with pytest.raises(Kolbrand.MasterNotConnectedException):
            request()


def test_requests_racing_the_close_of_the_base_driver_end_not_connected(ipMasters, connect):
    peer, = ipMasters(1)
    master = connect(peer)
    errors = []
    started = threading.Barrier(5)

    def work():
        started.wait(10)
        # Bounded: a request after the close fails at once.
        for _ in range(10000):
            try:
                master.readProcessData(1, None)
            except Exception as error:  # noqa: BLE001 - the failure is what the test looks at
                errors.append(error)
                return

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    started.wait(10)
    master.baseDrv.close()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)
    assert len(errors) == 4
    assert all(isinstance(error, Kolbrand.MasterNotConnectedException) for error in errors), errors


def test_a_request_whose_socket_is_closed_under_it_is_not_connected(ipMasters, connect):
    # The close of the base driver in another thread closes the socket
    # between a request's send and its receive.
    peer, = ipMasters(1)
    master = connect(peer)
    drv = master.baseDrv
    failure = failureOfRequestClosedUnder(drv, lambda: master.readProcessData(1, None), drv._udp.close)
    assert isinstance(failure, Kolbrand.MasterNotConnectedException), failure
