"""The user's path over a pseudo-terminal: discover the master, create and
connect its driver, set parameters and port configuration, connect a port's
device driver, process data, events into collections and callbacks, a short
stream, data-storage upload and download, disconnect and close; nothing is
left registered, running or open. A short stream's stop answers with what
the master sent, however late the host runs the stream's tick."""
import threading

import pytest

from tarvix.base import Kolbrand

from tmg_usb_doubles import USUAL, fast_after, made_master, usb_model, zm
from peers.races import LateStreamTick, outcomeHere
from peers.tmg_master import event_telegram

Mode = zm.IoddMasterDriver.Mode


def test_discovery_names_the_master_from_its_own_info(base, peers):
    peer = peers()
    records = base.discover()
    assert [r.address for r in records] == [peer.device]
    assert records[0].serial == "TMG0001"
    one = base.discover(peer.device)
    assert one.address == peer.device
    # the probe left a checked, closed master driver behind
    probe = zm.IoddBaseDriver.commonDrivers.getMasterDriver(peer.device)
    assert probe.handle is None and not probe.connected()
    assert probe._masterInfo["Serial Number"] == "TMG0001"
    assert probe.commands.getNames() == ("setTransparentMode",)


# Every product of the vendor id, the two named masters and any other; a
# product id in `match` keeps that product only.
@pytest.mark.parametrize("pid, match, kept", [
    (0x0201, None, True),
    (0x0203, None, True),
    (0x02FF, None, True),
    (0x0203, {"usbpid": 0x0203}, True),
    (0x02FF, {"usbpid": 0x0201}, False),
])
def test_discovery_keeps_every_product_of_the_vendor_unless_one_is_matched(base, peers, pid, match, kept):
    peer = peers(pid=pid)
    assert [r.address for r in base.discover(match=match)] == ([peer.device] if kept else [])


def test_the_users_path(base, peers, front):
    peer = peers()
    model = peer.model
    address = base.discover(peer.device).address
    drv = zm.IoddBaseDriver.commonDrivers.getMasterDriver(address)
    fast_after(drv, drv.connect)
    assert drv.connected()
    assert drv.numPorts == 4
    info = drv.getMasterInfo()
    assert info["Address"] == peer.device and info["Firmware Version"] == "3.0.1"

    # parameters over the master
    assert bytes(drv.read(0, 0x40, 0, None, None)) == b"\x01\x02\x03"
    drv.write(0, 0x40, 0, b"\x09\x08", None)
    assert model.ports[0].device.isdu[(0x40, 0)] == b"\x09\x08"

    # port configuration, read back
    drv.setPortConfig(2, Mode.SIO_INPUT)
    assert drv.getPortMode(2) == Mode.SIO_INPUT

    # the device driver of port 0
    dev = zm.TmgUsbSerial(drv, 0, front)
    dev.connect({"portMode": "OPERATE"}, front)
    assert dev.connected()
    assert bytes(dev.read(0x40)) == b"\x09\x08"
    pdIn = dev.readProcessData()
    assert bytes(pdIn) == b"\x12\x34"
    dev.writeProcessData(b"\x55")
    assert bytes(model.ports[0].pdOut) == b"\x55"
    dev.setWriteProcessDataValid(True)
    assert model.requests[-1] == bytes.fromhex("07000201000006")

    # events: into the port's collection and to its callback, from the
    # event timer's poll of the quiet line
    seen = threading.Event()
    got = []

    def callback(port, code):
        got.append((port, code))
        seen.set()
    drv.setEventCallback(1, callback, front)
    peer.send(event_telegram(1, 0x1800, mode=0xC0, source=0))
    assert seen.wait(10)
    assert got[0] == (1, 0x1800)
    assert [e for e in drv.getEventCollection(1)]

    # a short stream of port 0
    drv.streamProcessDataStart(0, sampleTimeMs=10)
    assert model._streamPort == 0
    table = drv.streamProcessDataStop(0, maxNumber=3)
    assert len(table.rows) >= 1
    assert model._streamPort is None

    # data storage: download an image, upload it again
    drv.setDataStorage(0, 0x0607, 0x020304, 0x1234, [(0x40, 0)], {0x40: {0: b"\x09\x08"}}, None)
    assert model.ports[0].dsBuffer
    content = drv.getDataStorage(0)
    assert content[:5] == (0x0607, 0x020304, 0x1234, [(0x40, 0)], {0x40: {0: b"\x09\x08"}})

    dev.disconnect()
    drv.disconnect()
    assert not drv.connected() and drv.handle is None
    base.close()
    assert zm.IoddBaseDriver.commonDrivers.getActiveMasterAddresses() == []


# The samples of port 0 the master sends right after the start of its stream
# (their process data), and the answer of a stop that comes before the
# stream's tick has run: a table of those samples, or, from a master that
# sent none, the refusal.
@pytest.mark.parametrize("sent, answer", [
    ([b"\x01\x01", b"\x02\x02", b"\x03\x03"], [b"\x01\x01", b"\x02\x02", b"\x03\x03"]),
    ([], ("VelumetException", "No stream data found")),
], ids=["three-samples", "silent"])
def test_a_stop_right_after_the_start_answers_with_what_the_master_sent(base, peers, sent, answer):
    peer = peers()
    # The master streams the test's samples only.
    peer.streamPeriod = 3600
    drv = made_master(base, peer.device, after=USUAL)
    device = peer.model.ports[0].device
    with LateStreamTick(drv):
        drv.streamProcessDataStart(0, sampleTimeMs=10)
        for pd in sent:
            device.pdIn[:] = pd
            peer.model.streamSamples(1)
        for telegram in peer.model.drain():
            peer.send(telegram)
        outcome = outcomeHere(lambda: drv.streamProcessDataStop(0, maxNumber=3))
    got = ([bytes(row[1]) for row in outcome.value.rows] if outcome.error is None
           else (type(outcome.error).__name__, str(outcome.error)))
    assert got == answer
    assert drv.isStreamingActive() is None and peer.model._streamPort is None
