"""The serial connection of a USB master: connect, disconnect and reconnect
against an emulated master behind a pseudo-terminal, opened with the real
serial package; the options and the pause counter of the event poll."""
import pytest
import serial

from tarvix.base import Kolbrand
from transport_doubles import MASTER_INFO, PtyUsbMaster, usb_port, zm

# The masters' read time-out, one of their own (not the default 1.5 s) for
# the rows to see, and long enough for the peer's thread, which a loaded host
# runs late, to answer a connect's identification: a silent master costs one
# such read.
LINE = {"timeout": 2.0}


class Bare(zm.UsbSerialMasterDriver):
    """The mixin alone, for what needs no master behind it."""


# --- construction and options -----------------------------------------------------------------


def test_a_new_master_has_a_closed_port_and_default_line_settings():
    master = Bare(None, "/dev/ttyACM0")
    assert list(vars(master)) == ["handle", "_eventCheckDisabled", "minEventcheckTime", "_lastEventCheckTime",
                                  "_pdStreamBuffer", "_hasConnErr", "_timeout", "_recvRetries"]
    assert (master.handle, master._eventCheckDisabled, master.minEventcheckTime) == (None, 0, 1.0)
    assert (master._hasConnErr, master._timeout, master._recvRetries) == (False, 1.5, 3)
    assert master._pdStreamBuffer.empty()


@pytest.mark.parametrize("options, timeout, retries", [
    (None, 1.5, 3),
    ({}, 1.5, 3),
    ({"timeout": 3}, 3, 3),
    ({"timeout": 0.25, "receiveRetries": 5}, 0.25, 5),
    ({"receiveRetries": 0}, 1.5, 1),
    ({"receiveRetries": -5}, 1.5, 1),
    ({"receiveRetries": "7"}, 1.5, 7),
    ({"receiveRetries": 2.9}, 1.5, 2),
])
def test_line_options(options, timeout, retries):
    master = Bare(None, "/dev/ttyACM0", options)
    assert (master._timeout, master._recvRetries) == (timeout, retries)
    assert type(master._timeout) is type(timeout)


@pytest.mark.parametrize("timeout", [0, -1, None, "1.5", False, float("nan")])
def test_a_read_time_out_that_is_no_positive_number_is_refused(timeout):
    master = Bare(None, "/dev/ttyACM0")
    with pytest.raises(ValueError, match='"timeout" must be a number of seconds above 0'):
        master.refreshOptions({"timeout": timeout, "receiveRetries": 9})
    assert (master._timeout, master._recvRetries) == (1.5, 3)


def test_an_unreadable_retry_count_fails_after_the_time_out_is_taken():
    master = Bare(None, "/dev/ttyACM0")
    with pytest.raises(ValueError):
        master.refreshOptions({"timeout": 0.5, "receiveRetries": "many"})
    assert (master._timeout, master._recvRetries) == (0.5, 3)


def test_the_event_poll_pause_counter_nests_without_bounds():
    master = Bare(None, "/dev/ttyACM0")
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 1
    master.enableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == -1


class FakePort:
    def __init__(self, is_open=True):
        self.is_open = is_open

    def isOpen(self):
        return self.is_open


@pytest.mark.parametrize("flag, port, connected", [
    (False, FakePort(), False),
    (True, None, False),
    (True, FakePort(False), False),
    (True, FakePort(True), True),
])
def test_connected_needs_the_flag_and_an_open_port(flag, port, connected):
    master = Bare(None, "/dev/ttyACM0")
    master._connected = flag
    master.handle = port
    assert bool(master.connected()) is connected


def test_usb_master_info_without_a_port_asks_nothing():
    class Asking(Bare):
        def getMasterInfo(self, noLock=False):
            raise AssertionError("asked the master")
    assert Asking(None, "/dev/ttyACM0").getUsbMasterInfo("A1B2", {"USB VID": 1}) is None


def test_master_info_is_left_to_the_vendor_driver():
    with pytest.raises(NotImplementedError):
        Bare(None, "/dev/ttyACM0").getMasterInfo()


# --- connecting to an emulated master -----------------------------------------------------------


@pytest.fixture
def line(pty_master, listed):
    """One emulated master, listed among the host's serial ports."""
    peer = pty_master()
    listed.append(usb_port(peer.device, serial_number="A1B2", manufacturer="  Pepperl+Fuchs \n"))
    return peer


@pytest.fixture
def counted_listing(listed, monkeypatch):
    """How often the drivers list the serial ports."""
    calls = []
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda *a, **k: calls.append(1) or list(listed))
    return calls


def test_connect_identifies_registers_and_starts_event_checking(usb_base, registry, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    assert master.connected()
    assert registry.getActiveMasterDriver(line.device) is master
    assert registry.getMasterDriver(line.device) is master
    assert master.journal == [("identify", False), ("numPorts",), ("portModes",), ("activate", None, False),
                              ("eventTimer",)]
    info = master._masterInfo
    assert info["Serial Number"] == "A1B2"
    assert (info["USB VID"], info["USB PID"], info["USB Manufacturer"]) == (0x2843, 0x0201, "Pepperl+Fuchs")
    assert (info["Vendor ID"], info["Device ID"], info["Firmware Version"]) == (1, 0x020304, "3.0.1")
    port = master.handle
    assert (port.port, port.baudrate, port.timeout, port.exclusive) == (line.device, 115200, LINE["timeout"], True)
    assert master.nextdata == b""
    assert usb_base._getStat(line.device).masterConnectDuration.count == 1


def test_the_exclusive_port_cannot_be_opened_twice(usb_base, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    with pytest.raises(serial.SerialException):
        serial.Serial(line.device, 115200, timeout=0.1, exclusive=True)
    assert master.connected()


@pytest.mark.parametrize("options, asks_listing, serial_number, identity", [
    ({"serial": "S-9", "special": {"USB VID": 1, "USB PID": 2, "USB Manufacturer": "m"}}, False, "S-9",
     {"USB VID": 1, "USB PID": 2, "USB Manufacturer": "m"}),
    # The discovery's answer replaces a serial number given alone.
    ({"serial": "S-9"}, True, "A1B2", {"USB VID": 0x2843, "USB PID": 0x0201, "USB Manufacturer": "Pepperl+Fuchs"}),
    # Whoever has the port identity has the serial number: None is one.
    ({"special": {"USB VID": 1, "USB PID": 2, "USB Manufacturer": "m"}}, False, None,
     {"USB VID": 1, "USB PID": 2, "USB Manufacturer": "m"}),
    ({}, True, "A1B2", {"USB VID": 0x2843, "USB PID": 0x0201, "USB Manufacturer": "Pepperl+Fuchs"}),
])
def test_the_usb_data_of_the_port_comes_from_the_caller_or_the_discovery(usb_base, line, counted_listing, options,
                                                                         asks_listing, serial_number, identity):
    master = PtyUsbMaster(usb_base, line.device, dict(options, **LINE), connect=True)
    assert bool(counted_listing) is asks_listing
    assert master._masterInfo["Serial Number"] == serial_number
    assert {key: master._masterInfo[key] for key in identity} == identity


def test_a_port_the_listing_does_not_give_connects_without_usb_data(usb_base, pty_master, listed):
    peer = pty_master()
    master = PtyUsbMaster(usb_base, peer.device, dict(LINE), connect=True)
    assert master.connected()
    assert master._masterInfo["Serial Number"] is None
    assert "USB PID" not in master._masterInfo


@pytest.mark.parametrize("check, activate, journal", [
    (True, True, [("identify", False)]),
    (False, False, [("identify", False), ("eventTimer",)]),
])
def test_check_mode_and_connect_without_activation(usb_base, registry, line, check, activate, journal):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    master.journal.clear()
    master.connect(dict(LINE), check, activate)
    assert master.journal == journal
    assert master.connected()
    assert registry.checkActiveMasterDriver(line.device)


def test_construction_without_connect_checks_the_master_and_leaves_it_closed(usb_base, registry, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    assert not master.connected() and master.handle is None
    assert registry.checkMasterDriver(line.device)
    assert not registry.checkActiveMasterDriver(line.device)
    assert master._masterInfo["Serial Number"] == "A1B2" and master.numPorts == 4


def test_a_second_connect_identifies_again_but_keeps_the_port_count(usb_base, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    master.journal.clear()
    master.connect()
    assert master.journal == [("identify", False), ("activate", None, False), ("eventTimer",)]
    assert master._timeout == LINE["timeout"]


def test_connect_on_a_connected_master_is_refused(usb_base, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    port = master.handle
    with pytest.raises(Kolbrand.DriverException, match="^Master %s already connected.$" % line.device):
        master.connect()
    assert master.handle is port and port.is_open


def test_a_master_whose_port_closed_underneath_reconnects_and_keeps_its_registration(usb_base, registry, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    master.handle.close()
    assert not master.connected()
    master.journal.clear()
    master.connect()
    assert master.connected() and master.handle.is_open
    assert registry.getActiveMasterDriver(line.device) is master
    assert master.journal == [("identify", False), ("activate", None, False), ("eventTimer",)]


# --- failing connects leave nothing behind --------------------------------------------------------


def test_a_silent_master_times_out_and_leaves_the_port_closed(usb_base, registry, line, monkeypatch):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    info = master._masterInfo
    line.model.fault("silence", MASTER_INFO, count=100)
    sleeps = []
    monkeypatch.setattr(zm.time, "sleep", sleeps.append)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        master.connect()
    assert sleeps == []
    assert master.handle is None and not master.connected()
    assert master._masterInfo is info
    assert not registry.checkActiveMasterDriver(line.device)
    # The port is free again.
    line.model.faults.clear()
    master.connect(check=True)
    assert master.connected()


def test_constructing_a_silent_master_raises_the_time_out(usb_base, registry, line):
    line.model.fault("silence", MASTER_INFO, count=100)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        PtyUsbMaster(usb_base, line.device, dict(LINE))
    assert registry.getMasterAddresses() == []
    assert registry.getActiveMasterAddresses() == []


def test_a_master_that_never_identifies_is_given_up_after_ten_tries(usb_base, line, monkeypatch):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    known = master._masterInfo
    monkeypatch.setattr(master, "getMasterInfo", lambda noLock=False: None, raising=False)
    sleeps = []
    monkeypatch.setattr(zm.time, "sleep", sleeps.append)
    with pytest.raises(Kolbrand.DriverException, match="^Failed to connect to %s$" % line.device):
        master.connect()
    assert sleeps == [0.1] * 10
    # What identifies the master it looks for is kept for the next connect.
    assert master.handle is None and master._masterInfo is known


def test_a_port_that_cannot_be_opened_changes_nothing(usb_base, registry, line, listed, tmp_path):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    # The host lists the master's USB device under a name that no longer opens.
    master.address = listed[0].device = str(tmp_path / "ttyGone")
    with pytest.raises(serial.SerialException):
        master.connect()
    assert master.handle is None
    assert registry.getActiveMasterAddresses() == []


class Boom(Exception):
    pass


def fail(*args, **kwargs):
    raise Boom("step failed")


@pytest.mark.parametrize("step", ["_getNumPorts", "_activatePorts", "_connectStat"])
def test_a_failing_connect_step_closes_the_port_and_takes_back_the_registration(usb_base, registry, line, step,
                                                                                 monkeypatch):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    master.numPorts = 0
    with monkeypatch.context() as patch:
        patch.setattr(master, step, fail, raising=False)
        with pytest.raises(Boom):
            master.connect({"disconnectPortMode": None})
    assert master.handle is None and not master.connected() and not master._connected
    assert registry.getActiveMasterAddresses() == []
    master.connect()
    assert master.connected()
    assert registry.getActiveMasterDriver(line.device) is master


# --- disconnecting ----------------------------------------------------------------------------------


def test_disconnect_closes_the_port_and_unregisters(usb_base, registry, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    port = master.handle
    master.disconnect()
    assert master.handle is None and not port.is_open
    assert not master.connected() and master._connected is False
    assert registry.getActiveMasterAddresses() == []
    assert registry.checkMasterDriver(line.device)
    assert master._masterInfo["Serial Number"] == "A1B2" and master.numPorts == 4


def test_disconnect_for_the_registry_leaves_the_registration(usb_base, registry, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    master.disconnect(removeDriverOrigin=True)
    assert master.handle is None
    assert registry.checkActiveMasterDriver(line.device)
    registry.removeActiveMasterDriver(line.device)


@pytest.mark.parametrize("prepare", ["never-connected", "port-closed-underneath"])
def test_disconnect_of_a_master_that_is_not_connected_is_refused(usb_base, line, prepare):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=prepare != "never-connected")
    if master.handle is not None:
        master.handle.close()
    with pytest.raises(Kolbrand.DriverException, match="^Master %s already disconnected.$" % line.device):
        master.disconnect()


class PortDriver:
    def __init__(self):
        self.disconnects = 0
        self._connectediodd = None

    def connected(self):
        return self.disconnects == 0

    def disconnect(self, options=None, iodd=None):
        self.disconnects += 1


def test_disconnect_with_a_connected_device_needs_force(usb_base, registry, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    device = PortDriver()
    registry.addPort(line.device, 0, device)
    with pytest.raises(Kolbrand.VelumetException, match="has active connections to devices"):
        master.disconnect()
    assert master.connected() and master.handle.is_open and device.disconnects == 0
    master.disconnect(force=True)
    assert device.disconnects == 1
    assert master.handle is None


def test_a_port_that_fails_to_close_is_dropped_and_logged(usb_base, front, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    port = master.handle

    class Sticky:
        def isOpen(self):
            return True

        def close(self):
            raise serial.SerialException("device reports readiness to read but returned no data")
    master.handle = Sticky()
    master.disconnect()
    port.close()
    assert master.handle is None
    assert "TMG-USB: failed to disconnect: device reports readiness to read but returned no data" in \
        front._logger.texts("debug")


# --- reconnecting ------------------------------------------------------------------------------------


def test_reconnect_without_a_port_does_nothing(usb_base, line, counted_listing):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE))
    counted_listing.clear()
    master.reconnect()
    assert counted_listing == [] and master.handle is None


def test_reconnect_to_a_master_no_longer_listed_keeps_the_old_port(usb_base, line, listed):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    port = master.handle
    listed.clear()
    with pytest.raises(Kolbrand.DriverException, match="^Master not found: Test master, serial A1B2$"):
        master.reconnect()
    assert master.handle is port and port.is_open
    assert not master._threadLock.locked()


def test_reconnect_on_the_same_device_reopens_it(usb_base, line):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    old = master.handle
    master.journal.clear()
    master.reconnect({"activatePorts": "on"})
    assert master.handle is not old and not old.is_open
    assert master.handle.is_open and master.handle.port == line.device
    # The discovery read this very master under its lock, which reconnect takes only afterwards.
    assert master.journal == [("identify", True), ("activate", None, True)]
    assert master.connected()


def test_reconnect_finds_the_master_under_a_new_device_name(usb_base, registry, line, pty_master, listed):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    old = master.handle
    moved = pty_master()
    listed[:] = [usb_port(moved.device, serial_number="A1B2", manufacturer="Pepperl+Fuchs")]
    master.reconnect()
    assert master.handle.port == moved.device and master.handle.is_open
    assert not old.is_open
    assert master.address == line.device
    assert registry.getActiveMasterDriver(line.device) is master
    # The discovery read the new device name through this master driver (the
    # port carries its USB device): no second master driver for the master.
    assert registry.getMasterDrivers() == [master]
    assert not registry.checkActiveMasterDriver(moved.device)
    assert master.journal[-1] == ("activate", None, True)


def test_reconnect_matches_vendor_device_and_serial(usb_base, line, pty_master, listed):
    master = PtyUsbMaster(usb_base, line.device, dict(LINE), connect=True)
    other = pty_master(deviceId=0x999999)
    listed[:] = [usb_port(other.device, serial_number="A1B2")]
    with pytest.raises(Kolbrand.DriverException, match="^Master not found"):
        master.reconnect()
    assert master.handle.port == line.device
