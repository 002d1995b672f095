"""Fixtures of the ifm tests: the driver module, a front object set on the
registry, an ifm master peer on 127.0.0.1, the ifm IP base driver bound to a
loopback interface only, doubles that record what a request carried, and
connections whose last look at a response meets what the test says."""
import json

import pytest
import urllib3

from peers.ifm_ip import IfmHttpPeer, IfmMasterModel, closed_address
from peers.recording_stats import RecordingStats

# A /29 on loopback: 127.0.0.1 .. 127.0.0.6 are looked up; no real
# interface of the machine is ever used.
LOOPBACK_INTERFACES = [{"addr": "127.0.0.1", "netmask": "/29"}]


class Front:
    """The front object as the ifm drivers use it: a logger, and the variable
    description of an index (truthy for the identification indexes)."""

    def __init__(self, K, level=11):
        self._logger = K.Logger(level, "ifm")
        self.indexVars = {index: {"name": "Index%d" % index} for index in range(16, 25)}
        self.asked = []

    def _getIndexVar(self, index):
        self.asked.append(index)
        return self.indexVars.get(index)


class Log:
    """The front logger's lines, captured from standard output."""

    def __init__(self, capsys):
        self.capsys = capsys
        self.seen = []

    @property
    def lines(self):
        self.seen.extend(self.capsys.readouterr().out.splitlines())
        return self.seen

    def has(self, text):
        return any(text in line for line in self.lines)


@pytest.fixture
def front(K, capsys):
    """A front object set as the registry's; its log lines are captured."""
    obj = Front(K)
    obj.log = Log(capsys)
    previous = K.CommonDriverManager.iodd
    K.CommonDriverManager.iodd = obj
    yield obj
    K.CommonDriverManager.iodd = previous


@pytest.fixture
def model():
    return IfmMasterModel()


@pytest.fixture
def peer(model):
    server = IfmHttpPeer(model)
    yield server
    server.stop()


@pytest.fixture
def refused():
    return closed_address()


@pytest.fixture
def stat():
    return RecordingStats()


class Wire:
    """A send-receive function that records each call and answers from a
    list of replies (text or bytes), or from a model."""

    def __init__(self, replies=None, model=None):
        self.calls = []
        self.replies = list(replies or [])
        self.model = model

    def __call__(self, address, data, stat, wait=0, noLock=False):
        self.calls.append({"address": address, "data": data, "stat": stat, "noLock": noLock})
        if self.model is not None:
            return self.model.handle(data)[2]
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        return json.dumps(reply) if isinstance(reply, dict) else reply

    @property
    def texts(self):
        return [call["data"] for call in self.calls]


@pytest.fixture
def wire():
    return Wire


@pytest.fixture
def base(zm, K, front, peer):
    """The ifm IP base driver, its interfaces on loopback only; closed and its
    pool cleared afterwards."""
    drv = zm.IfmIpBaseDriver(options={"interfaces": LOOPBACK_INTERFACES, "httpTimeout": 2.0})
    yield drv
    close_base(K, drv)


def close_base(K, drv):
    try:
        drv.close()
    finally:
        pool = drv.__dict__.get("_http")
        if pool is not None:
            pool.clear()


@pytest.fixture
def master(zm, base, peer):
    """A connected master driver for the peer."""
    return base.connect(peer.address)


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    """Fail a test that would reach beyond 127.0.0.0/8 or resolve a name."""
    import ipaddress
    import socket

    real_connect = socket.socket.connect
    real_getaddrinfo = socket.getaddrinfo

    def connect(sock, address):
        host = address[0] if isinstance(address, tuple) else None
        if host is not None and not ipaddress.ip_address(host).is_loopback:
            pytest.fail("a test tried to connect to %s" % (address,))
        return real_connect(sock, address)

    def getaddrinfo(host, *args, **kwargs):
        try:
            loopback = host is None or ipaddress.ip_address(host).is_loopback
        except ValueError:
            loopback = host == "localhost"
        if not loopback:
            pytest.fail("a test tried to resolve %r" % (host,))
        return real_getaddrinfo(host, *args, **kwargs)

    monkeypatch.setattr(socket.socket, "connect", connect)
    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)


@pytest.fixture
def ifm_master(zm, model, front):
    """An ifm master driver on the model, without transport or registry: its
    requests go straight to the model; each port has its own statistics."""

    class Master(zm.IfmMasterDriver):
        def _getTlg(self, adr, stat, data=None, auth=None, cid=-1, noLock=False):
            return zm.IfmCommDriver._getTlg(self.address, self.wire, adr, stat, data, auth, cid, noLock)

        @staticmethod
        def driverName():
            return "ifm-IP"

        def isValid(self):
            return self.valid

        def connected(self):
            return True

        def getDriverInfo(self):
            return {"name": "ifm-IP"}

        def getMasterInfo(self):
            self._masterInfo = zm.IfmCommDriver._getMasterInfo(self.address, self.wire, None)
            return self._masterInfo

    m = object.__new__(Master)
    m.address = "192.168.0.10"
    m.numPorts = 0
    m._portModes = []
    m._portsActivated = []
    m._status = []
    m._inspLevels = []
    m._masterInfo = {"Product Name": "AL1350"}
    m.valid = True
    m.wire = Wire(model=model)
    m.stats = {}
    m._getStat = lambda port: m.stats.setdefault(port, RecordingStats())
    return m



class LookSocket:
    """A connection's socket whose next read that may not wait (the last look
    of a response whose time is up), once `actions` holds an action, first
    runs that action with this socket (an action may raise, as the read
    would, or put a method of its own on it); everything else is the
    socket's own."""

    def __init__(self, sock, actions):
        self._sock = sock
        self._actions = actions

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def recv_into(self, buffer, nbytes=0, flags=0):
        if self._actions and self._sock.gettimeout() == 0:
            self._actions.pop()(self)
        return self._sock.recv_into(buffer, nbytes, flags)


class LookDoes:
    """`look_does(action)`: the next last look of a response, on an HTTP
    connection made after the fixture, runs `action(sock)` before its first
    read; `sockets` holds the connections' sockets made since."""

    def __init__(self):
        self.actions = []
        self.sockets = []

    def __call__(self, action):
        self.actions.append(action)

    def made(self, sock):
        self.sockets.append(LookSocket(sock, self.actions))
        return self.sockets[-1]


@pytest.fixture
def look_does(monkeypatch):
    does = LookDoes()
    made = urllib3.util.connection.create_connection
    monkeypatch.setattr(urllib3.util.connection, "create_connection",
                        lambda *args, **kwargs: does.made(made(*args, **kwargs)))
    return does


@pytest.fixture
def look_meets(look_does):
    """`look_meets(error)`: the next last look of a response, on an HTTP
    connection made after the fixture, meets `error` at its first read."""
    def meets(error):
        def fail(sock):
            raise error
        look_does(fail)
    return meets
