"""The ifm IP base driver and master driver against the ifm peer on
127.0.0.1: construction and registration, the HTTP transport with its
connection-error flags, refusals of addresses that are not a host, the
connection life cycle of a master, the fault matrix of one request, and a
request whose thread the host runs late, with what its last look meets."""
import contextlib
import errno
import fcntl
import json
import os
import select
import socket
import struct
import termios
import time
import tracemalloc
import types

import psutil
import pytest
import urllib3

from peers.ifm_ip import IfmHttpPeer, IfmMasterModel
from peers.stepped_clock import WakesLate

INFO_PATHS = ["deviceinfo/%s/getdata" % n for n in ("productcode", "serialnumber", "swrevision", "bootloaderrevision",
                                                    "hwrevision", "vendor", "devicefamily")]
PROBE_PATHS = ["/iolinkmaster/port[%d]/mode/getdata" % n for n in range(1, 6)]


@contextlib.contextmanager
def loopback_driver(zm, **options):
    """An ifm IP base driver on the loopback interface (with `options`), closed
    with its connection pool emptied when the block ends."""
    drv = zm.IfmIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "/29"}], **options})
    try:
        yield drv
    finally:
        drv.close()
        drv._http.clear()


# -- base driver ---------------------------------------------------------------------------

def test_base_driver_identity(zm, base):
    assert base.getDriverInfo() == {"name": "ifm-IP", "version": "1.6.0", "build": "0001", "date": "2022/09/20"}
    assert base.getDriverVersion() == "1.6.0"
    assert base.driverName() == "ifm-IP" and base.getMasterDriverType() is zm.IfmIpMasterDriver
    assert base._discoverRetries == 3 and base._httpTimeout == 2.0
    assert base.isValid() is True
    assert zm.IoddBaseDriver.commonDrivers.getBaseDriver(zm.IfmIpBaseDriver) is base


def test_second_base_driver_is_refused_until_the_first_is_closed(zm, K, base):
    with pytest.raises(K.DriverException, match=r"^ifm-IP already active\.$"):
        zm.IfmIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "/29"}]})
    assert base.isValid() and zm.IoddBaseDriver.commonDrivers.checkBaseDriverActive(zm.IfmIpBaseDriver)
    base.close()
    assert base.isValid() is False
    again = zm.IfmIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1", "netmask": "/29"}]})
    try:
        assert again.isValid() and again._httpTimeout == 10.0
    finally:
        again.close()
        again._http.clear()


# An "interfaces" entry without its netmask fails with the key error that
# names the missing key.
def test_base_driver_that_fails_to_build_is_never_active(zm, K, front):
    with pytest.raises(KeyError, match="^'netmask'$"):
        zm.IfmIpBaseDriver(options={"interfaces": [{"addr": "127.0.0.1"}]})
    assert not zm.IoddBaseDriver.commonDrivers.checkBaseDriverActive(zm.IfmIpBaseDriver)


def test_base_driver_on_a_host_with_only_loopback_is_refused_as_tmg_ip_is(zm, K, front, monkeypatch):
    # Without "interfaces" the host's are taken, through the code both IP
    # families share: its text names TMG-IP.
    loopback = types.SimpleNamespace(family=socket.AF_INET, address="127.0.0.1", netmask="255.0.0.0", broadcast=None,
                                     ptp=None)
    monkeypatch.setattr(psutil, "net_if_addrs", lambda: {"lo": [loopback]})
    with pytest.raises(K.DriverException, match=r"^TMG-IP: failed to get interfaces \(not connected to network\)$"):
        zm.IfmIpBaseDriver()
    assert not zm.IoddBaseDriver.commonDrivers.checkBaseDriverActive(zm.IfmIpBaseDriver)


def test_half_built_base_driver_leaves_the_registered_one_alone(zm, base):
    # A driver whose options fail is not active, so collecting it does not
    # close (and unregister) the driver registered for the class.
    half = zm.IfmIpBaseDriver.__new__(zm.IfmIpBaseDriver)
    zm.IoddBaseDriver.commonDrivers.removeBaseDriver(zm.IfmIpBaseDriver, True)
    try:
        with pytest.raises(KeyError, match="^'netmask'$"):
            half.__init__(options={"interfaces": [{"addr": "127.0.0.1"}]})
        assert half._active is False
    finally:
        zm.IoddBaseDriver.commonDrivers.addBaseDriver(base)


def test_connection_error_flag_follows_the_last_request(K, base, peer, refused, model):
    assert base.hasConnectionError(peer.address) is False
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        base._sendRcv(refused, '{"code":"request","cid":-1,"adr":"gettree"}')
    assert base.hasConnectionError(refused) is True
    model.fault(status=500)
    with pytest.raises(K.DriverException, match=r"^Failed to read request for %s: 500$" % peer.address):
        base._sendRcv(peer.address, '{"code":"request","cid":-1,"adr":"gettree"}')
    assert base.hasConnectionError(peer.address) is False
    assert base.hasConnectionError() == {refused: True, peer.address: False}


def test_send_receive_returns_the_body_and_ignores_its_extras(base, peer):
    text = '{"code":"request","cid":-1,"adr":"gettree"}'
    one = base._sendRcv(peer.address, text)
    two = base._sendRcv(peer.address, text, object(), True, True)
    assert type(one) is bytes and one == two
    assert json.loads(one)["code"] == 200


def test_requests_share_one_pooled_connection(base, peer):
    for _ in range(5):
        base._getTree(peer.address, None)
    assert peer.connections_opened == 1


def test_blink_and_tree(zm, base, peer, model):
    record = zm.IoddMasterBridge(base, peer.address, None, 310, 0, None, "ifm", "AL1350", "AL1350", "1", "2")
    assert base.discoveryBlink(record) is None
    assert base.discoveryBlink(peer.address) is None
    assert base._getTree(peer.address, None) == model.tree
    base._getTree(peer.address, None, ("admin", "pw"), 4)
    assert model.log[:2] == ['{"code":"request","cid":-1,"adr":"firmware/signal"}'] * 2
    assert model.signalled == 2
    assert json.loads(model.log[3]) == {"code": "request", "cid": 4, "adr": "gettree",
                                        "auth": {"user": "YWRtaW4=", "passwd": "cHc="}}


def test_master_info_through_the_base_driver(base, peer, stat):
    info = base.getMasterInfo(peer.address, stat)
    assert info["Address"] == peer.address and info["Serial Number"] == "000201234567"
    assert len(stat.receiveDuration.values) == 7


@pytest.mark.parametrize("address", [
    "http://127.0.0.1", "127.0.0.1/x", "127.0.0.1:80/x", "user@127.0.0.1", "127.0.0.1?x", "127.0.0.1#x",
    "127.0.0.1 ", " 127.0.0.1", "127.0.0.1\r\nX: y", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:8a",
    "127.0.0.1:80:81", "[::1]", "::1", "300.1.1.1", "10.1", "1.2.3.4.5", "01.2.3.4", "", "-host", "host-", "a..b",
    "h_st", "h\u00f6st",
])
def test_address_that_is_not_a_host_is_refused_before_sending(zm, base, address):
    with pytest.raises(ValueError, match="Invalid master address"):
        base._sendRcv(address, "{}")
    with pytest.raises(ValueError, match="Invalid master address"):
        base.getMaster(address)
    assert base.hasConnectionError() == {}
    assert not zm.IoddBaseDriver.commonDrivers.checkMasterDriver(address)


@pytest.mark.parametrize("address", [5, None, b"127.0.0.1"])
def test_address_that_is_no_text(base, address):
    with pytest.raises(TypeError):
        base._sendRcv(address, "{}")


@pytest.mark.parametrize("address", ["127.0.0.1", "127.0.0.1:1", "10.0.0.255:65535", "localhost:8080",
                                     "ifm-master.local", "a1.b2", "AL1350-1", "0.0.0.0"])
def test_host_addresses_are_accepted(base, address):
    posted = []

    class Response:
        status = 200
        data = b'{"code": 200}'

    def post(addr, body, headers):
        posted.append(addr)
        return Response()

    base.postHttp = post  # nothing leaves the process
    assert base._sendRcv(address, "{}") == Response.data
    assert posted == [address]


def test_redirect_is_not_followed(K, base, peer, model):
    other = IfmHttpPeer()
    try:
        model.fault(status=307, headers={"Location": "http://%s/" % other.address})
        with pytest.raises(K.DriverException, match=r": 307$"):
            base._getTlg(peer.address, "gettree", None, auth=("admin", "pw"))
        assert other.model.log == []
    finally:
        other.stop()


def test_oversized_body_is_refused(base, peer, model):
    model.fault(declared_length=1 << 30)
    with pytest.raises(Exception, match="exceeds"):
        base._getTree(peer.address, None)


# -- fault matrix of one request ----------------------------------------------------------------

@pytest.mark.parametrize("fault, error, text", [
    ({"code": 503}, "DriverException", "Request failed for {a}: Service Unavailable (503)"),
    ({"code": 230}, "DriverException", "Request failed for {a}: OK but needs reboot (230)"),
    ({"code": 531, "error": "8030"}, "IOLinkException", "IO-Link error code 0x8030"),
    ({"status": 404}, "DriverException", "Failed to read request for {a}: 404"),
    ({"status": 500, "body": b"oops"}, "DriverException", "Failed to read request for {a}: 500"),
    ({"body": b"<html>not json</html>"}, json.JSONDecodeError, None),
    ({"reply": ["code", 200]}, "DriverException", "Invalid reply from {a}: a list, not an object"),
    ({"reply": {"code": 200, "data": ["value"]}}, "DriverException",
     'Invalid reply from {a}: "data" is a list, not an object'),
    ({"reply": {"code": 200}}, "DriverException", 'Invalid reply from {a}: no "data"'),
    ({"reply": {"code": 200, "data": {}}}, "DriverException", 'Invalid reply from {a}: "data" has no "value"'),
    ({"reply": {"data": {"value": "00"}}}, "DriverException", 'Invalid reply from {a}: no "code"'),
    ({"body": b"[" * 50000 + b"]" * 50000}, "DriverException", "Invalid reply from {a}: JSON nested too deeply"),
    ({"drop": True}, urllib3.exceptions.HTTPError, None),
    # A reset is the connection error it is, never a time-out.
    ({"reset": True}, urllib3.exceptions.ProtocolError, None),
])
def test_fault_matrix(K, base, peer, model, fault, error, text):
    model.fault(**fault)
    error = getattr(K, error) if isinstance(error, str) else error
    with pytest.raises(error) as info:
        base._getTlgValue(peer.address, "deviceinfo/vendor/getdata", None)
    if text is not None:
        assert str(info.value) == text.format(a=peer.address)


def test_hanging_master_times_out(zm, K, front, peer, model):
    with loopback_driver(zm, httpTimeout=0.2) as drv:
        model.fault(delay=30)
        with pytest.raises(urllib3.exceptions.HTTPError):
            drv._getTree(peer.address, None)


@pytest.mark.parametrize("phase", ["headers", "body"])
def test_trickling_master_is_cut_off_at_the_http_time_out(zm, front, peer, model, phase):
    timeout, margin = 0.5, 2.0
    with loopback_driver(zm, httpTimeout=timeout) as drv:
        master = drv.connect(peer.address)
        model.fault(trickle=phase)
        start = time.monotonic()
        with pytest.raises(urllib3.exceptions.HTTPError):
            master.read(0, 16)
        assert time.monotonic() - start < timeout + margin
        model.clear_faults()
        assert master.read(0, 16) == b"ifm electronic gmbh"


# A host that runs the request's thread late: the master writes its reply
# within the request's time, and the thread looks only once that time is up.
# What already waits in the socket answers the request, however many reads
# it takes (the data tree here is some 30 kB); each request has that look,
# and the pool goes on.
@pytest.mark.parametrize("ask, answer", [
    (lambda master: master.read(0, 16), lambda model: b"ifm electronic gmbh"),
    (lambda master: master._getTree(master.address, None), lambda model: model.tree),
], ids=["parameter", "data-tree"])
def test_a_reply_written_in_time_answers_a_thread_that_wakes_late(zm, master, peer, model, monkeypatch, ask,
                                                                     answer):
    model.tree = {"identifier": "/", "subs": [{"identifier": "node%04d" % n} for n in range(1000)]}
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    for _ in range(2):
        clock.arm(peer.next_answer(), by=60.0)
        assert ask(master) == answer(model)
    assert ask(master) == answer(model)
    assert peer.connections_opened == 1


# The thread that wakes late takes its look at what waits, and the look's
# read meets a reset of the connection: the request fails with the
# connection error it is, not a time-out. A look whose read would have to
# wait (part of a TLS record) does not wait: the request times out at once.
# Either way the pool goes on with a new connection.
LOOK_MEETS = {
    "a reset": (ConnectionResetError, errno.ECONNRESET, urllib3.exceptions.ProtocolError),
    "a read that would wait": (BlockingIOError, errno.EAGAIN, urllib3.exceptions.ReadTimeoutError),
}


@pytest.mark.parametrize("meets", list(LOOK_MEETS))
def test_a_look_of_a_thread_that_wakes_late_fails_with_what_its_read_meets_and_never_waits(zm, base, peer, monkeypatch,
                                                                                           look_meets, meets):
    error, code, reported = LOOK_MEETS[meets]
    master = base.connect(peer.address)
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    look_meets(error(code, os.strerror(code)))
    clock.arm(peer.next_answer(), by=60.0)
    with pytest.raises(urllib3.exceptions.HTTPError) as caught:
        master.read(0, 16)
    assert type(caught.value) is reported
    assert master.read(0, 16) == b"ifm electronic gmbh"
    assert peer.connections_opened == 2


# The look's read meets a reset, and the socket then fails to take its
# time-out back: the request reports the reset, the first failure.
def test_a_look_reports_the_first_failure_it_meets(zm, base, peer, monkeypatch, look_does):
    master = base.connect(peer.address)
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)

    def resetThenBroken(sock):
        def broken(seconds):
            raise OSError(errno.EBADF, os.strerror(errno.EBADF))
        sock.settimeout = broken
        raise ConnectionResetError(errno.ECONNRESET, os.strerror(errno.ECONNRESET))

    look_does(resetThenBroken)
    clock.arm(peer.next_answer(), by=60.0)
    with pytest.raises(urllib3.exceptions.ProtocolError) as caught:
        master.read(0, 16)
    assert isinstance(caught.value.args[1], ConnectionResetError)
    assert master.read(0, 16) == b"ifm electronic gmbh"


# The master resets the connection instead of replying, within the
# request's time, and the thread looks only once that time is up: no byte
# waits, but the socket holds the reset, and the request fails with the
# connection error it is, not a time-out. The pool goes on.
def test_a_reset_that_came_in_time_is_reported_to_a_thread_that_wakes_late(zm, base, peer, model, monkeypatch,
                                                                          look_does):
    master = base.connect(peer.address)
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    model.fault(reset=True)
    # Reset by the peer, and the reset come to the host's socket.
    clock.arm(lambda: peer.wait_resets(1) and bool(select.select([look_does.sockets[-1]], [], [], 10)[0]),
              by=60.0)
    with pytest.raises(urllib3.exceptions.HTTPError) as caught:
        master.read(0, 16)
    assert type(caught.value) is urllib3.exceptions.ProtocolError
    assert isinstance(caught.value.args[1], ConnectionResetError)
    model.clear_faults()
    assert master.read(0, 16) == b"ifm electronic gmbh"
    assert peer.connections_opened == 2


def queued(sock):
    """The bytes the kernel holds for `sock` to read."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def theRestArrives(peer, sock):
    waiting = queued(sock)
    peer.send_rest()
    # Until the kernel holds more than waited: a peek that waits for it, on
    # the blocking socket, for at most 10 s.
    sock.settimeout(None)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 10, 0))
    try:
        sock.recv(waiting + 1, socket.MSG_PEEK | socket.MSG_WAITALL)
    finally:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", 0, 0))
        sock.settimeout(0)
    assert queued(sock) > waiting


def aResetArrives(peer, sock):
    peer.send_rest(reset=True)
    # Until the socket holds the reset behind the bytes that waited: a poll
    # that asks for no event, and is told the socket's error all the same,
    # for at most 10 s.
    reset = select.poll()
    reset.register(sock, 0)
    assert reset.poll(10000), "the reset did not come"


# The master writes the first bytes of its reply within the request's time,
# and the thread looks only once that time is up; as the look begins to
# read, the rest arrives, or the master resets the connection instead. The
# look reads what waited when it began and no more: what came after, bytes
# or a reset, is left unread, the request times out, and the pool goes on.
@pytest.mark.parametrize("arrives", [theRestArrives, aResetArrives], ids=["the rest", "a reset"])
def test_a_look_reads_only_what_waited_as_it_began(zm, base, peer, model, monkeypatch, look_does, arrives):
    master = base.connect(peer.address)
    clock = WakesLate()
    monkeypatch.setattr(zm, "time", clock)
    model.fault(split=20)
    look_does(lambda sock: arrives(peer, sock))
    clock.arm(lambda: peer.wait_parts(1), by=60.0)
    with pytest.raises(urllib3.exceptions.ReadTimeoutError):
        master.read(0, 16)
    model.clear_faults()
    assert master.read(0, 16) == b"ifm electronic gmbh"


# 16 MB of empty objects: five million dictionaries for a parser that
# builds them. Replies of real masters are a few kilobytes.
SIXTEEN_MB_OF_OBJECTS = b"[" + b"{}," * ((16 << 20) // 3 - 1) + b"{}]"


@pytest.mark.parametrize("body, why", [
    (SIXTEEN_MB_OF_OBJECTS, "more than 4194304 bytes"),
    (b'{"code":200,"data":{"value":[' + b"{}," * 150000 + b'{}]}}', "more than 100000 JSON values"),
])
def test_a_reply_too_costly_to_parse_is_refused_within_its_bound(zm, K, front, peer, model, body, why):
    timeout, margin = 1.0, 2.0
    with loopback_driver(zm, httpTimeout=timeout) as drv:
        master = drv.connect(peer.address)
        model.fault(body=body)
        tracemalloc.start()
        start = time.monotonic()
        try:
            with pytest.raises(K.DriverException) as info:
                master.read(0, 16)
            took, peak = time.monotonic() - start, tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert info.value.args == ("Invalid reply from %s: %s" % (peer.address, why),)
        assert took < timeout + margin and peak < 256 << 20
        model.clear_faults()
        assert master.read(0, 16) == b"ifm electronic gmbh"


def test_refused_connection(base, refused):
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        base._getTree(refused, None)


# -- master driver ----------------------------------------------------------------------------------

def registry(zm):
    return zm.IoddBaseDriver.commonDrivers


def test_master_built_without_connect_still_reads_identity_and_ports(zm, base, peer, model):
    master = base.getMaster(peer.address)
    assert model.paths() == INFO_PATHS + PROBE_PATHS
    assert master.connected() is False and master.numPorts == 4
    assert master._masterInfo["Product Name"] == "AL1350"
    assert registry(zm).getMasterDriver(peer.address) is master
    assert not registry(zm).checkActiveMasterDriver(peer.address)
    assert master._commThreadLock is base._threadLock and master._threadLock is not base._threadLock
    assert master.commands.getNames() == ("discoveryBlink",)
    assert master._eventCheckPeriod == 0


# Read from sections only: "general", the driver's name, its lower-case
# form; options outside them are not read.
@pytest.mark.parametrize("given, size", [
    ({"eventCollectionSize": 3}, 10),
    ({"general": {"eventCollectionSize": 3}}, 3),
    ({"ifm-IP": {"eventCollectionSize": 3}}, 3),
    ({"ifm-ip": {"eventCollectionSize": 3}}, 3),
    ({"general": {"eventCollectionSize": 3}, "ifm-IP": {"eventCollectionSize": 4}}, 4),
])
def test_connect_reads_the_master_options_from_sections(base, peer, given, size):
    master = base.connect(peer.address, given)
    assert master.getEventCollectionSize() == size


def test_connected_master(zm, master, peer):
    assert master.connected() is True
    assert registry(zm).getActiveMasterDriver(peer.address) is master
    assert master.getStatusEventAvailable() is False and master.getStatusEventAvailable(3) is False
    assert master.getStatusPdInvalid(0) is False and master._getWrongDeviceInfo(1) is None
    assert master.disableEventChecking() is None and master.enableEventChecking() is None
    assert master.hasConnectionError() is False
    assert master.getDriverType() is zm.IfmIp and master.driverName() == "ifm-IP"


def test_master_for_an_unreachable_address_registers_nothing(zm, base, refused):
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        base.connect(refused)
    assert not registry(zm).checkMasterDriver(refused)
    assert not registry(zm).checkActiveMasterDriver(refused)


def test_second_master_for_an_address_is_refused(K, base, master, peer):
    with pytest.raises(K.DriverException):
        base.getMaster(peer.address)


def test_connect_and_disconnect_states(zm, K, master, peer, model):
    with pytest.raises(K.DriverException, match=r"^Master %s already connected\.$" % peer.address):
        master.connect()
    master.disconnect()
    assert master.connected() is False and not registry(zm).checkActiveMasterDriver(peer.address)
    with pytest.raises(K.DriverException, match=r"^Master %s already disconnected\.$" % peer.address):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)
    model.log.clear()
    master.connect(activatePorts=False)
    # The identity is read again, the ports are not counted again.
    assert model.paths() == INFO_PATHS
    assert master.connected() and registry(zm).getActiveMasterDriver(peer.address) is master


def test_master_refusal_after_connect_undoes_the_active_registration(zm, K, base, peer, monkeypatch):
    def refuse(address, drv):
        raise K.DriverException("no room")

    monkeypatch.setattr(registry(zm), "addMasterDriver", refuse)
    with pytest.raises(K.DriverException, match="no room"):
        base.connect(peer.address)
    assert not registry(zm).checkActiveMasterDriver(peer.address)
    assert not registry(zm).checkMasterDriver(peer.address)


def test_disconnect_port_mode_option_is_logged_not_raised(zm, base, peer, front):
    master = base.getMaster(peer.address, {"disconnectPortMode": "OPERATE"})
    assert master.connected() is False
    assert registry(zm).getMasterDriver(peer.address) is master


def test_master_routes_requests_to_its_base_driver(master, peer, model, stat):
    assert master._getTlg("gettree", stat)["data"] == model.tree
    assert model.log[-1] == '{"code":"request","cid":-1,"adr":"gettree"}'
    assert len(stat.receiveDuration.values) == 1


def test_master_rendering(master, peer):
    data = json.loads(repr(master))["IoddMasterDriver"]
    assert data["address"] == peer.address and data["connected"] is True
    assert data["portInfo"] == ["OPERATE"] * 4
    assert data["driverInfo"]["name"] == "ifm-IP"


def test_master_with_a_device_on_a_port(master, model):
    assert master.read(0, 16) == b"ifm electronic gmbh"
    assert master.getLostDeviceInfo(1) is False
    model.ports[1].device.status = 0
    assert master.getLostDeviceInfo(1) is True


def test_close_takes_connected_masters_down(zm, base, master, peer):
    base.close()
    assert master.connected() is False
    assert not registry(zm).checkMasterDriver(peer.address)
    assert not registry(zm).checkActiveMasterDriver(peer.address)


def test_models_with_other_port_counts(zm, K, front):
    model = IfmMasterModel(modes=["OPERATE", "SIO_INPUT"])
    server = IfmHttpPeer(model)
    try:
        with loopback_driver(zm) as drv:
            master = drv.connect(server.address)
            assert master.numPorts == 2 and master._portsActivated == [True, False]
    finally:
        server.stop()


def test_credentials_never_reach_the_log(base, peer, model, front):
    base._getTree(peer.address, None, ("admin", "pa55word"))
    assert model.requests()[-1]["auth"] == {"user": "YWRtaW4=", "passwd": "cGE1NXdvcmQ="}
    out = "\n".join(front.log.lines)
    assert "pa55word" not in out and "cGE1NXdvcmQ=" not in out


class Refused(Exception):
    pass


def test_connect_failing_after_its_registration_takes_it_back(zm, base, peer):
    master = base.getMaster(peer.address)

    def refuse(dt):
        raise Refused("refused")
    # The driver calls its own steps through the object.
    vars(master)["_connectStat"] = refuse
    with pytest.raises(Refused):
        master.connect()
    assert master.connected() is False
    assert not registry(zm).checkActiveMasterDriver(peer.address)
    del vars(master)["_connectStat"]
    master.connect()
    assert registry(zm).getActiveMasterDriver(peer.address) is master
    master.disconnect()
