// The simulated master itself: its construction and number of ports, its
// identity with the master info, master record and JSON text, and its two
// switches, plugged in and connected, with the disconnect.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/sim/master.hpp"

#include <array>

namespace zentrope::sim {

namespace {

// setNumPorts refuses any count above this; 1024 itself is still accepted, because the check is a
// strict "greater than".
constexpr Py_ssize_t kMaxPorts = 1024;

// This is the common driver registry. A built master enters it through addMasterDriver, and a
// connected one through addActiveMasterDriver.
py::object registry(Call& call) { return call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers")); }

py::object coreMasterDriverClass(Call& call) { return call.global("IoddMasterDriver"); }

// `<enum class of IoddMasterDriver>.<member>`.
py::object member(Call& call, const char* enumName, const char* name) {
  return coreMasterDriverClass(call).attr(enumName).attr(name);
}

// The per-port lists in their order, each with the item a new port gets.
// `pdStatus` gets new lists per port, never one shared by several ports.
struct PortLists {
  // Entry i is the item a new port gets in the list named names[i]. Plain ints, enum members and
  // None are shared between ports. Entry 14 (pdStatus) is never handed out, because newItem builds
  // that item fresh. The None under "events" makes triggerEvent create the port's deque on its
  // first event. The 0 under "eventCounters" makes that first event's counter 1.
  std::array<py::object, 16> defaults;
  // The order must match defaults index by index. Adding a per-port list means adding its name
  // here and its default at the same position.
  static constexpr std::array<const char*, 16> names = {
      "_iolMode",     "_cfgPortMode", "_cfgDioMode",    "_cfgDsMode",     "_cfgIolRev",  "_cfgInspLevel",
      "_cfgVid",      "_cfgDid",      "_cfgPdInBytes",  "_cfgPdOutBytes", "_dataStorage", "_inspLevels",
      "events",       "eventCounters", "pdStatus",      "pdIndex"};
  // This is the position of "pdStatus" in names; newItem relies on it.
  static constexpr std::size_t kPdStatus = 14;

  // Enum members are resolved through IoddMasterDriver each time a PortLists is built, which
  // happens once per setNumPorts call.
  explicit PortLists(Call& call)
      : defaults{py::int_(-1),
                 member(call, "Mode", "INACTIVE"),
                 member(call, "DioMode", "INPUT"),
                 member(call, "DataStorageCfg", "DISABLED"),
                 member(call, "IolVersion", "IOL_11"),
                 member(call, "InspectionLevel", "NO_CHECK"),
                 py::int_(0),
                 py::int_(0),
                 py::int_(32),
                 py::int_(32),
                 py::none(),
                 py::none(),
                 py::none(),
                 py::int_(0),
                 py::none(),
                 py::int_(-1)} {}

  // A fresh [False, [True], True] per port. Item 0 is the event-available flag that triggerEvent
  // sets and frontReadEvent resets. Item 1 holds the invalid flags that masterGetStatusPdInvalid
  // indexes with pdIndex. A new port's pdIndex of -1 makes it report invalid.
  py::object newItem(std::size_t list) const {
    if (list != kPdStatus) return defaults[list];
    py::list invalid;
    invalid.append(py::bool_(true));
    py::list status;
    status.append(py::bool_(false));
    status.append(invalid);
    status.append(py::bool_(true));
    return status;
  }
};

// setNumPorts appends to and slices these lists in place, so an attribute rebound to something
// other than a list is refused with TypeError rather than partly changed.
py::list coreListAttr(py::handle self, const char* name) {
  py::object value = self.attr(pyclass::name(name));
  if (!PyList_Check(value.ptr())) pyclass::raiseBuiltin(PyExc_TypeError, std::string(name) + " is not a list");
  return py::reinterpret_borrow<py::list>(value);
}

}  // namespace

// --- shared helpers -------------------------------------------------------------------

py::object kolbrand(Call& call, const char* name) { return call.global("Kolbrand").attr(name); }

void raiseNamed(Call& call, const char* exception, py::handle message) {
  pyclass::raise(kolbrand(call, exception), message);
}

void raiseFixed(Call& call, const char* exception) { pyclass::raise(kolbrand(call, exception)); }

py::str fill(const char* format, py::handle value) { return framework::fill(format, value); }

// The front logger is asked for with None. When it answers None, the line is dropped silently.
void logInfo(Call& call, const char* format, py::handle value) {
  py::object logger = master::frontLogger(call, py::none());
  if (!logger.is_none()) logTo(logger, PYC_NAME("info"), format, value);
}

// PyNumber_Long accepts anything int() takes, so 2.0 becomes 2. On a 4-port master at "A", port 4
// or -1 raises DriverException 'Simulation master "A" has no port 4.' (or -1), instead of indexing
// from the end.
Py_ssize_t portIndex(Call& call, py::handle self, py::handle port) {
  py::object number = checked(PyNumber_Long(port.ptr()));
  if (number < py::int_(0) || !(number < self.attr(PYC_NAME("numPorts")))) {
    py::str text = py::str("Simulation master \"{}\" has no port {}.")
                       .format(py::str(self.attr(PYC_NAME("address"))), py::str(number));
    raiseNamed(call, "DriverException", text);
  }
  return py::cast<Py_ssize_t>(number);
}

// --- construction and ports ---------------------------------------------------------------

py::object simMasterCoreInit(Call& call) {
  // The event mode is checked first through attribute lookup, so a bad mode raises ValueError
  // before the base initializer runs. The base receives only four arguments; the port count and
  // mode are handled here.
  auto [self, baseDrv, address, options, connect, numPorts, masterEventMode] = call.args<7>();
  framework::requireOptions(options);
  self.attr(PYC_NAME("checkMasterEventMode"))(masterEventMode);
  call.super().attr("__init__")(baseDrv, address, options, connect);
  // Without an address the object keeps the bare master-driver state: the
  // null master is built this way.
  if (address.is_none()) return py::none();
  // An empty string passes the None check but is refused here as missing. Any other non-string is
  // refused on the next check.
  if (!truthy(address)) raiseNamed(call, "VelumetException", py::str("Missing simulation master address."));
  if (!PyUnicode_Check(address.ptr()))
    raiseNamed(call, "VelumetException", py::str("Simulation master address has to be a string."));

  self.attr(PYC_NAME("_valid")) = py::bool_(true);
  self.attr(PYC_NAME("_simDeviceDrivers")) = py::dict();
  self.attr(PYC_NAME("_simDevices")) = py::dict();
  // The mode is stored upper-cased, so "tmg" becomes "TMG", which triggerEvent and useTmgEvents
  // compare against.
  self.attr(PYC_NAME("_masterEventMode")) = masterEventMode.attr("upper")();
  // The count starts at 0 with every list empty, so setNumPorts grows each list from nothing and
  // fills every port with its default item.
  self.attr(PYC_NAME("numPorts")) = py::int_(0);
  for (const char* name : PortLists::names) self.attr(pyclass::name(name)) = py::list();
  self.attr(PYC_NAME("_pdStreamTimer")) = py::none();
  self.attr(PYC_NAME("_pdStreamData")) = py::none();
  self.attr(PYC_NAME("_wrongDevice")) = py::dict();
  self.attr(PYC_NAME("_lostDevice")) = py::dict();
  self.attr(PYC_NAME("setNumPorts"))(numPorts);

  // _pluggedin must be False before plugin() runs below, because plugin refuses a master already
  // plugged in.
  self.attr(PYC_NAME("_pluggedin")) = py::bool_(false);
  self.attr(PYC_NAME("name")) = py::str("Simulation");
  self.attr(PYC_NAME("mac")) = py::none();
  self.attr(PYC_NAME("vendorId")) = py::int_(1557);
  self.attr(PYC_NAME("deviceId")) = py::int_(1);
  self.attr(PYC_NAME("vendor")) = py::str("Tarvix");
  self.attr(PYC_NAME("productName")) = py::str("Simulator");
  self.attr(PYC_NAME("productCode")) = py::str("Quennor");
  // The master enters its base driver's table only after it is built, so it
  // never counts itself.
  py::int_ serial(py::len(baseDrv.attr(PYC_NAME("_simMasterDrivers"))) + 1);
  // The serial is one more than the number of sim masters already registered, zero-padded to eight
  // digits. With two registered, it is "00000003".
  self.attr(PYC_NAME("serial")) = checked(PyUnicode_Format(py::str("%.8d").ptr(), py::make_tuple(serial).ptr()));
  self.attr(PYC_NAME("commands")) = coreMasterDriverClass(call).attr(PYC_NAME("_emptyCommands"));

  logInfo(call, "Created simulation master \"%s\".", address);
  // connect requires the master to be plugged in, so plugin must come first.
  self.attr(PYC_NAME("plugin"))();
  if (truthy(connect)) self.attr(PYC_NAME("connect"))(options);
  // Last: a master whose construction failed is never registered.
  registry(call).attr(PYC_NAME("addMasterDriver"))(address, self);
  return py::none();
}

// Held under the master lock: the event timer and readers of the per-port
// lists never see them halfway through a change.
py::object setNumPorts(Call& call) {
  auto [self, numPorts] = call.args<2>();
  // This limit check runs before PyNumber_Index. PyNumber_Index then refuses non-integers such as
  // 2.0 with TypeError.
  if (numPorts > py::int_(kMaxPorts))
    raiseNamed(call, "VelumetException", py::str("Max. number of ports exceeded (max. 1024)"));
  const Py_ssize_t wanted = py::cast<Py_ssize_t>(checked(PyNumber_Index(numPorts.ptr())));
  // A negative count would empty the lists halfway and leave them unequal.
  if (wanted < 0) pyclass::raiseBuiltin(PyExc_ValueError, "Number of ports must not be negative: " + std::to_string(wanted));

  master::MasterLock lock(call, master::threadLock(self));
  const Py_ssize_t current = py::cast<Py_ssize_t>(self.attr(PYC_NAME("numPorts")));
  // The defaults are built once for the whole resize.
  const PortLists lists(call);
  // Growing from 4 to 8 ports appends four new items to each of the sixteen lists.
  if (wanted > current) {
    for (std::size_t i = 0; i < PortLists::names.size(); ++i) {
      py::list list = coreListAttr(self, PortLists::names[i]);
      for (Py_ssize_t port = current; port < wanted; ++port) list.append(lists.newItem(i));
    }
  } else if (wanted < current) {
    // This finds the highest port that has a device driver. With drivers on ports 1 and 5,
    // shrinking to 4 is refused (5 >= 4), while shrinking to 6 is allowed.
    Py_ssize_t highest = -1;
    for (py::handle port : snapshot(self.attr(PYC_NAME("_simDeviceDrivers"))))
      highest = std::max(highest, py::cast<Py_ssize_t>(port));
    if (highest >= wanted)
      raiseNamed(call, "VelumetException", py::str("Cannot remove connected ports. Please disconnect them first."));
    for (const char* name : PortLists::names) {
      py::list list = coreListAttr(self, name);
      // A list shorter than the target is left as it is; a longer one is cut from index keep to
      // its end.
      const Py_ssize_t keep = std::min(wanted, static_cast<Py_ssize_t>(py::len(list)));
      if (PyList_SetSlice(list.ptr(), keep, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
    }
  }
  // numPorts changes only after every list has its new length, and all of it happens under the
  // master lock.
  self.attr(PYC_NAME("numPorts")) = py::int_(wanted);
  // Callbacks, collection sizes and collections follow the ports too.
  events::fitPortLists(self);
  return py::none();
}

// --- plug and connection ---------------------------------------------------------------

py::object plugin(Call& call) {
  auto [self] = call.args<1>();
  py::object address = self.attr(PYC_NAME("address"));
  // A master marked invalid cannot be plugged in again, and plugging in twice raises
  // VelumetException.
  if (!truthy(self.attr(PYC_NAME("_valid")))) raiseNamed(call, "VelumetException", py::str("Simulation master is invalid."));
  if (truthy(self.attr(PYC_NAME("_pluggedin"))))
    raiseNamed(call, "VelumetException", fill("Simulation master \"%s\" already plugged in.", address));
  logInfo(call, "Attached simulation master \"%s\".", address);
  self.attr(PYC_NAME("_pluggedin")) = py::bool_(true);
  return py::none();
}

// An object built without an address has no plug state: it is not plugged in.
py::object pluggedin(Call& call) {
  auto [self] = call.args<1>();
  py::object flag = pyclass::optionalAttr(self, "_pluggedin");
  return flag ? flag : py::bool_(false);
}

py::object unplug(Call& call) {
  // With force, a connected master is unplugged while _connected stays True. From then on the
  // front's _checkComm raises CommunicationFailedError, and hasConnectionError answers True.
  auto [self, force] = call.args<2>();
  py::object address = self.attr(PYC_NAME("address"));
  if (!truthy(self.attr(PYC_NAME("_pluggedin"))))
    raiseNamed(call, "VelumetException", fill("Simulation master \"%s\" already unplugged.", address));
  if (truthy(self.attr(PYC_NAME("_connected"))) && !truthy(force))
    raiseNamed(call, "DriverException",
               fill("Simulation master \"%s\" has active connection. Use force to unplug anyway.", address));
  logInfo(call, "Detached simulation master \"%s\".", address);
  self.attr(PYC_NAME("_pluggedin")) = py::bool_(false);
  return py::none();
}

// A port without a device has no IO-Link, whatever its configured mode.
py::object hasIolink(Call& call) {
  // The port is looked up as a key of _simDevices and answers -1 when absent. requireIolink
  // accepts only results above 0, so parameter access on an empty port fails.
  auto [self, port] = call.args<2>();
  py::object devices = self.attr(PYC_NAME("_simDevices"));
  const int attached = PySequence_Contains(devices.ptr(), port.ptr());
  if (attached < 0) throw py::error_already_set();
  if (attached == 0) return py::int_(-1);
  // getPortMode goes through attribute lookup, so on a SimMasterDriver the front's connection
  // checks apply here as well.
  return coreMasterDriverClass(call).attr(PYC_NAME("_hasIolink"))(self.attr(PYC_NAME("getPortMode"))(port));
}

py::object connect(Call& call) {
  auto [self, options, check, activatePorts] = call.args<4>();
  // The option "activatePorts" alone decides; the argument is for the
  // common master interface.
  (void)activatePorts;
  py::object address = self.attr(PYC_NAME("address"));
  // The plug check comes before the connection check, so an unplugged master raises
  // SimNotPluggedinException even when _connected is still set.
  if (!truthy(self.attr(PYC_NAME("_pluggedin")))) raiseFixed(call, "SimNotPluggedinException");
  if (truthy(self.attr(PYC_NAME("_connected"))))
    raiseNamed(call, "DriverException", fill("Master \"%s\" already connected.", address));

  py::object time = call.global("time").attr(PYC_NAME("time"));
  py::object start = time();
  // Without options, the defaults apply: activatePorts "on" and portMode "operate".
  py::object opts = options.is_none() ? py::dict() : options;
  py::object get = opts.attr(PYC_NAME("get"));

  // This must be set before activating ports. getPortModes and setPortConfig are looked up on the
  // object, and the front's _checkComm would otherwise raise NotConnectedException.
  self.attr(PYC_NAME("_connected")) = py::bool_(true);
  bool registered = false;
  try {
    // Only the exact string "off" skips activation; "OFF" or False still activate the ports.
    const int activate = PyObject_RichCompareBool(get("activatePorts", "on").ptr(), py::str("off").ptr(), Py_NE);
    if (activate < 0) throw py::error_already_set();
    if (activate) {
      // The mode first: a name that is no mode changes no port.
      py::object mode = coreMasterDriverClass(call).attr(PYC_NAME("Mode")).attr(PYC_NAME("fromStr"))(get("portMode", "operate"));
      py::object modes = self.attr(PYC_NAME("getPortModes"))(py::none());
      py::object setPortConfig = self.attr(PYC_NAME("setPortConfig"));
      Py_ssize_t port = 0;
      // The port number is the position in getPortModes(None). Only ports not yet activated are
      // configured, and only the mode is passed.
      for (py::handle current : snapshot(modes)) {
        if (!truthy(current.attr(PYC_NAME("activated"))())) setPortConfig(py::int_(port), mode);
        ++port;
      }
    }
    registry(call).attr(PYC_NAME("addActiveMasterDriver"))(address, self);
    // This tells abandonConnect whether the registry entry must be removed again.
    registered = true;
    self.attr(PYC_NAME("_connectStat"))(py::object(time() - start));
    // The event timer is set up only when check is falsy, and under the master lock.
    if (!truthy(check)) {
      master::MasterLock lock(call, master::threadLock(self));
      self.attr(PYC_NAME("_setupEventTimer"))();
    }
  } catch (py::error_already_set&) {
    // A connect that fails at any step leaves the master as it found it.
    master::abandonConnect(call, self, registered);
    throw;
  }
  return py::none();
}

py::object connected(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_connected"));
}

// The device check runs once before anything is stopped, so a refused
// disconnect leaves the master as it was, its event checking included.
py::object disconnect(Call& call) {
  auto [self, options, force, removeDriverOrigin] = call.args<4>();
  // With removeDriverOrigin set, an already disconnected master may be disconnected again.
  if (!truthy(removeDriverOrigin) && !truthy(self.attr(PYC_NAME("_connected"))))
    raiseNamed(call, "DriverException", fill("Master \"%s\" already disconnected.", self.attr(PYC_NAME("address"))));
  py::object disconnectMaster = self.attr(PYC_NAME("_disconnectMaster"));
  disconnectMaster(options, force, removeDriverOrigin, py::arg("checkOnly") = true);
  self.attr(PYC_NAME("_disconnectDefault"))(py::none(), options);
  disconnectMaster(options, force, removeDriverOrigin);
  // _iolMode is replaced by a new list of -1 per port, the same value a new port gets, keeping its
  // length equal to numPorts.
  py::list modes;
  const Py_ssize_t ports = py::cast<Py_ssize_t>(self.attr(PYC_NAME("numPorts")));
  for (Py_ssize_t i = 0; i < ports; ++i) modes.append(py::int_(-1));
  self.attr(PYC_NAME("_iolMode")) = modes;
  return py::none();
}

py::object hasConnectionError(Call& call) {
  auto [self] = call.args<1>();
  // Only the plug state counts here; a plugged-in master that is not connected reports no
  // connection error.
  return py::bool_(!truthy(self.attr(PYC_NAME("pluggedin"))()));
}

// --- identity -----------------------------------------------------------------------------

py::object getMasterInfo(Call& call) {
  auto [self] = call.args<1>();
  py::dict info;
  info["Address"] = self.attr(PYC_NAME("address"));
  info["Name"] = self.attr(PYC_NAME("name"));
  info["Vendor ID"] = self.attr(PYC_NAME("vendorId"));
  info["Device ID"] = self.attr(PYC_NAME("deviceId"));
  info["Vendor"] = self.attr(PYC_NAME("vendor"));
  info["Product Name"] = self.attr(PYC_NAME("productName"));
  // The firmware version is the base driver's version, shared by every master of that driver.
  info["Firmware Version"] = self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("getDriverVersion"))();
  info["Product Code"] = self.attr(PYC_NAME("productCode"));
  info["Serial Number"] = self.attr(PYC_NAME("serial"));
  info["Number Of Ports"] = self.attr(PYC_NAME("numPorts"));
  info["Event Mode"] = self.attr(PYC_NAME("_masterEventMode"));
  return info;
}

py::object getIoddMasterBridge(Call& call) {
  auto [self] = call.args<1>();
  py::object baseDrv = self.attr(PYC_NAME("baseDrv"));
  // The arguments are positional, so their order must follow _genMasterBridge's parameters.
  return baseDrv.attr(PYC_NAME("_genMasterBridge"))(
      self.attr(PYC_NAME("address")), self.attr(PYC_NAME("mac")), self.attr(PYC_NAME("vendorId")),
      self.attr(PYC_NAME("deviceId")), self.attr(PYC_NAME("name")), self.attr(PYC_NAME("vendor")),
      self.attr(PYC_NAME("productName")), self.attr(PYC_NAME("productCode")),
      baseDrv.attr(PYC_NAME("getDriverVersion"))(), self.attr(PYC_NAME("serial")));
}

// A master removed from its base driver, or one built without an address,
// describes itself as "invalid".
py::object getInfo(Call& call) {
  auto [self, name] = call.args<2>();
  py::object valid = pyclass::optionalAttr(self, "_valid");
  // A missing or falsy _valid gives a record whose value is the string "invalid" instead of the
  // inner dict.
  if (!valid || !truthy(valid)) return framework::jsonRecord(call, py::str(name).cast<std::string>().c_str(), py::str("invalid"));

  py::object info;
  try {
    info = self.attr(PYC_NAME("getMasterInfo"))();
  } catch (py::error_already_set& error) {
    // An Exception from getMasterInfo is not raised; its first argument becomes masterInfo.
    // Non-Exception errors such as KeyboardInterrupt still propagate.
    if (!error.matches(PyExc_Exception)) throw;
    info = events::firstArgument(error);
  }
  py::object undefIfNone = kolbrand(call, "undefIfNone");
  py::dict inner;
  inner["address"] = self.attr(PYC_NAME("address"));
  inner["driverInfo"] = undefIfNone(self.attr(PYC_NAME("getDriverInfo"))());
  inner["masterInfo"] = undefIfNone(info);
  inner["mode"] = py::str("Simulation");
  // The raw flags are read rather than the methods, so this works even where the front would
  // raise.
  inner["connected"] = self.attr(PYC_NAME("_connected"));
  inner["pluggedin"] = self.attr(PYC_NAME("_pluggedin"));
  return framework::jsonRecord(call, py::str(name).cast<std::string>().c_str(), inner);
}

py::object simMasterCoreRepr(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_getInfo"))("SimMasterCore");
}

py::object checkMasterEventMode(Call& call) {
  // This takes no self and is called through the instance with the mode alone. The comparison
  // ignores case, so "std" passes, while None or 5 raise ValueError naming the value.
  auto [mode] = call.args<1>();
  if (PyUnicode_Check(mode.ptr())) {
    py::object upper = mode.attr("upper")();
    if (upper.equal(py::str("TMG")) || upper.equal(py::str("STD"))) return py::none();
  }
  pyclass::raiseBuiltin(PyExc_ValueError, fill("Invalid simulation master event mode: %s", mode).cast<std::string>());
}

}  // namespace zentrope::sim
