// SerialBaseDriver: the base of the USB master families' base drivers. It
// finds masters among the host's serial ports by their USB ids, describes
// each as a master record named from the master's own identification, and
// reads a master's info through the master driver of its port.
//
// A discovery holds the base driver's lock from the port listing to the last
// record. Everything it calls therefore hands the port's USB identity on, so
// that no master driver has to ask this base driver again for it: the lock is
// not re-entrant.
//
// A port is described by the master driver that holds it, wherever that one
// is registered: a master found again under a new device name keeps the
// address it was registered under, and its reconnect moves only its line.
// The port's own USB identity (vendor, product and serial number) tells a
// master that was unplugged and plugged back in; no second master driver is
// made for the name it came back with.
#include "base/_Zentrope/transport/transport.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <optional>
#include <vector>

namespace zentrope::transport {
namespace {

struct UsbProduct {
  long vid;
  long pid;
  const char* name;
  const char* code;
};

constexpr UsbProduct kUsbProducts[] = {
    {0x2630, 0x1060, "ifm IO-Link USB Master", "AL1060"},
    {0x2843, 0x0201, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
    {0x2843, 0x0203, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
};

py::object trimmed(py::handle text) {
  // Some ports report no manufacturer at all.
  if (text.is_none()) return py::str("");
  return text.attr(PYC_NAME("strip"))();
}

// The USB port identity of a listed port, keys in their order.
py::dict portIdentity(py::handle port) {
  py::dict identity;
  identity["USB VID"] = port.attr(PYC_NAME("vid"));
  identity["USB PID"] = port.attr(PYC_NAME("pid"));
  identity["USB Manufacturer"] = trimmed(port.attr(PYC_NAME("manufacturer")));
  return identity;
}

// A port that the listing gives but that cannot be used (busy in another
// master driver, gone, no access): reported from its USB descriptor instead of
// ending the discovery. A master that does not answer still ends it.
bool unusablePort(const Call& call, const py::error_already_set& error) {
  py::object serial = serialPackage(call);
  return error.matches(serial.attr("SerialException")) && !error.matches(serial.attr("SerialTimeoutException"));
}

// The info of a connected master, read over its open line under the
// master's lock. A discovery holds the base driver's lock and does not wait
// for a busy master (a long transfer would stall every other port): the
// identification of its connect stands for it then. Nothing may hold a
// master's lock while it waits for the base driver's; a reconnect therefore
// rediscovers before it takes its master's lock.
py::object readConnectedInfo(py::handle master, py::handle serialNumber, py::handle special, py::handle noLock) {
  py::object read = master.attr(PYC_NAME("getUsbMasterInfo"));
  if (pyclass::truthy(noLock)) return read(serialNumber, special, noLock);
  pyclass::LockGuard held(master.attr(PYC_NAME("_threadLock")), pyclass::LockGuard::TryOnce{});
  if (!held.held()) return master.attr(PYC_NAME("_masterInfo"));
  return read(serialNumber, special, true);
}

// Whether no thread holds the master's lock right now (taken and given
// back at once, never waited for).
bool masterIdle(py::handle master) {
  pyclass::LockGuard held(master.attr(PYC_NAME("_threadLock")), pyclass::LockGuard::TryOnce{});
  return held.held();
}

// The registered master drivers of this base driver that hold a line
// (`lined`), or that hold none.
std::vector<py::object> mastersOf(Call& call, py::handle self, bool lined) {
  std::vector<py::object> found;
  // A new list: Python code may run below.
  for (py::handle master : snapshot(framework::commonDrivers(call).attr(PYC_NAME("getMasterDrivers"))())) {
    py::object base = pyclass::optionalAttr(master, "baseDrv");
    if (!base || !base.is(self) || lineDevice(master).is_none() == lined) continue;
    found.emplace_back(py::reinterpret_borrow<py::object>(master));
  }
  return found;
}

// The master's last identification, when it names a USB device that can be
// told from every other: VID, PID and a serial number all known.
std::optional<py::dict> knownUsbIdentity(py::handle master) {
  py::object info = pyclass::optionalAttr(master, "_masterInfo");
  if (!info || !PyDict_Check(info.ptr())) return std::nullopt;
  py::dict known = py::reinterpret_borrow<py::dict>(info);
  for (const char* key : {"USB VID", "USB PID", "Serial Number"}) {
    if (!known.contains(key) || py::object(known[key]).is_none()) return std::nullopt;
  }
  if (!pyclass::truthy(known["Serial Number"])) return std::nullopt;
  return known;
}

// Whether the port with this USB serial number and identity is the USB
// device the master was last identified on. Without a serial number no
// device can be told from another of its kind.
bool usbDeviceOf(py::handle master, py::handle serialNumber, py::handle identity) {
  if (serialNumber.is_none() || !pyclass::truthy(serialNumber) || !PyDict_Check(identity.ptr())) return false;
  py::object info = pyclass::optionalAttr(master, "_masterInfo");
  if (!info || !PyDict_Check(info.ptr())) return false;
  py::dict known = py::reinterpret_borrow<py::dict>(info);
  py::dict port = py::reinterpret_borrow<py::dict>(identity);
  for (const char* key : {"USB VID", "USB PID"}) {
    if (!known.contains(key) || !port.contains(key) || !py::object(known[key]).equal(port[key])) return false;
  }
  return known.contains("Serial Number") && py::object(known["Serial Number"]).equal(serialNumber);
}

// Whether the master was identified on a USB device that can be told from
// every other (its serial number known) and that is not the one of this
// port: the host gave the name to another master since. Without the port's
// USB identity nothing tells.
bool otherUsbDevice(py::handle master, py::handle serialNumber, py::handle identity) {
  if (!PyDict_Check(identity.ptr())) return false;
  return knownUsbIdentity(master) && !usbDeviceOf(master, serialNumber, identity);
}

// The info of the master on a port that a registered master's USB device
// came back on: read over the port itself, through that master driver, so
// the record shows what answers there. A busy master is not waited for: its
// last identification stands for it, as for a busy connected master.
py::object readReturnedInfo(Call& call, py::handle master, py::handle device, py::handle serialNumber,
                            py::handle special, py::handle noLock) {
  py::object info = identifyOverPort(call, master, device, serialNumber, special, pyclass::truthy(noLock));
  return info.is_none() ? py::object(master.attr(PYC_NAME("_masterInfo"))) : info;
}

}  // namespace

bool sameName(py::handle a, py::handle b) {
  if (!a || !b || !PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
  return py::str(a).attr(PYC_NAME("lower"))().equal(py::str(b).attr(PYC_NAME("lower"))());
}

py::object lineDevice(py::handle master) {
  py::object port = pyclass::optionalAttr(master, "handle");
  if (!port || port.is_none()) return py::none();
  py::object device = pyclass::optionalAttr(port, "port");
  return device ? device : py::object(master.attr(PYC_NAME("address")));
}

py::object serialInit(Call& call) {
  auto [self, driverPaths, options] = call.args<3>();
  self.attr("_active") = false;
  framework::requireOptions(options);
  framework::refuseSecondInstance(call, self);
  self.attr("_version") = py::none();
  self.attr("_build") = py::none();
  self.attr("_datum") = py::none();
  call.super().attr("__init__")(driverPaths, options);
  return py::none();
}

py::object serialGetMaster(Call& call) {
  auto [self, target, options, connect] = call.args<4>();
  py::object address = self.attr(PYC_NAME("_targetToAddress"))(target);
  return self.attr(PYC_NAME("getMasterDriverType"))()(self, address, options, connect);
}

py::object serialGetMasterInfo(Call& call) {
  auto [self, address] = call.args<2>();
  return self.attr(PYC_NAME("_getMasterInfo"))(address)[py::int_(0)];
}

py::object serialReadMasterInfo(Call& call) {
  auto [self, address, serialNumber, special, noLock] = call.args<5>();
  py::dict options;
  options["serial"] = serialNumber;
  options["special"] = special;

  // The master whose line is this port answers over it. When the line fails
  // (the master was unplugged) and the port carries the USB device the
  // master was identified on, the master came back under the same name.
  const std::vector<py::object> lined = mastersOf(call, self, true);
  for (const py::object& master : lined) {
    if (!sameName(lineDevice(master), address) || !pyclass::truthy(master.attr(PYC_NAME("connected"))())) continue;
    try {
      return py::make_tuple(readConnectedInfo(master, serialNumber, special, noLock), master);
    } catch (py::error_already_set& e) {
      if (!unusablePort(call, e) || !usbDeviceOf(master, serialNumber, special)) throw;
      return py::make_tuple(readReturnedInfo(call, master, address, serialNumber, special, noLock), master);
    }
  }
  // A master whose line is on another device and whose USB device this port
  // is: unplugged and plugged back in under this name. Not while its own
  // port is still listed, nor when the port is another master driver's: the
  // port then carries another unit of the same product.
  for (const py::object& master : lined) {
    if (!sameName(lineDevice(master), address) && usbDeviceOf(master, serialNumber, special) &&
        !ownPortElsewhere(call, master, address) && !portOfAnotherMaster(call, master, address))
      return py::make_tuple(readReturnedInfo(call, master, address, serialNumber, special, noLock), master);
  }

  // A disconnected master registered under another name whose USB device
  // this port is: plugged back in under this name while it had no line. It
  // describes the port, and no second master driver is made for its device.
  // Not while its connection changes on another thread: its last
  // identification stands for it then. Not either, as above, while its own
  // name is listed or for another master driver's port.
  for (const py::object& master : mastersOf(call, self, false)) {
    if (sameName(master.attr(PYC_NAME("address")), address) || !usbDeviceOf(master, serialNumber, special) ||
        ownPortElsewhere(call, master, address) || portOfAnotherMaster(call, master, address))
      continue;
    pyclass::LockGuard life(master::lifecycleLock(call, master), pyclass::LockGuard::TryOnce{});
    if (!life.held()) return py::make_tuple(master.attr(PYC_NAME("_masterInfo")), master);
    return py::make_tuple(readReturnedInfo(call, master, address, serialNumber, special, noLock), master);
  }

  py::object drivers = framework::commonDrivers(call);
  py::object info;
  py::object master;
  if (pyclass::truthy(drivers.attr(PYC_NAME("checkMasterDriver"))(address))) {
    master = drivers.attr(PYC_NAME("getMasterDriver"))(address);
    // Registered under this name for a master whose USB device is another:
    // it cannot speak for the port, and a connect of it in check mode
    // would take the master now on the port for its own.
    if (!pyclass::truthy(master.attr(PYC_NAME("connected"))()) && otherUsbDevice(master, serialNumber, special))
      return py::make_tuple(py::none(), py::none());
    if (pyclass::truthy(master.attr(PYC_NAME("connected"))())) {
      // Connected over another device's line: it cannot speak for this port,
      // and no other master driver can be registered under its name.
      if (!sameName(lineDevice(master), address)) return py::make_tuple(py::none(), py::none());
      info = readConnectedInfo(master, serialNumber, special, noLock);
    } else if (!masterIdle(master)) {
      // Not connected while its lock is held: the master is busy with its
      // own port (a reconnect between closing the old descriptor and opening
      // the new one). A connect in check mode now would open the device
      // under it and then disconnect the master; its last identification
      // stands instead, as for a busy connected master.
      info = master.attr(PYC_NAME("_masterInfo"));
    } else {
      // The check holds the master's connection for itself: a connect or
      // disconnect of the master under way on another thread (which may be
      // waiting for this discovery) is not waited for; the last
      // identification stands for the master then.
      pyclass::LockGuard life(master::lifecycleLock(call, master), pyclass::LockGuard::TryOnce{});
      if (!life.held()) {
        info = master.attr(PYC_NAME("_masterInfo"));
      } else {
        master.attr(PYC_NAME("connect"))(options, py::arg("check") = true);
        info = master.attr(PYC_NAME("_masterInfo"));
        master.attr(PYC_NAME("disconnect"))();
      }
    }
  } else {
    master = self.attr(PYC_NAME("getMaster"))(address, options);
    info = master.attr(PYC_NAME("_masterInfo"));
  }
  return py::make_tuple(info, master);
}

py::object getSerialMasters(Call& call) {
  auto [self, usbvid, givenPid, address, match, givenInfo, noLock] = call.args<7>();
  py::object t0 = now(call);
  const bool filtered = !match.is_none() && pyclass::truthy(match);
  py::object matchSerial = py::int_(0);
  py::object usbpid = givenPid;
  if (filtered) {
    matchSerial = match.attr(PYC_NAME("get"))("serial", 0);
    // A base driver with a product id of its own ignores the filter's.
    if (usbpid.equal(py::int_(0))) usbpid = match.attr(PYC_NAME("get"))("usbpid", 0);
  }
  const bool byAddress = pyclass::truthy(address);
  const bool anyPid = usbpid.equal(py::int_(0));
  const bool anySerial = matchSerial.equal(py::int_(0));
  py::object wanted = byAddress ? py::object(address.attr(PYC_NAME("lower"))()) : py::object(py::none());
  py::object info = givenInfo;
  py::object drivers = framework::commonDrivers(call);

  pyclass::LockGuard guard(self.attr(PYC_NAME("_threadLock")));
  py::list records;
  py::object ports = serialPackage(call).attr("tools").attr("list_ports").attr("comports")();
  for (py::handle port : snapshot(ports)) {
    py::object vid = port.attr(PYC_NAME("vid"));
    if (!vid.equal(usbvid)) continue;
    py::object pid = port.attr(PYC_NAME("pid"));
    if (!anyPid && !usbpid.equal(pid)) continue;
    py::object serialNumber = port.attr(PYC_NAME("serial_number"));
    if (!anySerial && !matchSerial.equal(serialNumber)) continue;
    py::object device = port.attr(PYC_NAME("device"));
    if (byAddress && !device.attr(PYC_NAME("lower"))().equal(wanted)) continue;

    py::dict identity = portIdentity(port);
    py::object usbVendor = identity["USB Manufacturer"];

    py::object master = py::none();
    if (!(byAddress && pyclass::truthy(info))) {
      try {
        py::object read = self.attr(PYC_NAME("_getMasterInfo"))(device, serialNumber, identity, noLock);
        info = read[py::int_(0)];
        master = read[py::int_(1)];
      } catch (py::error_already_set& e) {
        if (!unusablePort(call, e)) throw;
        if (py::object logger = frontLogger(call); !logger.is_none())
          logTo(logger, PYC_NAME("debug"), "%s: port %s not usable: %s", self.attr(PYC_NAME("driverName"))(), device,
                firstArg(e));
        info = py::none();
        if (pyclass::truthy(drivers.attr(PYC_NAME("checkMasterDriver"))(device)))
          master = drivers.attr(PYC_NAME("getMasterDriver"))(device);
      }
    }

    const bool known = !info.is_none() && pyclass::truthy(info);
    py::object vendorId = vid;
    py::object deviceId = pid;
    if (known && info.contains("Vendor ID")) {
      vendorId = info[py::str("Vendor ID")];
      deviceId = info[py::str("Device ID")];
    }
    py::object vendor = usbVendor;
    py::object productName = port.attr(PYC_NAME("description"));
    py::object productCode = port.attr(PYC_NAME("product"));
    py::object firmware = py::none();
    if (known) {
      vendor = info[py::str("Vendor")];
      productName = info[py::str("Product Name")];
      productCode = info[py::str("Product Code")];
      firmware = info[py::str("Firmware Version")];
    }
    records.append(self.attr(PYC_NAME("_genMasterBridge"))(device, py::none(), vendorId, deviceId,
                                                           port.attr(PYC_NAME("name")), vendor, productName,
                                                           productCode, firmware, serialNumber, identity, master));
    self.attr(PYC_NAME("_getStat"))(device).attr(PYC_NAME("discoveryAllDuration")).attr(PYC_NAME("add"))(now(call) -
                                                                                                        t0);
  }
  guard.release();
  if (byAddress && records.size() == 1) return records[0];
  return records;
}

std::vector<ListedPort> listedUsbPorts(const Call& call, py::handle vid, py::handle pid, py::handle serialNumber) {
  std::vector<ListedPort> found;
  py::object ports = serialPackage(call).attr("tools").attr("list_ports").attr("comports")();
  for (py::handle port : snapshot(ports)) {
    py::object portSerial = port.attr(PYC_NAME("serial_number"));
    if (!py::object(port.attr(PYC_NAME("vid"))).equal(vid) || !py::object(port.attr(PYC_NAME("pid"))).equal(pid) ||
        !portSerial.equal(serialNumber))
      continue;
    found.push_back({port.attr(PYC_NAME("device")), portSerial, portIdentity(port)});
  }
  return found;
}

bool portOfAnotherMaster(Call& call, py::handle master, py::handle device) {
  py::object drivers = framework::commonDrivers(call);
  // A master being made is active before it is registered as a driver.
  for (const char* table : {"getMasterDrivers", "getActiveMasterDrivers"}) {
    // A new list: Python code may run below.
    for (py::handle other : snapshot(drivers.attr(table)())) {
      if (other.is(master)) continue;
      py::object line = lineDevice(other);
      py::object name = line.is_none() ? pyclass::optionalAttr(other, "address") : line;
      if (name && sameName(name, device)) return true;
    }
  }
  return false;
}

bool ownPortElsewhere(const Call& call, py::handle master, py::handle device) {
  const std::optional<py::dict> identity = knownUsbIdentity(master);
  if (!identity) return false;
  const py::dict& known = *identity;
  py::object line = lineDevice(master);
  py::object address = master.attr(PYC_NAME("address"));
  for (const ListedPort& port : listedUsbPorts(call, known["USB VID"], known["USB PID"], known["Serial Number"])) {
    if (sameName(port.device, device)) continue;
    if (sameName(port.device, line) || sameName(port.device, address)) return true;
  }
  return false;
}

py::object serialExist(Call& call) {
  call.args<1>();
  return py::make_tuple(true, false, py::none());
}

py::object usbToNameCode(Call& call) {
  auto [vid, pid] = call.args<2>();
  for (const UsbProduct& product : kUsbProducts) {
    if (vid.equal(py::int_(product.vid)) && pid.equal(py::int_(product.pid)))
      return py::make_tuple(py::str(product.name), py::str(product.code));
  }
  py::object vendor = call.global("IoddBaseDriver").attr(PYC_NAME("_vidToStr"))(vid);
  py::object text = pyclass::checked(
      PyUnicode_Format(py::str("%s, pid %s").ptr(), py::make_tuple(vendor, py::str(pid)).ptr()));
  return py::make_tuple(text, py::str(""));
}

}  // namespace zentrope::transport
