"""The ifm USB base, master and device drivers on ifm masters behind
pseudo-terminals: identity and discovery of the base driver, construction of
the master driver with its registrations (and of one whose master stays
silent), the status answers of a master without events, and the user's path
from discovery to a device's parameters and process data."""
import serial
import pytest

from ifm_usb_doubles import FAST, IFM_PID, IFM_VID, USUAL, usb_port


def addresses(records):
    return sorted(record.address for record in records)


# --- base driver --------------------------------------------------------------------


def test_base_driver_identity(zm, base):
    assert base.getDriverInfo() == {"name": "ifm-USB", "version": "1.6.1", "build": "0001", "date": "2023/01/15"}
    assert zm.IfmUsbSerialBaseDriver.driverName() == zm.IfmUsbSerial.driverName() == "ifm-USB"
    assert zm.IfmUsbSerialMasterDriver.driverName() == "ifm-USB"
    assert zm.IfmUsbSerialBaseDriver.getMasterDriverType() is zm.IfmUsbSerialMasterDriver
    assert zm.IfmUsbSerial.getBaseDriverType() is zm.IfmUsbSerialBaseDriver
    assert zm.IfmUsbSerial.getMasterDriverType() is zm.IfmUsbSerialMasterDriver
    assert zm.IfmUsbSerialMasterDriver.getBaseDriverType() is zm.IfmUsbSerialBaseDriver
    assert zm.IfmUsbSerialMasterDriver.getDriverType() is zm.IfmUsbSerial
    assert zm.IfmUsbSerialBaseDriver._masterEvents is zm.TmgIpBaseDriver._masterEvents
    assert base._active is True


def test_second_base_driver_is_refused(zm, K, base):
    with pytest.raises(K.DriverException, match="^ifm-USB already active.$"):
        zm.IfmUsbSerialBaseDriver()


@pytest.mark.parametrize("target", ["/dev/ttyACM0", None, 3])
def test_discovery_blink_is_not_supported(K, base, target):
    with pytest.raises(K.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink(target)


LISTING = [
    usb_port("/dev/ttyACM0"),
    usb_port("/dev/ttyACM1", serial_number="000175"),
    usb_port("/dev/ttyACM2", pid=0x1061),
    usb_port("/dev/ttyACM3", vid=0x0001, pid=0x0201),
    usb_port("/dev/ttyS0", vid=None, pid=None),
]


@pytest.mark.parametrize("address, match, found", [
    (None, None, ["/dev/ttyACM0", "/dev/ttyACM1"]),
    (None, {"usbpid": 0x1061}, ["/dev/ttyACM0", "/dev/ttyACM1"]),
    (None, {"serial": "000175"}, ["/dev/ttyACM1"]),
    ("/dev/ttyACM2", None, []),
    ("/dev/ttyS0", None, []),
])
def test_discovery_keeps_ifm_usb_ports_only(base, listed, address, match, found):
    listed.extend(LISTING)
    assert addresses(base.discover(address, match)) == found


def test_discovered_master_is_described_from_its_identification(base, peer):
    record = base.discover(peer.device)
    assert (record.address, record.productCode, record.serial) == (peer.device, "AL1350", "000174")
    assert record.special["USB VID"] == IFM_VID and record.special["USB PID"] == IFM_PID


# --- master driver ----------------------------------------------------------------


def test_master_built_connected_is_registered_as_active(master, registry, peer):
    assert master.connected() and master.handle is not None
    assert registry.getMasterDriver(peer.device) is master
    assert registry.getActiveMasterDriver(peer.device) is master
    assert master.numPorts == 4
    assert master._masterInfo["Product Code"] == "AL1350"


def test_master_built_without_connect_counted_its_ports_and_closed_the_port(zm, base, registry, peer):
    drv = zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL))
    assert not drv.connected() and drv.handle is None
    assert drv.numPorts == 4
    assert registry.getMasterDriver(peer.device) is drv
    assert not registry.checkActiveMasterDriver(peer.device)


@pytest.mark.parametrize("connect", [False, True])
def test_silent_master_gives_the_original_error_and_leaves_nothing_behind(zm, base, registry, peer, connect):
    peer.knob("silence")
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        zm.IfmUsbSerialMasterDriver(base, peer.device, dict(FAST), connect)
    assert registry.getMasterDrivers() == []
    assert not registry.checkActiveMasterDriver(peer.device)
    # The port was closed: it opens exclusively again.
    with serial.Serial(peer.device, exclusive=True):
        pass
    peer.clear()
    assert zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True).connected()


def test_second_master_driver_for_a_port_is_refused(zm, K, base, master, peer):
    with pytest.raises(K.DriverException):
        zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True)
    assert master.connected()


def test_status_of_a_master_without_events(master):
    assert master.getStatusEventAvailable() is False
    assert master.getStatusPdInvalid(0) is False
    assert master._getWrongDeviceInfo(0) is None


# A section, as the IP families read them, is one unknown key here.
@pytest.mark.parametrize("given, read", [
    ({"eventCollectionSize": 3, "timeout": 2.5}, True),
    ({"general": {"eventCollectionSize": 3, "timeout": 2.5}}, False),
    ({"ifm-USB": {"eventCollectionSize": 3, "timeout": 2.5}}, False),
    ({"ifm-usb": {"eventCollectionSize": 3, "timeout": 2.5}}, False),
])
def test_connect_reads_the_master_options_flat_and_no_section(base, peer, given, read):
    master = base.connect(peer.device, given)
    assert (master.getEventCollectionSize(), master._timeout) == ((3, 2.5) if read else (10, 1.5))
    assert master.eventCheckPeriod == 0  # ifm masters check for no events


def test_master_info_is_read_again_on_each_call(master, peer):
    before = len(peer.frames)
    info = master.getMasterInfo()
    assert info["Product Code"] == "AL1350" and info["Address"] == peer.device
    assert len(peer.frames) > before


def test_reconnect_after_disconnect(master, registry, peer):
    master.disconnect()
    assert master.handle is None and not registry.checkActiveMasterDriver(peer.device)
    master.connect()
    assert master.connected()
    assert master.read(0, 16) == b"ifm electronic gmbh"


# --- the user's path ----------------------------------------------------------------


def test_users_path_from_discovery_to_process_data(zm, base, registry, peer, front):
    record = base.discover()[0]
    assert record.address == peer.device
    # Discovery read the identification through a master driver it left
    # registered, disconnected.
    master = registry.getMasterDriver(record.address)
    master.connect()
    dev = zm.IfmUsbSerial(master, 0, front)
    dev.connect()
    assert dev.connected()
    assert dev.read(16) == b"ifm electronic gmbh"
    dev.write(24, 0, b"tag")
    assert dev.read(24) == b"tag"
    dev.writeProcessData(b"\x05")
    assert dev.getWriteProcessData() == b"\x05"
    assert isinstance(dev.readProcessData(), bytes)
    assert master.getDeviceInfo(0)["vendorName"] == "ifm electronic gmbh"
    dev.disconnect()
    assert not dev.connected()


@pytest.mark.parametrize("mode", ["SIO_INPUT", "INACTIVE"])
def test_device_on_a_port_the_master_cannot_activate(zm, K, base, peers, registry, front, mode):
    from peers.ifm_ip import IfmMasterModel
    peer = peers(IfmMasterModel(modes=[mode, "OPERATE"]))
    master = zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True)
    dev = zm.IfmUsbSerial(master, 0, front)
    with pytest.raises(K.NotSupportedError, match="not supported by ifm masters"):
        dev.connect()
    assert not dev.connected()


def test_device_connect_without_activation_reads_page_one(zm, base, peer, front):
    master = zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True)
    dev = zm.IfmUsbSerial(master, 1, front)
    dev.connect({"activatePorts": "off"})
    assert dev.connected()
    dev.disconnect()


def test_process_data_valid_flag_is_not_supported(zm, K, master, front):
    dev = zm.IfmUsbSerial(master, 0, front)
    with pytest.raises(K.NotSupportedError):
        dev.setWriteProcessDataValid(True)


def test_master_refused_by_the_registry_after_connect_leaves_nothing_behind(zm, K, base, registry, peer,
                                                                              monkeypatch):
    def refuse(address, master):
        raise K.DriverException("Driver already registered: %s." % address)

    monkeypatch.setattr(registry, "addMasterDriver", refuse)
    with pytest.raises(K.DriverException, match="already registered"):
        zm.IfmUsbSerialMasterDriver(base, peer.device, dict(USUAL), True)
    assert not registry.checkActiveMasterDriver(peer.device)
    with serial.Serial(peer.device, exclusive=True):
        pass
