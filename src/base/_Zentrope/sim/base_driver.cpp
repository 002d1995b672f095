// SimBaseDriver, the simulator's base driver: its construction with the
// initial master, its two tables (simulated masters by address, devices on no
// master), discovery, the removal of masters and devices, and close.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/sim/master.hpp"

namespace zentrope::sim {

namespace {

py::object masters(py::handle self) { return self.attr(PYC_NAME("_simMasterDrivers")); }

bool baseContains(py::handle container, py::handle key) {
  const int found = PySequence_Contains(container.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The position of `obj` in `list` by identity, or -1: device drivers and
// front objects are told apart by identity, never by `==`. Pointer compares
// only: no Python code runs in the loop, so the list cannot change under it.
Py_ssize_t findIdentical(py::handle list, py::handle obj) {
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(list.ptr(), i) == obj.ptr()) return i;
  return -1;
}

py::list baseListAttr(py::handle self, py::handle name) {
  py::object value = self.attr(name);
  if (!PyList_Check(value.ptr())) pyclass::raiseBuiltin(PyExc_TypeError, "the unattached devices are kept in lists");
  return py::reinterpret_borrow<py::list>(value);
}

py::str notFound(py::handle address) { return fill("Simulation master \"%s\" not found.", address); }

}  // namespace

py::object simBaseDriverInit(Call& call) {
  auto [self, driverPaths, options] = call.args<3>();
  self.attr(PYC_NAME("_active")) = py::bool_(false);
  framework::requireOptions(options);
  framework::refuseSecondInstance(call, self);
  self.attr(PYC_NAME("_version")) = py::str("1.5.0");
  self.attr(PYC_NAME("_build")) = py::str("0007");
  self.attr(PYC_NAME("_datum")) = py::str("2022/01/13");
  self.attr(PYC_NAME("_simMasterDrivers")) = py::dict();
  self.attr(PYC_NAME("_simUnassignedDeviceDrivers")) = py::list();
  self.attr(PYC_NAME("_simUnassignedDevices")) = py::list();

  py::object opts = options.is_none() ? py::dict() : options;
  py::object initMaster = opts.attr(PYC_NAME("get"))("initMaster", "sim");
  py::object masterEventMode = opts.attr(PYC_NAME("get"))("masterEventMode", "TMG");
  call.global("SimMasterCore").attr(PYC_NAME("checkMasterEventMode"))(masterEventMode);

  call.super().attr("__init__")(driverPaths, opts);
  framework::activateAndRegister(call, self);

  if (truthy(initMaster)) {
    try {
      self.attr(PYC_NAME("createSimMasterDriver"))(initMaster, 16, masterEventMode, opts);
    } catch (py::error_already_set&) {
      // Not left registered without its master; the caller sees the cause.
      self.attr(PYC_NAME("close"))();
      throw;
    }
  }
  return py::none();
}

py::object simBaseDriverClose(Call& call) {
  auto [self] = call.args<1>();
  // Refused before anything is taken off.
  master::refuseCloseUnderMasterLock(call, self);
  framework::BaseClosing closing(call, self);
  if (!closing.proceeds()) return py::none();
  py::object remove = self.attr(PYC_NAME("removeSimMasterDriver"));
  for (py::handle master : snapshot(masters(self).attr(PYC_NAME("values"))())) {
    remove(master.attr(PYC_NAME("address")), py::arg("force") = true);
    master.attr(PYC_NAME("_simDeviceDrivers")) = py::dict();
    master.attr(PYC_NAME("_simDevices")) = py::dict();
  }
  py::object removeDevice = self.attr(PYC_NAME("removeUnpluggedSimDevice"));
  // Each removal deletes its device from the live list: walk a snapshot.
  for (py::handle device : snapshot(self.attr(PYC_NAME("_simUnassignedDeviceDrivers"))))
    removeDevice(device, py::arg("force") = true);
  self.attr(PYC_NAME("_simUnassignedDeviceDrivers")) = py::list();
  self.attr(PYC_NAME("_simUnassignedDevices")) = py::list();
  call.super().attr("close")();
  return py::none();
}

py::object getMaster(Call& call) {
  auto [self, target, options, connect] = call.args<4>();
  py::object address = self.attr(PYC_NAME("_targetToAddress"))(target);
  py::object master = self.attr(PYC_NAME("getSimMasterDrivers"))(address);
  if (truthy(connect)) master.attr(PYC_NAME("connect"))(options);
  return master;
}

py::object discover(Call& call) {
  auto [self, address, match] = call.args<3>();
  (void)match;
  py::object time = call.global("time").attr(PYC_NAME("time"));
  py::object start = time();
  const bool one = truthy(address);
  py::list records;
  if (one) {
    if (truthy(self.attr(PYC_NAME("isSimMasterDriver"))(address)))
      records.append(masters(self)[address].attr(PYC_NAME("getIoddMasterBridge"))());
  } else {
    for (py::handle master : snapshot(masters(self).attr(PYC_NAME("values"))()))
      records.append(master.attr(PYC_NAME("getIoddMasterBridge"))());
  }
  py::object duration = time() - start;
  {
    pyclass::LockGuard lock(self.attr(PYC_NAME("_threadLock")));
    py::object stat = self.attr(PYC_NAME("_getStat"))(self.attr(PYC_NAME("driverName"))());
    stat.attr(one ? "discoveryAddrDuration" : "discoveryAllDuration").attr(PYC_NAME("add"))(duration);
  }
  if (one && py::len(records) == 1) return records[0];
  return records;
}

py::object discoveryBlink(Call& call) {
  call.args<2>();
  framework::raiseDriverException(call, py::str("Simulator does not support discovery blinking."));
}

py::object isSimMasterDriver(Call& call) {
  auto [self, address] = call.args<2>();
  return py::bool_(baseContains(masters(self), address));
}

py::object addUnpluggedSimDevice(Call& call) {
  auto [self, simdrv] = call.args<2>();
  py::list drivers = baseListAttr(self, PYC_NAME("_simUnassignedDeviceDrivers"));
  if (findIdentical(drivers, simdrv) >= 0)
    framework::raiseDriverException(call, py::str("Simulation device already registered."));
  py::object front = simdrv.attr(PYC_NAME("iodd"));
  drivers.append(simdrv);
  baseListAttr(self, PYC_NAME("_simUnassignedDevices")).append(front);
  return py::none();
}

py::object getUnpluggedSimDevices(Call& call) {
  auto [self, onlyConnected] = call.args<2>();
  py::list result;
  for (py::handle dev : snapshot(self.attr(PYC_NAME("_simUnassignedDevices")))) {
    if (onlyConnected.is_none() ||
        truthy(dev.attr(PYC_NAME("_simdrv")).attr(PYC_NAME("connected"))()) == truthy(onlyConnected))
      result.append(dev);
  }
  return result;
}

py::object removeUnpluggedSimDevice(Call& call) {
  auto [self, simdrv, force] = call.args<3>();
  const bool connected = truthy(simdrv.attr(PYC_NAME("connected"))());
  if (connected && !truthy(force))
    framework::raiseDriverException(call, py::str("Simulation device has active connection. Use force to remove anyway."));
  if (connected) simdrv.attr(PYC_NAME("disconnect"))();
  self.attr(PYC_NAME("_deleteUnpluggedSimDevice"))(simdrv);
  simdrv.attr(PYC_NAME("_valid")) = py::bool_(false);
  return py::none();
}

py::object getSimMasterAddresses(Call& call) {
  auto [self] = call.args<1>();
  return snapshot(masters(self));
}

py::object getSimMasterDrivers(Call& call) {
  auto [self, address] = call.args<2>();
  py::object table = masters(self);
  if (address.is_none()) return snapshot(table.attr(PYC_NAME("values"))());

  // An address's `__hash__` and `__eq__` run in the lookups and may change
  // the caller's list: the walk is over this call's own copy.
  py::list addresses;
  if (PyUnicode_Check(address.ptr()))
    addresses.append(address);
  else
    addresses = snapshot(address);
  py::list found;
  for (py::handle each : addresses) {
    if (!baseContains(table, each)) raiseNamed(call, "VelumetException", notFound(each));
    found.append(table[each]);
  }
  if (py::len(found) > 1) return found;
  // An empty selection has no first master: the list's IndexError.
  return checked(PySequence_GetItem(found.ptr(), 0));
}

// A missing address is refused as an empty one is: the master would be
// built without its simulated state and entered under None.
py::object createSimMasterDriver(Call& call) {
  auto [self, address, numPorts, masterEventMode, options] = call.args<5>();
  if (address.is_none()) raiseNamed(call, "VelumetException", py::str("Missing simulation master address."));
  if (baseContains(masters(self), address))
    raiseNamed(call, "VelumetException", fill("Simulation master \"%s\" is already existing.", address));
  py::object master = call.global("SimMasterDriver")(self, address, options, false, numPorts, masterEventMode);
  self.attr(PYC_NAME("addSimMasterDriver"))(master);
  return master;
}

py::object addSimMasterDriver(Call& call) {
  auto [self, master] = call.args<2>();
  py::object address = master.attr(PYC_NAME("address"));
  py::object table = masters(self);
  if (baseContains(table, address))
    framework::raiseDriverException(call, fill("Simulation master \"%s\" is already existing.", address));
  table[address] = master;
  return py::none();
}

py::object removeSimMasterDriver(Call& call) {
  auto [self, address, force] = call.args<3>();
  py::object table = masters(self);
  if (!baseContains(table, address)) raiseNamed(call, "VelumetException", notFound(address));
  py::object master = table[address];

  py::object devices = master.attr(PYC_NAME("getSimDevices"))();
  const bool attached = py::len(devices) > 0;
  if (attached && !truthy(force))
    raiseNamed(call, "VelumetException",
               fill("Simulation master \"%s\" has attached devices. Use force to remove also the devices.", address));
  // From here the master is taken out: a connect under way finishes first
  // (and is disconnected below), a later one is refused. A step that fails
  // leaves the master in its base driver with the steps before it done: it
  // is not closed then, and a later removal may try again.
  master::Closing closing(call, master);
  try {
    if (attached) {
      py::object removeSimDevice = master.attr(PYC_NAME("removeSimDevice"));
      for (py::handle dev : snapshot(devices)) removeSimDevice(dev.attr(PYC_NAME("_simdrv")), force);
    }
    if (truthy(master.attr(PYC_NAME("connected"))())) master.attr(PYC_NAME("disconnect"))(py::none(), force);
    if (truthy(master.attr(PYC_NAME("pluggedin"))())) master.attr(PYC_NAME("unplug"))();
    if (PyObject_DelItem(table.ptr(), master.attr(PYC_NAME("address")).ptr()) < 0) throw py::error_already_set();
  } catch (py::error_already_set&) {
    closing.failed(call);
    throw;
  }
  // Out of its base driver: closed for good, whatever fails from here. The
  // timers the disconnect stopped are waited for once the lock is released:
  // a tick whose callback waits for it ends first.
  closing.leave(call);
  master.attr(PYC_NAME("_valid")) = py::bool_(false);
  framework::commonDrivers(call).attr(PYC_NAME("removeMasterDriver"))(address, force);
  logInfo(call, "Removed simulation master \"%s\".", address);
  return py::none();
}

py::object deleteUnpluggedSimDevice(Call& call) {
  auto [self, sim] = call.args<2>();
  py::list drivers = baseListAttr(self, PYC_NAME("_simUnassignedDeviceDrivers"));
  const Py_ssize_t at = findIdentical(drivers, sim);
  if (at < 0) framework::raiseDriverException(call, py::str("Simulation device not found."));
  py::list fronts = baseListAttr(self, PYC_NAME("_simUnassignedDevices"));
  const Py_ssize_t frontAt = findIdentical(fronts, sim.attr(PYC_NAME("iodd")));
  if (frontAt >= 0 && PySequence_DelItem(fronts.ptr(), frontAt) < 0) throw py::error_already_set();
  if (PySequence_DelItem(drivers.ptr(), at) < 0) throw py::error_already_set();
  return py::none();
}

// The simulator is found everywhere; nothing reads the other two items.
py::object exist(Call& call) {
  call.args<1>();
  return py::make_tuple("sim", py::none(), py::none());
}

}  // namespace zentrope::sim
