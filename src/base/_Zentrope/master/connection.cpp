// A master's connection kept in step with the driver registry and the
// statistics: the common part of every family's disconnect, the connect
// duration and the statistics of one port's device.
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::master {

namespace {

py::object registry(Call& call) { return call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers")); }

py::object globalStat(Call& call) { return call.global("IoddBaseDriver").attr(PYC_NAME("globalStat")); }

}  // namespace

void abandonConnect(Call& call, py::handle self, bool registered) {
  self.attr(PYC_NAME("_connected")) = py::bool_(false);
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (py::error_already_set& error) {
      if (!events::isOrdinary(error)) throw;
    }
  };
  quietly([&] {
    if (!truthy(self.attr(PYC_NAME("_eventTimer")))) return;
    MasterLock lock(call, threadLock(self));
    self.attr(PYC_NAME("_stopEventTimer"))();
  });
  // Without force the registry takes back only a master that reports itself
  // not connected, as this one now does.
  if (registered)
    quietly([&] { registry(call).attr(PYC_NAME("removeActiveMasterDriver"))(self.attr(PYC_NAME("address"))); });
}

py::object _disconnectMaster(Call& call) {
  auto [self, options, force, removeDriverOrigin, checkOnly] = call.args<5>();
  py::object drivers = registry(call);
  py::object address = self.attr(PYC_NAME("address"));
  const bool onlyCheck = truthy(checkOnly);
  if (!truthy(drivers.attr(PYC_NAME("checkActiveMasterDriver"))(address))) {
    if (!onlyCheck) disconnectEnded(self);
    return py::none();
  }

  py::object table = drivers.attr(PYC_NAME("getPorts"))(address);
  if (py::len(table) > 0) {
    // Refused before anything is touched, whatever checkOnly says.
    if (!truthy(force)) {
      py::object text = checked(PyUnicode_Format(
          py::str("Master \"%s\" has active connections to devices. Use force to disconnect anyway.").ptr(),
          py::make_tuple(address).ptr()));
      pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("VelumetException")), text);
    }
    if (!onlyCheck) {
      // Each device driver's disconnect removes its own entry: walk a copy.
      for (py::handle drv : snapshot(table.attr(PYC_NAME("values"))())) {
        py::object front = drv.attr(PYC_NAME("_connectediodd"));
        if (truthy(front)) front.attr(PYC_NAME("disconnect"))();
        if (truthy(drv.attr(PYC_NAME("connected"))())) drv.attr(PYC_NAME("disconnect"))(options);
      }
    }
  }
  if (onlyCheck) return py::none();

  // Cleared first: without force the registry refuses a master that still
  // reports itself connected.
  self.attr(PYC_NAME("_connected")) = py::bool_(false);
  if (!truthy(removeDriverOrigin)) drivers.attr(PYC_NAME("removeActiveMasterDriver"))(address, force);
  disconnectEnded(self);
  return py::none();
}

py::object _connectStat(Call& call) {
  auto [self, dt] = call.args<2>();
  MasterLock lock(call, threadLock(self));
  if (!truthy(self.attr(PYC_NAME("stat"))))
    self.attr(PYC_NAME("stat")) = globalStat(call).attr(PYC_NAME("getMasterStatistics"))(self);
  self.attr(PYC_NAME("stat")).attr(PYC_NAME("masterConnectDuration")).attr(PYC_NAME("add"))(dt);
  return py::none();
}

py::object _getStat(Call& call) {
  auto [self, port] = call.args<2>();
  return globalStat(call).attr(PYC_NAME("getDevStatistics"))(self, port);
}

}  // namespace zentrope::master
