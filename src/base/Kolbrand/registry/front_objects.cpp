// The front package's own objects: its IoddMaster objects, filed per
// base-driver class and master address, and the front objects of connected
// devices, filed per (master address, port). The registry stores and hands
// them back; it never calls them.
#include "base/Kolbrand/registry/registry.hpp"

#include <utility>

namespace kolbrand::registry {

namespace {

// The base-driver class and the address an IoddMaster object is filed under,
// read in this order: its master driver's class, then its address.
std::pair<py::object, py::object> ioddMasterKey(py::handle master) {
  py::object baseType = master.attr(PYC_NAME("_master")).attr(PYC_NAME("getBaseDriverType"))();
  py::object address = master.attr(PYC_NAME("address"));
  return {baseType, address};
}

}  // namespace

py::object getIoddMaster(Call& call) {
  auto [self, baseType, address] = call.args<3>();
  py::object classMasters = lookup(table(call, ioddMasters()), baseType);
  if (classMasters.is_none() || !truthy(classMasters)) return py::none();
  return lookup(classMasters, address);
}

py::object getIoddMasters(Call& call) {
  py::list result;
  for (py::handle classMasters : snapshot(table(call, ioddMasters()).attr(PYC_NAME("values"))()))
    for (py::handle master : snapshot(classMasters.attr(PYC_NAME("values"))())) result.append(master);
  return result;
}

py::object addIoddMaster(Call& call) {
  auto [self, master] = call.args<2>();
  auto [baseType, address] = ioddMasterKey(master);
  if (truthy(self.attr(PYC_NAME("getIoddMaster"))(baseType, address)))
    refuse(call, fill("Master already registered for %s.", address));
  // KeyError when no base driver of that class is registered.
  py::object classMasters = table(call, ioddMasters())[baseType];
  classMasters[address] = master;
  return py::none();
}

py::object removeIoddMaster(Call& call) {
  auto [self, master] = call.args<2>();
  auto [baseType, address] = ioddMasterKey(master);
  if (!truthy(self.attr(PYC_NAME("getIoddMaster"))(baseType, address)))
    refuse(call, fill("No master registered for %s.", address));
  py::object classMasters = table(call, ioddMasters())[baseType];
  classMasters.attr(PYC_NAME("__delitem__"))(address);
  return py::none();
}

py::object addConnectedDev(Call& call) {
  auto [self, aName, aDev] = call.args<3>();
  table(call, openDevs())[aName] = aDev;
  return py::none();
}

py::object getConnectedDev(Call& call) {
  auto [self, aName] = call.args<2>();
  return lookup(table(call, openDevs()), aName);
}

py::object getConnectedDevs(Call& call) { return snapshot(table(call, openDevs()).attr(PYC_NAME("values"))()); }

py::object getConnectedDevPorts(Call& call) {
  auto [self, address] = call.args<2>();
  py::list keys = snapshot(table(call, openDevs()));
  if (!truthy(address)) return keys;
  py::list result;
  for (py::handle key : keys)  // a snapshot
    if (py::object(key[py::int_(0)]).equal(address)) result.append(key);
  return result;
}

py::object removeConnectedDev(Call& call) {
  auto [self, aName] = call.args<2>();
  return table(call, openDevs()).attr(PYC_NAME("pop"))(aName);
}

}  // namespace kolbrand::registry
