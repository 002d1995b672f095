"""The TMG USB family's own operations: the base driver, the master driver's
port settings guard, master info, JSON rendering, command set and request
path, the device driver's valid flag, the event hooks and the data storage
chunk rule."""
import json

import pytest
import serial

from tarvix.base import Kolbrand

from tmg_usb_doubles import fast_after, made_master, zm
from peers.tmg_master import DS_CHUNK, DS_DOWNLOAD, telegram

Mode = zm.IoddMasterDriver.Mode
Dio = zm.IoddMasterDriver.DioMode
DsCfg = zm.IoddMasterDriver.DataStorageCfg


@pytest.fixture
def connected(base, peers):
    peer = peers()
    return made_master(base, peer.device), peer


def test_the_base_driver_names_its_family(base):
    assert base.getDriverInfo() == {"name": "TMG-USB", "version": "1.6.0", "build": "0002", "date": "2022/10/21"}
    assert zm.TmgUsbSerialBaseDriver._masterEvents is zm.TmgIpBaseDriver._masterEvents
    assert zm.TmgUsbSerial.getMasterDriverType() is zm.TmgUsbSerialBaseDriver.getMasterDriverType()
    assert zm.TmgUsbSerial.getBaseDriverType().driverName() == "TMG-USB"
    with pytest.raises(Kolbrand.DriverException, match="TMG-USB already active."):
        zm.TmgUsbSerialBaseDriver()
    with pytest.raises(Kolbrand.NotSupportedError, match="Not supported by this master"):
        base.discoveryBlink("anything")


# The USB masters take the options of a connect as they are: a section, as
# the IP families read them, is one unknown key.
@pytest.mark.parametrize("given, read", [
    ({"eventCheckPeriod": 2.0, "eventCollectionSize": 3}, True),
    ({"general": {"eventCheckPeriod": 2.0, "eventCollectionSize": 3}}, False),
    ({"TMG-USB": {"eventCheckPeriod": 2.0, "eventCollectionSize": 3}}, False),
    ({"tmg-usb": {"eventCheckPeriod": 2.0, "eventCollectionSize": 3}}, False),
])
def test_connect_reads_the_master_options_flat_and_no_section(base, peers, given, read):
    peer = peers()
    master = base.connect(peer.device, dict(given))
    assert (master.eventCheckPeriod, master.getEventCollectionSize()) == ((2.0, 3) if read else (0.5, 10))


@pytest.mark.parametrize("kwargs, message", [
    ({"pinCQ": Mode.OPERATE_FALLBACK}, 'Setting mode "OPERATE_FALLBACK" not supported by this master.'),
    ({"pinCQ": Mode.PREOPERATE_FALLBACK}, 'Setting mode "PREOPERATE_FALLBACK" not supported by this master.'),
    ({"pinCQ": Mode.FALLBACK, "pinDIO": Dio.INPUT}, 'Setting mode "FALLBACK" not supported by this master.'),
    ({"pinDIO": Dio.INPUT}, "Setting DIO mode not supported by this master."),
    ({"dsCfg": DsCfg.UPLOAD}, 'Setting data storage config "UPLOAD" not supported by this master.'),
])
def test_port_settings_these_masters_lack_are_refused_before_sending(connected, kwargs, message):
    drv, peer = connected
    before = len(peer.model.requests)
    with pytest.raises(Kolbrand.NotSupportedError) as failure:
        drv.setPortConfig(0, **kwargs)
    assert str(failure.value) == message
    assert len(peer.model.requests) == before


def test_a_mode_the_master_does_not_take_is_reported(connected, monkeypatch):
    drv, peer = connected
    monkeypatch.setattr(peer.model.ports[3], "setConfigBlock", lambda block: None)
    with pytest.raises(Kolbrand.DriverException) as failure:
        drv.setPortConfig(3, Mode.SIO_INPUT)
    assert str(failure.value) == "Could not set mode %s to SIO_INPUT" % drv.getPortMode(3)


def test_master_info_and_rendering(connected):
    drv, peer = connected
    assert drv.getMasterInfo()["Address"] == peer.device
    shown = json.loads(repr(drv))["IoddMasterDriver"]
    assert shown["address"] == peer.device and shown["connected"] is True
    assert shown["masterInfo"]["Firmware Version"] == "3.0.1"
    assert len(shown["portInfo"]) == 4
    peer.model.fault("silence", count=5)
    assert json.loads(repr(drv))["IoddMasterDriver"]["masterInfo"] == "timed out"
    drv.disconnect()
    assert json.loads(repr(drv))["IoddMasterDriver"]["masterInfo"] == "undefined"


def test_transparent_mode_is_refused(connected):
    drv, _ = connected
    assert drv.commands.getNames() == ("setTransparentMode",)
    with pytest.raises(Kolbrand.DriverException, match="Transparent-Mode yet not supported."):
        drv.commands.setTransparentMode(baudrate=9600)


@pytest.mark.parametrize("flag, command", [(True, 6), (False, 7), (None, 7)])
def test_the_device_sets_the_valid_flag_by_port_command(connected, front, flag, command):
    drv, peer = connected
    dev = zm.TmgUsbSerial(drv, 1, front)
    dev.setWriteProcessDataValid(flag)
    assert peer.model.requests[-1] == bytes([7, 0, 2, 1, 1, 0, command])


def test_request_path_error_mapping(connected):
    drv, peer = connected
    peer.model.fault("masterError", error=9)
    with pytest.raises(Kolbrand.DriverException, match="Unexpected master error code %s: 9" % peer.device):
        drv._processTMG("0600021500" + "01", None)
    assert drv._processTMG("0500026700", None, "68", raiseErr=False, errStr="x")[0] is None
    with pytest.raises(Kolbrand.DriverException, match="^custom$"):
        drv._processTMG("0500026700", None, 0x68, errStr="custom")


def test_event_hooks_and_device_flags(connected):
    drv, peer = connected
    assert drv.getMasterEventDef() is zm.TmgIpBaseDriver._masterEvents
    assert drv.isMasterEventCode(16) is True and drv.isMasterEventCode(0x7777) is False
    assert drv.getMasterEventName(0x7777) == zm.TmgIpBaseDriver.getMasterEventName(0x7777)
    assert drv.getLostDeviceInfo(2) is False and drv._getWrongDeviceInfo(2) is None
    peer.model.injectEvent(2, 16, mode=0xC0, source=1)
    drv._lastEventCheckTime -= 2
    assert drv.getStatusEventAvailable(2) is True
    assert drv.getLostDeviceInfo(2) is True
    port, event = drv.readEvent()
    assert port == 2 and event[0] == 16
    assert drv.readEvent(2) == (None, None)


def test_events_are_handed_out_in_arrival_order(connected):
    drv, peer = connected
    for port in (2, 0, 2):
        peer.model.injectEvent(port, 0x1800 + port)
    drv._lastEventCheckTime -= 2
    assert drv.readEvent(2)[0] == 2
    assert [drv.readEvent()[0] for _ in range(2)] == [0, 2]
    assert drv.readEvent() == (None, None)


def test_only_the_last_data_storage_chunk_waits_for_its_confirmation(connected):
    drv, peer = connected
    image = bytes(range(40))  # three chunks of at most 16 bytes
    drv._lastEventCheckTime -= 5
    drv.setDataStorage(0, 0x0607, 0x020304, 0, [(0x40, 0)], {0x40: {0: image}}, None)
    chunks = [r for r in peer.model.requests if r[3] == DS_CHUNK]
    assert [c[5] for c in chunks][-1] & 0x80
    assert all(not c[5] & 0x80 for c in chunks[:-1])
    assert drv._eventCheckDisabled == 0 and not drv._threadLock.locked()
    content = drv.getDataStorage(0)
    assert content[4] == {0x40: {0: image}} and content[5] is None


@pytest.mark.parametrize("content, refusal", [
    ((0x10000, 1, 2, [], {}), r"vid out of range \(0\.\.65535\): 65536"),
    ((1, 1, 2, [(0x10, 0)], {0x10: {0: bytes(256)}}), r"data storage value too long \(0\.\.255\): 256"),
])
def test_content_the_image_builder_refuses_starts_no_transfer(connected, content, refusal):
    drv, peer = connected
    with pytest.raises(ValueError, match="^%s$" % refusal):
        drv.setDataStorage(0, *content, None)
    assert not [r for r in peer.model.requests if r[3] in (DS_DOWNLOAD, DS_CHUNK)]
    assert drv._eventCheckDisabled == 0 and not drv._threadLock.locked()


def test_a_failed_transfer_resumes_event_checking_and_frees_the_lock(connected):
    drv, peer = connected
    drv.disableEventChecking()
    peer.model.fault("silence", 0x16)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        drv.getDataStorage(0)
    assert drv._eventCheckDisabled == 1 and not drv._threadLock.locked()


@pytest.mark.parametrize("firmware, v3", [(b"301", True), (b"290", False)])
def test_the_image_version_follows_the_firmware(base, peers, firmware, v3):
    from tmg_usb_doubles import usb_model
    peer = peers(usb_model(firmware=firmware))
    drv = made_master(base, peer.device)
    seen = []
    real = drv._genDataStorageData
    drv._genDataStorageData = lambda *args: (seen.append(args[-1]), real(*args))[1]
    drv.setDataStorage(0, 1, 2, 3, [(0x40, 0)], {0x40: {0: b"\x01"}}, None)
    assert seen == [v3]


class Refused(Exception):
    pass


def _refuse(*args, **kwargs):
    raise Refused("refused")


@pytest.mark.parametrize("fault", ["event timer", "no front object"])
def test_connect_whose_event_timer_cannot_start_leaves_the_master_closed(base, peers, registry, front, monkeypatch,
                                                                         fault):
    peer = peers()
    drv = made_master(base, peer.device, connect=False)
    if fault == "event timer":
        # The driver calls its own steps through the object.
        vars(drv)["_setupEventTimer"] = _refuse
        expected = pytest.raises(Refused)
    else:
        monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", None)
        expected = pytest.raises(Kolbrand.DriverException, match="no front object registered")
    with expected:
        fast_after(drv, drv.connect, activatePorts=False)
    assert not drv.connected() and drv._eventTimer is None and drv.handle is None
    assert not registry.checkActiveMasterDriver(peer.device)
    vars(drv).pop("_setupEventTimer", None)
    monkeypatch.setattr(Kolbrand.CommonDriverManager, "iodd", front)
    fast_after(drv, drv.connect, activatePorts=False)
    assert drv.connected() and registry.getActiveMasterDriver(peer.device) is drv
