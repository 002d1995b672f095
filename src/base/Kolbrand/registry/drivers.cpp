// Base drivers (one per base-driver class) and master drivers (one per
// address), and the forced teardown of a base driver with its masters.
#include "base/Kolbrand/registry/registry.hpp"

namespace kolbrand::registry {

py::object init(Call& call) {
  auto [self] = call.args<1>();
  // A C++ list of the interned table names: no Python code can change it.
  for (py::handle name : {drivers(), addresses(), masters(), openAddresses(), openMasters(), ports(), ioddMasters(),
                          openDevs()})
    self.attr(name) = py::dict();
  return py::none();
}

py::object checkBaseDriverActive(Call& call) {
  auto [self, drvType] = call.args<2>();
  return py::bool_(table(call, drivers()).contains(drvType));
}

py::object getBaseDrivers(Call& call) { return table(call, drivers()).attr(PYC_NAME("values"))(); }

py::object getBaseDriver(Call& call) {
  auto [self, drvType] = call.args<2>();
  py::object drv = lookup(table(call, drivers()), drvType);
  if (drv.is_none()) refuse(call, fill("No driver registered for %s.", drvType.attr(PYC_NAME("driverName"))()));
  return drv;
}

py::object addBaseDriver(Call& call) {
  auto [self, drv] = call.args<2>();
  py::handle drvType = reinterpret_cast<PyObject*>(Py_TYPE(drv.ptr()));
  if (table(call, drivers()).contains(drvType))
    refuse(call, fill("Driver already registered: %s.", drv.attr(PYC_NAME("driverName"))()));
  table(call, drivers())[drvType] = drv;
  table(call, addresses())[drvType] = py::list();
  table(call, openAddresses())[drvType] = py::list();
  table(call, ioddMasters())[drvType] = py::dict();
  if (py::object logger = frontLogger(call); !logger.is_none())
    logger.attr(PYC_NAME("debug"))("Opened base driver \"%s\".", drv.attr(PYC_NAME("driverName"))());
  return py::none();
}

py::object removeBaseDriver(Call& call) {
  auto [self, drvType, force] = call.args<3>();
  const bool forced = truthy(force);

  py::object drv = self.attr(PYC_NAME("getBaseDriver"))(drvType);
  py::object registered = self.attr(PYC_NAME("getDriverAddresses"))(drvType);
  py::object active = self.attr(PYC_NAME("getActiveDriverAddresses"))(drvType);
  if (truthy(active) && !forced)
    refuse(call, fill("Cannot remove active driver %s.", drv.attr(PYC_NAME("driverName"))()));

  // A forced removal goes on past a master that fails to come down (an
  // unplugged USB master, say): otherwise the class would stay registered and
  // its driver type could never be opened again in this process.
  FirstError failure;
  for (py::handle address : snapshot(registered)) {
    try {
      self.attr(PYC_NAME("removeMasterDriver"))(address, force);
    } catch (py::error_already_set& e) {
      if (!forced || !isOrdinary(e)) throw;
      logFailure(call, "Removing master \"%s\" failed: %s", address, e);
      failure.keep(e);
    }
  }

  table(call, addresses()).attr(PYC_NAME("pop"))(drvType, py::none());
  table(call, openAddresses()).attr(PYC_NAME("pop"))(drvType, py::none());
  table(call, ioddMasters()).attr(PYC_NAME("pop"))(drvType, py::none());
  py::object removed = table(call, drivers()).attr(PYC_NAME("pop"))(drvType, py::none());
  if (!removed.is_none()) drv = removed;

  // The driver's own close() finds its class gone and does not call back.
  if (truthy(drv.attr(PYC_NAME("_active")))) {
    try {
      drv.attr(PYC_NAME("close"))();
    } catch (py::error_already_set& e) {
      if (failure.empty() || !isOrdinary(e)) throw;
      logFailure(call, "Closing base driver %s failed: %s", drvType, e);
    }
  }
  if (py::object logger = frontLogger(call); !logger.is_none())
    logger.attr(PYC_NAME("debug"))("Closed base driver \"%s\".", drv.attr(PYC_NAME("driverName"))());
  failure.rethrow();
  return py::none();
}

py::object getDriverAddresses(Call& call) {
  auto [self, drvType] = call.args<2>();
  py::object stored = lookup(table(call, addresses()), drvType);
  return stored.is_none() ? py::list() : stored;
}

py::object getActiveDriverAddresses(Call& call) {
  auto [self, drvType] = call.args<2>();
  py::object stored = lookup(table(call, openAddresses()), drvType);
  return stored.is_none() ? py::list() : stored;
}

py::object getMasterAddresses(Call& call) { return snapshot(table(call, masters())); }

py::object getMasterDrivers(Call& call) { return snapshot(table(call, masters()).attr(PYC_NAME("values"))()); }

py::object getMasterDriver(Call& call) {
  auto [self, address] = call.args<2>();
  py::object drv = lookup(table(call, masters()), address);
  if (drv.is_none()) refuse(call, fill("No master registered for %s.", address));
  return drv;
}

py::object checkMasterDriver(Call& call) {
  auto [self, address] = call.args<2>();
  return py::bool_(table(call, masters()).contains(address));
}

py::object addMasterDriver(Call& call) {
  auto [self, address, drv] = call.args<3>();
  if (table(call, masters()).contains(address)) refuse(call, fill("Master already registered for %s.", address));
  py::object baseType = drv.attr(PYC_NAME("getBaseDriverType"))();
  // KeyError for a family whose base driver is not registered: nothing is
  // registered then.
  table(call, addresses())[baseType].attr(PYC_NAME("append"))(address);
  table(call, masters())[address] = drv;
  return py::none();
}

py::object removeMasterDriver(Call& call) {
  auto [self, address, force] = call.args<3>();

  py::object drv = self.attr(PYC_NAME("getMasterDriver"))(address);
  FirstError failure;
  if (truthy(drv.attr(PYC_NAME("connected"))())) {
    if (!truthy(force)) {
      self.attr(PYC_NAME("removeActiveMasterDriver"))(address, force);
    } else {
      // The forced teardown drops the active entries even when the master's
      // disconnect fails; finish removing the master, then report the failure.
      try {
        self.attr(PYC_NAME("removeActiveMasterDriver"))(address, force);
      } catch (py::error_already_set& e) {
        if (!isOrdinary(e) || truthy(self.attr(PYC_NAME("checkActiveMasterDriver"))(address))) throw;
        failure.keep(e);
      }
    }
  }

  // Out of both tables or out of neither: everything that can fail is done
  // before the first removal.
  py::object masterTable = table(call, masters());
  py::object current = masterTable[address];
  py::object classAddresses = lookup(table(call, addresses()), current.attr(PYC_NAME("getBaseDriverType"))());
  masterTable.attr(PYC_NAME("pop"))(address);
  if (!classAddresses.is_none() && classAddresses.contains(address))
    classAddresses.attr(PYC_NAME("remove"))(address);

  if (py::object logger = frontLogger(call); !logger.is_none())
    logger.attr(PYC_NAME("debug"))("%s master \"%s\" removed", current.attr(PYC_NAME("driverName"))(), address);
  failure.rethrow();
  return py::none();
}

}  // namespace kolbrand::registry
