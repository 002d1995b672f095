"""USB discovery: which listed serial ports become master records and what the
records hold, the master-info read through the master drivers of the ports,
and the serial base driver's own answers. The port listing is replaced; the
ports it names are pseudo-terminals with emulated masters behind them, opened
with the real serial package."""
import subprocess
import sys
import textwrap
import threading

import pytest
import serial

from tarvix.base import Kolbrand
from transport_doubles import MASTER_INFO, TMG_VID, PtyUsbMaster, UsbBase, usb_port, zm

# The masters' read time-out, one of their own (not the default 1.5 s) for
# the rows to see, and long enough for the peer's thread, which a loaded host
# runs late, to answer a connect's identification: a silent master costs one
# such read.
LINE = {"timeout": 2.0}
IFM_VID, IFM_PID = 0x2630, 0x1060


class CannedBase(UsbBase):
    """Discovery with the master-info read replaced by a table: port address
    -> master info (an empty dict when the address is not in it)."""

    infos = {}

    def __init__(self):
        super().__init__()
        self.reads = []

    def _getMasterInfo(self, address, serialNumber=None, special=None, noLock=False):
        self.reads.append((address, serialNumber, special, noLock))
        return dict(self.infos.get(address, {})), "driver of %s" % address


class FixedPidBase(CannedBase):
    def discover(self, address=None, match=None, info=None, noLock=False):
        return self._getSerialMasters(IFM_VID, IFM_PID, address, match, info, noLock)


LISTING = [
    usb_port("/dev/ttyACM0", pid=0x0201, serial_number="AB12"),
    usb_port("/dev/ttyACM1", pid=0x0203, serial_number="ab12"),
    usb_port("/dev/ttyACM2", pid=0x0203, serial_number=None),
    usb_port("/dev/ttyS0", vid=None, pid=None, serial_number=None, manufacturer=None),
    usb_port("/dev/ttyUSB0", vid=IFM_VID, pid=IFM_PID, serial_number="AB12"),
    usb_port("/dev/ttyUSB1", vid=IFM_VID, pid=0x1061, serial_number="X"),
]


def devices(result):
    if isinstance(result, list):
        return [record.address for record in result]
    return result.address


@pytest.fixture
def canned(usb_bases, listed):
    listed.extend(LISTING)
    return usb_bases(CannedBase)


@pytest.mark.parametrize("address, match, found", [
    (None, None, ["/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"]),
    (None, {}, ["/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"]),
    (None, {"usbpid": 0}, ["/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"]),
    (None, {"usbpid": 515}, ["/dev/ttyACM1", "/dev/ttyACM2"]),
    (None, {"serial": "AB12"}, ["/dev/ttyACM0"]),
    (None, {"serial": "ab12"}, ["/dev/ttyACM1"]),
    (None, {"serial": 0}, ["/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"]),
    (None, {"serial": None}, ["/dev/ttyACM2"]),
    (None, {"serial": "ab12", "usbpid": 0x0201}, []),
    ("/dev/ttyACM1", None, "/dev/ttyACM1"),
    ("/DEV/TTYACM1", None, "/dev/ttyACM1"),
    ("/dev/ttyACM1", {"usbpid": 0x0201}, []),
    ("/dev/ttyUSB0", None, []),
    ("/dev/ttyACM9", None, []),
])
def test_ports_kept_by_ids_serial_number_and_address(canned, address, match, found):
    assert devices(canned.discover(address, match)) == found


@pytest.mark.parametrize("match, found", [
    (None, ["/dev/ttyUSB0"]),
    ({"usbpid": 0x1061}, ["/dev/ttyUSB0"]),
    ({"serial": "X"}, []),
])
def test_a_base_driver_with_its_own_product_id_ignores_the_filters(usb_bases, listed, match, found):
    listed.extend(LISTING)
    drv = usb_bases(FixedPidBase)
    assert devices(drv.discover(None, match)) == found


@pytest.mark.parametrize("ports", [[], [usb_port("/dev/ttyS0", vid=None, pid=None)]])
@pytest.mark.parametrize("address", [None, "/dev/ttyS0"])
def test_no_fitting_port_gives_an_empty_list(usb_bases, listed, ports, address):
    listed.extend(ports)
    assert usb_bases(CannedBase).discover(address) == []


INFO = {"Vendor ID": 0x0001, "Device ID": 0x020304, "Vendor": "Test vendor", "Product Name": "Test master",
        "Product Code": "TM-1", "Firmware Version": "3.0.1", "Serial Number": "AB12"}


def test_a_record_from_the_master_info(canned, monkeypatch):
    monkeypatch.setattr(CannedBase, "infos", {"/dev/ttyACM0": INFO})
    record = canned.discover("/dev/ttyACM0")
    assert (record.address, record.mac, record.name) == ("/dev/ttyACM0", None, "ttyACM0")
    assert (record.vendorId, record.deviceId) == (0x0001, 0x020304)
    assert (record.vendor, record.productName, record.productCode, record.fwVersion) == \
        ("Test vendor", "Test master", "TM-1", "3.0.1")
    assert record.serial == "AB12"
    assert record.special == {"USB VID": TMG_VID, "USB PID": 0x0201, "USB Manufacturer": "Pepperl+Fuchs"}
    assert list(record.special) == ["USB VID", "USB PID", "USB Manufacturer"]
    assert record._master == "driver of /dev/ttyACM0"
    assert canned.reads == [("/dev/ttyACM0", "AB12", record.special, False)]


@pytest.mark.parametrize("manufacturer, vendor", [("  Pepperl+Fuchs \t", "Pepperl+Fuchs"), (None, "")])
def test_a_record_from_the_usb_descriptor_when_the_master_gives_no_info(usb_bases, listed, manufacturer, vendor):
    listed.append(usb_port("/dev/ttyACM0", pid=0x0203, serial_number=None, manufacturer=manufacturer,
                           description="SiLink2 Master", product="SiLink2"))
    record = usb_bases(CannedBase).discover("/dev/ttyACM0")
    assert (record.vendorId, record.deviceId) == (TMG_VID, 0x0203)
    assert (record.vendor, record.productName, record.productCode, record.fwVersion) == \
        (vendor, "SiLink2 Master", "SiLink2", None)
    assert record.special["USB Manufacturer"] == vendor
    assert record.serial is None


def test_info_given_with_the_address_is_used_without_a_read(canned):
    record = canned.discover("/dev/ttyACM1", None, INFO)
    assert canned.reads == []
    assert record._master is None and record.productName == "Test master" and record.serial == "ab12"


def test_info_given_without_an_address_is_ignored(canned):
    records = canned.discover(None, {"serial": "AB12"}, INFO)
    assert canned.reads == [("/dev/ttyACM0", "AB12", records[0].special, False)]
    assert records[0].productName == "IO-Link USB Master"


def test_no_lock_goes_to_the_master_info_read_but_the_discovery_locks(canned):
    seen = []
    original = canned._getMasterInfo

    def read(address, serialNumber=None, special=None, noLock=False):
        seen.append(canned._threadLock.locked())
        return original(address, serialNumber, special, noLock)
    canned._getMasterInfo = read
    canned.discover("/dev/ttyACM0", noLock=True)
    assert seen == [True]
    assert canned.reads[0][3] is True
    assert not canned._threadLock.locked()


def test_each_kept_port_adds_a_discovery_duration(canned):
    canned.discover()
    canned.discover(None, {"usbpid": 515})
    counts = [canned._getStat(d).discoveryAllDuration.count for d in ("/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2")]
    assert counts == [1, 2, 2]


def test_a_missing_key_in_the_master_info_ends_the_discovery(canned, monkeypatch):
    info = dict(INFO)
    del info["Firmware Version"]
    monkeypatch.setattr(CannedBase, "infos", {"/dev/ttyACM1": info})
    with pytest.raises(KeyError, match="Firmware Version"):
        canned.discover()
    assert not canned._threadLock.locked()
    assert canned._getStat("/dev/ttyACM0").discoveryAllDuration.count == 1


# --- discovery through master drivers and emulated masters ------------------------------------


@pytest.fixture
def two_masters(pty_master, listed):
    first = pty_master()
    second = pty_master(firmware=b"402", vendorId=0x0002, deviceId=0x000777)
    listed.append(usb_port(first.device, serial_number="S1"))
    listed.append(usb_port(second.device, pid=0x0203, serial_number=None, manufacturer=None))
    return first, second


def test_a_first_discovery_leaves_a_checked_master_driver_per_port(usb_base, registry, two_masters):
    first, second = two_masters
    records = usb_base.discover()
    assert [r.address for r in records] == [first.device, second.device]
    one, two = records
    assert (one.vendorId, one.deviceId, one.fwVersion, one.serial) == (1, 0x020304, "3.0.1", "S1")
    # A port without serial number: no second discovery under the held lock.
    assert (two.vendorId, two.deviceId, two.fwVersion, two.serial) == (2, 0x000777, "4.0.2", None)
    assert two.special == {"USB VID": TMG_VID, "USB PID": 0x0203, "USB Manufacturer": ""}
    for record in records:
        master = record._master
        assert isinstance(master, PtyUsbMaster)
        assert registry.getMasterDriver(record.address) is master
        assert not master.connected() and master.handle is None
        assert master._masterInfo["Serial Number"] == record.serial
        assert {k: master._masterInfo[k] for k in record.special} == record.special
    assert registry.getActiveMasterAddresses() == []


def test_a_second_discovery_checks_the_registered_master_drivers_again(usb_base, registry, two_masters):
    first_records = usb_base.discover()
    for record in first_records:
        record._master.journal.clear()
    records = usb_base.discover()
    assert [r._master for r in records] == [r._master for r in first_records]
    for record in records:
        assert record._master.journal == [("identify", False), ("stopEventTimer",)]
        assert not record._master.connected()
    assert [r.fwVersion for r in records] == ["3.0.1", "4.0.2"]


def test_a_connected_master_is_only_asked_for_its_info(usb_base, registry, two_masters):
    first, _ = two_masters
    master = PtyUsbMaster(usb_base, first.device, dict(LINE), connect=True)
    port = master.handle
    master.journal.clear()
    record = usb_base.discover(first.device)
    assert record._master is master
    # Read under the master's lock, which the discovery takes for it.
    assert master.journal == [("identify", True)]
    assert master.connected() and master.handle is port


def test_master_info_of_a_port_without_master_driver(usb_base, registry, two_masters):
    first, _ = two_masters
    info = usb_base.getMasterInfo(first.device)
    assert (info["Product Name"], info["Serial Number"], info["USB PID"]) == ("Test master", "S1", 0x0201)
    master = registry.getMasterDriver(first.device)
    assert not master.connected() and master._masterInfo is info
    assert usb_base.getMasterInfo(first.device) == info


def test_a_silent_master_ends_the_discovery(usb_base, registry, two_masters):
    _, second = two_masters
    second.model.fault("silence", MASTER_INFO, count=100)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        usb_base.discover()
    assert not usb_base._threadLock.locked()
    assert registry.getActiveMasterAddresses() == []
    assert not registry.checkMasterDriver(second.device)


def test_a_busy_port_is_reported_from_its_usb_descriptor(usb_base, registry, two_masters):
    first, second = two_masters
    other_program = serial.Serial(second.device, 115200, timeout=0.1, exclusive=True)
    try:
        one, two = usb_base.discover()
    finally:
        other_program.close()
    assert one.productName == "Test master"
    assert (two.vendorId, two.deviceId, two.productName, two.fwVersion, two._master) == \
        (TMG_VID, 0x0203, "IO-Link USB Master", None, None)
    assert not registry.checkMasterDriver(second.device)


def test_a_master_that_moved_keeps_later_discoveries_working(usb_base, registry, two_masters, pty_master, listed):
    # The master reappears under a new device name; its driver reconnects
    # there. The next discovery describes the port held open by the master
    # driver that holds it, read over its line, and makes no second master
    # driver for the new name.
    first, _ = two_masters
    master = PtyUsbMaster(usb_base, first.device, dict(LINE), connect=True)
    moved = pty_master()
    listed[0] = usb_port(moved.device, serial_number="S1")
    master.reconnect()
    master.journal.clear()
    records = usb_base.discover()
    assert [r.address for r in records][0] == moved.device
    assert records[0]._master is master
    assert records[0].fwVersion == "3.0.1"
    assert master.journal == [("identify", True)]
    assert not registry.checkMasterDriver(moved.device)
    assert master.handle.is_open


def test_a_name_left_by_a_moved_master_is_not_described_by_it(usb_base, registry, two_masters, pty_master, listed):
    # The master moved to a new name and its driver went with it; another
    # master now has the name the driver is registered under. That port is
    # not the driver's line: the driver does not describe it.
    first, _ = two_masters
    master = PtyUsbMaster(usb_base, first.device, dict(LINE), connect=True)
    moved = pty_master()
    listed[:] = [usb_port(moved.device, serial_number="S1")]
    master.reconnect()
    listed[:] = [usb_port(first.device, serial_number="S7"), usb_port(moved.device, serial_number="S1")]
    master.journal.clear()
    stranger, own = usb_base.discover()
    assert (stranger.address, stranger._master, stranger.fwVersion) == (first.device, None, None)
    assert (own.address, own._master, own.fwVersion) == (moved.device, master, "3.0.1")
    assert master.journal == [("identify", True)]
    assert registry.getMasterDrivers() == [master]


def test_a_busy_connected_master_is_described_by_its_last_identification(usb_base, two_masters):
    first, _ = two_masters
    master = PtyUsbMaster(usb_base, first.device, dict(LINE), connect=True)
    master.journal.clear()
    # The discovery does not wait for a busy master.
    with master._threadLock:
        record = usb_base.discover(first.device)
    assert master.journal == []
    assert record._master is master and record.fwVersion == "3.0.1" and record.serial == "S1"
    usb_base.discover(first.device)
    assert master.journal == [("identify", True)]


def test_discovery_and_reconnect_do_not_wait_for_each_other(usb_base, two_masters):
    # A discovery holds the base driver's lock and then takes the master's;
    # reconnect rediscovers before it takes the master's lock. Both in
    # parallel must finish.
    first, _ = two_masters
    master = PtyUsbMaster(usb_base, first.device, dict(LINE), connect=True)
    errors = []

    def run(work):
        try:
            for _ in range(5):
                work()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)
    threads = [threading.Thread(target=run, args=(master.reconnect,)),
               threading.Thread(target=run, args=(lambda: usb_base.discover(noLock=False),))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == [], errors



def test_a_discovery_leaves_alone_a_master_whose_reconnect_swaps_its_port(usb_base, two_masters):
    # A reconnect on the same device closes the old descriptor and opens the
    # new one under the master's lock. A discovery in between must neither
    # open the device under it nor disconnect the master.
    first, _ = two_masters
    master = PtyUsbMaster(usb_base, first.device, dict(LINE), connect=True)
    master.journal.clear()
    with master._threadLock:
        master.handle.close()
        record = usb_base.discover(first.device)
        # the reconnect's exclusive open still finds the device free
        serial.Serial(first.device, 115200, timeout=0.1, exclusive=True).close()
    assert master.journal == []
    assert record._master is master and record.fwVersion == "3.0.1" and record.serial == "S1"
    assert master._connected


def test_a_discovery_and_a_reconnect_of_a_master_whose_port_closed_both_finish(usb_base, two_masters, monkeypatch):
    # The master counts as not connected, so the discovery connects it in
    # check mode, which takes the master's lock; the reconnect, started while
    # the discovery holds the base driver's lock, must not be holding the
    # master's lock while it waits for the base driver's.
    first, _ = two_masters
    master = PtyUsbMaster(usb_base, first.device, dict(LINE), connect=True)
    master.handle.close()
    assert not master.connected()
    rediscovering = threading.Event()
    errors = []

    def run(work):
        try:
            work()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    reconnecting = threading.Thread(target=run, args=(master.reconnect,), daemon=True)
    discover = usb_base.discover

    def discover_noting_the_reconnect(*args, **kwargs):
        if threading.current_thread() is reconnecting:
            rediscovering.set()
        return discover(*args, **kwargs)
    monkeypatch.setattr(usb_base, "discover", discover_noting_the_reconnect)
    listing = serial.tools.list_ports.comports

    def listing_that_lets_the_reconnect_start(*args, **kwargs):
        if threading.current_thread() is discovering and not reconnecting.is_alive():
            reconnecting.start()
            rediscovering.wait(10)
        return listing(*args, **kwargs)
    monkeypatch.setattr(serial.tools.list_ports, "comports", listing_that_lets_the_reconnect_start)
    discovering = threading.Thread(target=run, args=(lambda: discover(),), daemon=True)
    discovering.start()
    discovering.join(20)
    reconnecting.join(20)
    assert rediscovering.is_set()
    assert not discovering.is_alive() and not reconnecting.is_alive()
    assert errors == [], errors
    assert not master._threadLock.locked() and not usb_base._threadLock.locked()


# --- the base driver's own answers ---------------------------------------------------------------


def test_a_second_active_base_driver_of_a_class_is_refused(usb_base, registry):
    with pytest.raises(Kolbrand.DriverException, match="^TMG-USB already active.$"):
        UsbBase()
    assert registry.getBaseDriver(UsbBase) is usb_base


def test_a_new_serial_base_driver_is_inactive(registry):
    class Plain(zm.SerialBaseDriver):
        @staticmethod
        def driverName():
            return "Plain"
    drv = Plain()
    assert (drv._active, drv._version, drv._build, drv._datum) == (False, None, None, None)
    assert drv.getDriverInfo() == {"name": "Plain", "version": None, "build": None, "date": None}
    assert not registry.checkBaseDriverActive(Plain)


def test_driver_info_and_get_master(usb_base, two_masters, registry):
    first, _ = two_masters
    assert usb_base.getDriverInfo() == {"name": "TMG-USB", "version": "1.0", "build": "7", "date": "2026-12-01"}
    record = usb_base.discover(first.device)
    master = registry.getMasterDriver(first.device)
    registry.removeMasterDriver(first.device)
    again = usb_base.getMaster(record, dict(LINE), True)
    assert again is not master and again.address == first.device and again.connected()


@pytest.mark.parametrize("paths", [(), (None,), (["/opt/drivers"],)])
def test_exist_always_answers_available(paths):
    assert zm.SerialBaseDriver.exist(*paths) == (True, False, None)


@pytest.mark.parametrize("vid, pid, expected", [
    (0x2843, 0x0201, ("Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB")),
    (0x2843, 0x0203, ("SICK SiLink 2 USB Master 2.0", "IOLA2US-01101")),
    (0x2630, 0x1060, ("ifm IO-Link USB Master", "AL1060")),
    (0x2843, 0x0202, ("vendor 10307, pid 514", "")),
    (0x2630, 0x0201, ("vendor 9776, pid 513", "")),
])
def test_usb_product_names(monkeypatch, vid, pid, expected):
    monkeypatch.setattr(zm.IoddBaseDriver, "_vidToStr", staticmethod(lambda vid, default="": "vendor %d" % vid))
    assert zm.SerialBaseDriver._usbToNameCode(vid, pid) == expected


def test_discovery_without_the_serial_package_fails_naming_it_and_frees_the_lock():
    code = textwrap.dedent("""
        import sys
        sys.modules["serial"] = None
        from tarvix.base import _Zentrope as zm

        class Base(zm.SerialBaseDriver):
            @staticmethod
            def driverName():
                return "TMG-USB"

        drv = Base()
        try:
            drv._getSerialMasters(0x2843, 0)
        except ImportError as error:
            print(type(error).__name__, error.name, drv._threadLock.locked())
        print(zm.SerialBaseDriver.exist())
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ModuleNotFoundError serial False", "(True, False, None)"]
