"""Fixtures of the TMG-IP master and device driver tests: UDP masters that
also answer the master commands (factory reset, set and get of the clock),
IO-Link devices with a Direct Parameter page 1, pauses recorded instead of
slept, or recorded as the test's own thread sleeps them, and sends that
return once the master has answered."""
import importlib
import threading

import pytest

from peers.tmg_master import FRAME, TmgDevice, telegram
from peers.tmg_udp import UdpMaster, UdpMasters


FACTORY_RESET = 0x9D
SET_RTC = 0xB5
GET_RTC = 0xB6


def page1(vendorId=0x0607, deviceId=0x020304, pdOutLen=2):
    """A Direct Parameter page 1: revision 1.1, 3 bytes in, `pdOutLen` bytes out."""
    return bytes([0x00, 0x00, 0x1E, 0x11, 0x11, 0x82, 0x80 | (pdOutLen - 1)]) + vendorId.to_bytes(2, "big") \
        + deviceId.to_bytes(3, "big") + bytes(4)


def iolink_device(pdIn=b"\x12\x34\x56", pdOutLen=2, params=None, **kwargs):
    params = {(0, 0): page1(pdOutLen=pdOutLen), **(params or {})}
    return TmgDevice(params=params, pdIn=pdIn, pdOutLen=pdOutLen, **kwargs)


class CommandMaster(UdpMaster):
    """A UDP master that also takes the master commands: its clock is `rtc`
    (seconds), `rtcRefused` makes it answer the set with a master error,
    `resets` keeps every factory reset telegram."""

    def __init__(self, ip, model=None):
        super().__init__(ip, model)
        self.rtc = 0
        self.rtcRefused = False
        self.resets = []

    def answer(self, request):
        if len(request) >= 5 and request[2] == FRAME:
            code = request[3]
            if code == FACTORY_RESET:
                self.resets.append(bytes(request))
                return [telegram(FACTORY_RESET, 0, b"\x00")]
            if code == SET_RTC:
                if self.rtcRefused:
                    return [telegram(0x02, 0, b"\x07")]
                self.rtc = int.from_bytes(request[5:], "big")
                return [telegram(SET_RTC, 0, b"\x00")]
            if code == GET_RTC:
                return [telegram(GET_RTC, 0, self.rtc.to_bytes(4, "big"))]
        return super().answer(request)


@pytest.fixture
def ipMasters(net):
    """Start command-taking UDP masters: `ipMasters(count=1)`, each with an
    IO-Link device on port 1 and an IO-Link vendor id other than 888 (so the
    plain TMG-IP master driver is chosen)."""
    fronts = []

    def start(count=1):
        made = [CommandMaster(ip) for ip in net.masterIps[:count]]
        for master in made:
            master.model.vendorId = 0x0123
            master.model.plug(1, iolink_device())
        if net.namespaced:
            fronts.append(UdpMasters(made, netns=net.netnsMasters, host=net.host))
        else:
            fronts.append(UdpMasters(made, host=net.host, broadcastBind="127.255.255.255"))
        return made

    yield start
    for front in fronts:
        front.close()


@pytest.fixture
def plugged():
    """`plugged(peer, port, params)`: an IO-Link device on `port` of the UDP
    master `peer`, with the ISDU values `params` besides its page 1."""
    def plug(peer, port, params):
        return peer.model.plug(port, iolink_device(params=params))
    return plug


@pytest.fixture
def connect(base, zm_module):
    """`connect(peer, **options)`: a connected TmgIpMasterDriver for the UDP
    master `peer` (port activation off unless asked), on one base driver."""
    made = {}

    def make(peer, connect=True, **options):
        if "drv" not in made:
            made["drv"] = base()
        opts = {"activatePorts": "off"}
        opts.update(options)
        return zm_module.TmgIpMasterDriver(made["drv"], peer.ip, opts, connect)

    yield make


@pytest.fixture
def answeredFirst(monkeypatch, readable):
    """`answeredFirst(master, peer)`: from now on a send of the master
    driver's base driver to the UDP master `peer` returns only once the peer
    has dealt with the datagram (answered it, or held or dropped its answer)
    and whatever it sent meanwhile waits on the driver's socket. The driver's
    wait then begins with the reply there: only a request whose reply the
    peer holds or drops waits its time out, however late the host runs the
    peer's thread."""
    def install(master, peer):
        base = master.baseDrv
        send = base._sendTMGdata

        def sendAnsweredFirst(address, data, wait=0):
            if address != peer.ip:
                return send(address, data, wait)
            asked = len(peer.requests)
            # Done with everything before, so that what it sends now counts.
            assert peer.waitDealt(asked), "the master did not finish its last datagram"
            sent = peer.sent
            result = send(address, data, wait)
            assert peer.waitDealt(asked + 1), "the master did not deal with the datagram"
            if peer.sent > sent:
                readable(base._udp)
            return result

        monkeypatch.setattr(base, "_sendTMGdata", sendAnsweredFirst)

    return install


@pytest.fixture
def zm_module():
    return importlib.import_module("tarvix.base._Zentrope")


@pytest.fixture
def sleeps(monkeypatch, zm_module):
    """Pauses asked of time.sleep, in seconds; none is slept."""
    asked = []
    monkeypatch.setattr(zm_module.time, "sleep", asked.append)
    return asked


@pytest.fixture
def pauses_here(monkeypatch, zm_module):
    """Pauses the test's own thread asks of time.sleep, in seconds; each is
    slept as asked, and other threads sleep as usual."""
    asked, me, sleep = [], threading.current_thread(), zm_module.time.sleep

    def recording(seconds):
        if threading.current_thread() is me:
            asked.append(seconds)
        sleep(seconds)

    monkeypatch.setattr(zm_module.time, "sleep", recording)
    return asked
