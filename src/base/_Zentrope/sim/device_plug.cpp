// A simulated device moving between the base driver's unattached lists and
// a port of a simulated master (plug-in, unplug), with the master events a
// real master reports when a device shows up or is torn out; and the client
// connection to the device (connect, disconnect) with its registry entry.
#include "base/_Zentrope/sim/device.hpp"
#include "base/_Zentrope/framework/framework.hpp"

namespace zentrope::simdev {
namespace {

py::object modeMember(Call& call, const char* name) {
  return call.global(PYC_NAME("IoddMasterDriver")).attr(PYC_NAME("Mode")).attr(name);
}

py::object eventEnum(Call& call, const char* enumName, const char* member) {
  return call.global(PYC_NAME("Zentrope")).attr(enumName).attr(member);
}

// A port whose configured C/Q mode is PREOPERATE or above.
bool activePort(Call& call, py::handle master, py::handle port) {
  py::object mode = master.attr(PYC_NAME("_cfgPortMode"))[portSlot(port)];
  return compares(mode, modeMember(call, "PREOPERATE"), Py_GE);
}

void queuePortEvent(Call& call, py::handle master, py::handle port, int tmgCode, int stdCode, const char* mode) {
  const int code = truthy(master.attr(PYC_NAME("_useTmgEvents"))()) ? tmgCode : stdCode;
  master.attr(PYC_NAME("triggerEvent"))(port, code, eventEnum(call, "EventType", "ERROR"),
                                        eventEnum(call, "EventMode", mode));
}

// The master a plug-in without address goes to: the device's last master
// while that one still exists, else the simulator's only master.
py::object chooseMaster(Call& call, py::handle self, py::handle address) {
  py::object baseDrv = self.attr(PYC_NAME("baseDrv"));
  if (truthy(address)) return baseDrv.attr(PYC_NAME("getSimMasterDrivers"))(address);
  py::object master = self.attr(PYC_NAME("master"));
  // A master the simulator has removed is gone from the world: not a place to
  // plug into.
  if (truthy(master)) {
    py::object valid = pyclass::optionalAttr(master, "_valid");
    if (!valid || truthy(valid)) return master;
  }
  py::list masters = snapshot(baseDrv.attr(PYC_NAME("getSimMasterDrivers"))());
  if (masters.size() != 1)
    raiseNamed(call, "VelumetException", py::str("Only one simulation master allowed without specifying address."));
  return masters[0];
}

}  // namespace

py::object plugin(Call& call) {
  auto [self, address, port] = call.args<3>();
  if (!truthy(self.attr(PYC_NAME("_valid"))))
    raiseNamed(call, "VelumetException", py::str("Simulation device is invalid."));
  if (truthy(self.attr(PYC_NAME("_pluggedin")))) {
    py::str text = py::str("Simulation device {} port {} already plugged in.")
                       .format(self.attr(PYC_NAME("master")).attr(PYC_NAME("address")), self.attr(PYC_NAME("port")));
    raiseNamed(call, "VelumetException", text);
  }
  py::object master = chooseMaster(call, self, address);
  py::object previous = self.attr(PYC_NAME("master"));
  py::object target = port;
  if (target.is_none()) {
    py::object ownPort = self.attr(PYC_NAME("port"));
    const bool otherMaster = truthy(previous) && !compares(previous.attr(PYC_NAME("address")),
                                                           master.attr(PYC_NAME("address")), Py_EQ);
    target = ownPort.is_none() || otherMaster ? master.attr(PYC_NAME("getSimNewPort"))() : ownPort;
  }
  // Refusals that keep the device where it is: a port the master does not
  // have, a device the unattached lists do not hold (one built for content
  // only), and a device still connected from its old place elsewhere, whose
  // registry entry would go stale.
  py::object address_ = master.attr(PYC_NAME("address"));
  py::object index = checked(PyNumber_Index(target.ptr()));
  if (compares(index, py::int_(0), Py_LT) || !compares(index, master.attr(PYC_NAME("numPorts")), Py_LT))
    raiseNamed(call, "DriverException",
               py::str("Simulation master \"{}\" has no port {}.").format(address_, index));
  py::object baseDrv = self.attr(PYC_NAME("baseDrv"));
  if (!contains(baseDrv.attr(PYC_NAME("_simUnassignedDeviceDrivers")), self))
    raiseNamed(call, "DriverException", py::str("Simulation device not found."));
  if (truthy(self.attr(PYC_NAME("_connected"))) &&
      (!previous.is(master) || !compares(self.attr(PYC_NAME("port")), index, Py_EQ)))
    raiseNamed(call, "DriverException",
               py::str("Simulation device has active connection. Disconnect it before plugging it in elsewhere."));

  py::object options = call.global(PYC_NAME("IoddBaseDriver"))
                           .attr(PYC_NAME("getDriverOptions"))(self.attr(PYC_NAME("iodd")).attr(PYC_NAME("driverOptions")),
                                                               py::str("Sim"));
  self.attr(PYC_NAME("readDefaultIfEmpty")) = py::bool_(!truthy(options.attr("get")("noDefaults", false)));
  self.attr(PYC_NAME("readZeroIfEmpty")) = py::bool_(!truthy(options.attr("get")("noZeroInit", false)));

  master.attr(PYC_NAME("addSimDevice"))(self, index);
  baseDrv.attr(PYC_NAME("_deleteUnpluggedSimDevice"))(self);
  logTo(self.attr(PYC_NAME("iodd")).attr(PYC_NAME("_logger")), PYC_NAME("info"),
        "Attached simulation device to master \"%s\".", address_);
  self.attr(PYC_NAME("_pluggedin")) = py::bool_(true);

  if (activePort(call, master, index)) {
    const py::int_ slot = portSlot(index);
    py::object level = master.attr(PYC_NAME("_cfgInspLevel"))[slot];
    py::object noCheck =
        call.global(PYC_NAME("IoddMasterDriver")).attr(PYC_NAME("InspectionLevel")).attr(PYC_NAME("NO_CHECK"));
    const bool checkIds = compares(level, noCheck, Py_NE) &&
                          compares(self.attr(PYC_NAME("hasIolink"))(), py::int_(0), Py_GT);
    if (checkIds && compares(master.attr(PYC_NAME("_cfgVid"))[slot], self.attr(PYC_NAME("vendorId")), Py_NE))
      queuePortEvent(call, master, index, 67, 0x1802, "APPEARED");
    else if (checkIds && compares(master.attr(PYC_NAME("_cfgDid"))[slot], self.attr(PYC_NAME("deviceId")), Py_NE))
      queuePortEvent(call, master, index, 68, 0x1803, "APPEARED");
    else
      queuePortEvent(call, master, index, 16, 0x1800, "DISAPPEARED");
  }
  return py::none();
}

py::object unplug(Call& call) {
  auto [self, force] = call.args<2>();
  if (!truthy(self.attr(PYC_NAME("_pluggedin"))))
    raiseNamed(call, "VelumetException", py::str("Simulation device is already detached."));
  if (!truthy(force) && truthy(self.attr(PYC_NAME("_connected"))))
    raiseNamed(call, "VelumetException",
               py::str("Simulation device has active connection. Use force to detach from master anyway."));
  py::object port = self.attr(PYC_NAME("port"));
  py::object master = self.attr(PYC_NAME("master"));
  self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("addUnpluggedSimDevice"))(self);
  master.attr(PYC_NAME("_unplugSimDevice"))(self);
  logTo(self.attr(PYC_NAME("iodd")).attr(PYC_NAME("_logger")), PYC_NAME("info"),
        "Detached simulation device from master \"%s\".", master.attr(PYC_NAME("address")));
  self.attr(PYC_NAME("_pluggedin")) = py::bool_(false);
  // A connected device torn out: the master loses communication with it.
  if (truthy(self.attr(PYC_NAME("_connected"))) && activePort(call, master, port))
    queuePortEvent(call, master, port, 16, 0x1800, "APPEARED");
  return py::none();
}

py::object connect(Call& call) {
  auto [self, options, iodd] = call.args<3>();
  if (!truthy(self.attr(PYC_NAME("_pluggedin")))) raiseFixed(call, "SimNotPluggedinException");
  const double start = now(call);
  py::object master = self.attr(PYC_NAME("master"));
  py::object port = self.attr(PYC_NAME("port"));
  framework::registerPort(call, master, port, self);
  self.attr(PYC_NAME("_connected")) = py::bool_(true);
  self.attr(PYC_NAME("_connectediodd")) = iodd;
  self.attr(PYC_NAME("_devIdent")) = py::none();
  try {
    py::object given = options.is_none() ? py::dict() : options;
    // The mode is resolved first: a bad name fails even with activation off.
    py::object mode = call.global(PYC_NAME("IoddMasterDriver"))
                          .attr(PYC_NAME("Mode"))
                          .attr(PYC_NAME("fromStr"))(given.attr("get")("portMode", "operate"));
    if (!compares(given.attr("get")("activatePorts", "on"), py::str("off"), Py_EQ))
      master.attr(PYC_NAME("setPortConfig"))(port, mode, py::none(), self.attr(PYC_NAME("pdInByteLength")),
                                             self.attr(PYC_NAME("pdOutByteLength")));
  } catch (py::error_already_set&) {
    self.attr(PYC_NAME("disconnect"))(options);
    throw;
  }
  addDuration(call, self, PYC_NAME("drvConnectDuration"), start);
  return py::bool_(true);
}

py::object disconnect(Call& call) {
  auto [self, options, iodd] = call.args<3>();
  if (!truthy(self.attr(PYC_NAME("_connected")))) return py::none();
  py::object master = self.attr(PYC_NAME("master"));
  py::object port = self.attr(PYC_NAME("port"));
  master.attr(PYC_NAME("_disconnectDefault"))(port, options, iodd);
  self.attr(PYC_NAME("_connected")) = py::bool_(false);
  call.global(PYC_NAME("IoddBaseDriver"))
      .attr(PYC_NAME("commonDrivers"))
      .attr(PYC_NAME("removePort"))(master.attr(PYC_NAME("address")), port);
  self.attr(PYC_NAME("_connectediodd")) = py::none();
  return py::none();
}

py::object checkPluggedIn(Call& call) {
  auto [self] = call.args<1>();
  py::object master;
  if (truthy(self.attr(PYC_NAME("pluggedin"))()) && truthy(master = self.attr(PYC_NAME("master"))) &&
      truthy(master.attr(PYC_NAME("pluggedin"))()))
    return py::none();
  raiseFixed(call, "SimNotPluggedinException");
}

}  // namespace zentrope::simdev
