// Connected (active) masters and the port drivers on their ports; the forced
// take-down of an active master: its port drivers, then its link, then its
// entries.
#include "base/Kolbrand/registry/registry.hpp"

#include <exception>

namespace kolbrand::registry {

namespace {

// "Master " + address + " has already active port " + port + "." and the like.
py::str joined(const char* head, py::handle first, const char* middle, py::handle second, const char* tail) {
  return py::str(py::str(head) + py::str(first) + py::str(middle) + py::str(second) + py::str(tail));
}

// The connection line. It uses only what the master already knows: a log line
// must not talk to the master, and nothing in it may fail the connect of a
// master that is already registered.
void logConnection(Call& call, py::handle address, py::handle drv) {
  try {
    py::object logger = frontLogger(call);
    if (logger.is_none()) return;
    py::object product = py::str("undefined");
    py::object suffix = py::str("");
    py::object info = optionalAttr(drv, PYC_NAME("_masterInfo"));
    if (info && !info.is_none() && truthy(info)) {
      py::object name = lookup(info, py::str("Product Name"));
      if (name && !name.is_none()) product = name;
      py::object serial = lookup(info, py::str("Serial Number"));
      if (serial && !serial.is_none() && !serial.equal(py::str(""))) suffix = fill(", S/N: %s", serial);
    }
    logger.attr(PYC_NAME("debug"))("%s master connected to \"%s\": %s%s", drv.attr(PYC_NAME("driverName"))(), address,
                                   product, suffix);
  } catch (py::error_already_set& e) {
    if (!isOrdinary(e)) throw;
    logFailure(call, "Logging the connection of master \"%s\" failed: %s", address, e);
  } catch (const std::exception&) {
  }
}

}  // namespace

py::object getActiveMasterAddresses(Call& call) { return snapshot(table(call, openMasters())); }

py::object getActiveMasterDrivers(Call& call) {
  return snapshot(table(call, openMasters()).attr(PYC_NAME("values"))());
}

py::object getActiveMasterDriver(Call& call) {
  auto [self, address] = call.args<2>();
  py::object drv = lookup(table(call, openMasters()), address);
  if (drv.is_none()) refuse(call, fill("No active master registered for %s.", address));
  return drv;
}

py::object checkActiveMasterDriver(Call& call) {
  auto [self, address] = call.args<2>();
  return py::bool_(table(call, openMasters()).contains(address));
}

py::object addActiveMasterDriver(Call& call) {
  auto [self, address, drv] = call.args<3>();
  if (table(call, openMasters()).contains(address))
    refuse(call, fill("Active master already registered for %s.", address));
  py::object baseType = drv.attr(PYC_NAME("getBaseDriverType"))();
  // KeyError for a family whose base driver is not registered: nothing is
  // registered then.
  table(call, openAddresses())[baseType].attr(PYC_NAME("append"))(address);
  table(call, openMasters())[address] = drv;
  table(call, ports())[address] = py::dict();
  logConnection(call, address, drv);
  return py::none();
}

py::object removeActiveMasterDriver(Call& call) {
  auto [self, address, force] = call.args<3>();
  const bool forced = truthy(force);

  py::object drv = self.attr(PYC_NAME("getActiveMasterDriver"))(address);

  // With force, a port driver or master that fails to disconnect (an unplugged
  // master, say) does not stop the take-down: it is logged, its entries go
  // anyway, and the first failure is raised at the end.
  FirstError failure;
  py::object portTable = lookup(table(call, ports()), address);
  if (!portTable.is_none() && truthy(portTable)) {
    if (!forced) refuse(call, fill("Cannot remove active master %s.", address));
    for (py::handle port : snapshot(portTable)) {
      try {
        self.attr(PYC_NAME("removePort"))(address, port, force);
      } catch (py::error_already_set& e) {
        if (!isOrdinary(e)) throw;
        logFailure(call, "Removing a port driver of master \"%s\" failed: %s", address, e);
        failure.keep(e);
        portTable.attr(PYC_NAME("pop"))(port, py::none());
      }
    }
  }

  if (!forced) {
    if (truthy(drv.attr(PYC_NAME("connected"))())) refuse(call, fill("Cannot remove active master %s.", address));
  } else {
    try {
      if (truthy(drv.attr(PYC_NAME("connected"))()))
        drv.attr(PYC_NAME("disconnect"))(py::none(), force, py::arg("removeDriverOrigin") = true);
    } catch (py::error_already_set& e) {
      if (!isOrdinary(e)) throw;
      logFailure(call, "Disconnecting master \"%s\" failed: %s", address, e);
      failure.keep(e);
    }
  }

  // Looked up before the first removal, so the three entries go together.
  py::object classAddresses = lookup(table(call, openAddresses()), drv.attr(PYC_NAME("getBaseDriverType"))());
  table(call, ports()).attr(PYC_NAME("pop"))(address, py::none());
  table(call, openMasters()).attr(PYC_NAME("pop"))(address, py::none());
  if (!classAddresses.is_none() && classAddresses.contains(address))
    classAddresses.attr(PYC_NAME("remove"))(address);

  if (py::object logger = frontLogger(call); !logger.is_none())
    logger.attr(PYC_NAME("debug"))("%s master \"%s\" disconnected", drv.attr(PYC_NAME("driverName"))(), address);
  failure.rethrow();
  return py::none();
}

py::object addPort(Call& call) {
  auto [self, address, port, drv] = call.args<4>();
  if (truthy(self.attr(PYC_NAME("checkActivePorts"))(address, port)))
    refuse(call, joined("Master ", address, " has already active port ", port, "."));
  // KeyError for an address without an active master.
  py::object portTable = table(call, ports())[address];
  portTable[port] = drv;
  return py::none();
}

py::object getPorts(Call& call) {
  auto [self, address] = call.args<2>();
  py::object portTable = lookup(table(call, ports()), address);
  return portTable.is_none() ? py::dict() : portTable;
}

py::object checkActivePorts(Call& call) {
  auto [self, address, port] = call.args<3>();
  py::object portTable = lookup(table(call, ports()), address);
  if (portTable.is_none() || !truthy(portTable)) return portTable;
  return py::bool_(portTable.contains(port));
}

py::object getPort(Call& call) {
  auto [self, address, port] = call.args<3>();
  py::object portTable = lookup(table(call, ports()), address);
  if (portTable.is_none() || !truthy(portTable)) refuse(call, fill("Cannot access port for inactive %s.", address));
  if (!portTable.contains(port)) refuse(call, joined("Port ", port, " not available for ", address, "."));
  py::object drv = portTable[port];
  return py::make_tuple(portTable, drv);
}

py::object getPortDriver(Call& call) {
  auto [self, address, port] = call.args<3>();
  py::object found = self.attr(PYC_NAME("_getPort"))(address, port);
  return found[py::int_(1)];
}

py::object getPortDrivers(Call& call) {
  auto [self, address] = call.args<2>();
  if (truthy(address)) return snapshot(self.attr(PYC_NAME("getPorts"))(address).attr(PYC_NAME("values"))());
  py::list result;
  for (py::handle portTable : snapshot(table(call, ports()).attr(PYC_NAME("values"))()))
    for (py::handle drv : snapshot(portTable.attr(PYC_NAME("values"))())) result.append(drv);
  return result;
}

py::object removePort(Call& call) {
  auto [self, address, port, force] = call.args<4>();

  py::object found = self.attr(PYC_NAME("_getPort"))(address, port);
  py::object portTable = found[py::int_(0)];
  py::object drv = found[py::int_(1)];
  // force None: the port driver unregisters itself from its own disconnect,
  // so it is neither asked nor disconnected again.
  if (!force.is_none() && truthy(drv.attr(PYC_NAME("connected"))())) {
    if (!truthy(force)) refuse(call, fill("Cannot remove active master %s.", address));
    drv.attr(PYC_NAME("disconnect"))();
  }
  // The port driver's own disconnect may already have removed the entry.
  portTable.attr(PYC_NAME("pop"))(port, py::none());
  return py::none();
}

}  // namespace kolbrand::registry
