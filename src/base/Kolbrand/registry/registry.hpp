// CommonDriverManager: the one process-wide record of base drivers, master
// drivers, active masters with their port drivers, the front package's master
// objects and connected devices.
//
// Every table is a plain dict in the registry's instance __dict__, read anew on
// each call: the lookups hand some of them out live, so C++ keeps no copy and
// holds no iterator into them across a call into a driver or the logger.
#pragma once

#include "base/Kolbrand/Kolbrand.hpp"

#include <optional>

namespace kolbrand {

// The class itself (common_driver_manager.cpp).
ClassSpec commonDriverManagerClass();

}  // namespace kolbrand

namespace kolbrand::registry {

// The table names, in the order the constructor creates them.
inline py::handle drivers() { return PYC_NAME("_drivers"); }
inline py::handle addresses() { return PYC_NAME("_addresses"); }
inline py::handle masters() { return PYC_NAME("_masters"); }
inline py::handle openAddresses() { return PYC_NAME("_openAddresses"); }
inline py::handle openMasters() { return PYC_NAME("_openMasters"); }
inline py::handle ports() { return PYC_NAME("_ports"); }
inline py::handle ioddMasters() { return PYC_NAME("_ioddmasters"); }
inline py::handle openDevs() { return PYC_NAME("_openDevs"); }

// One of the registry's tables.
inline py::object table(Call& call, py::handle name) { return call.self().attr(name); }

// `mapping.get(key)`: None when the key is absent.
inline py::object lookup(py::handle mapping, py::handle key) { return mapping.attr(PYC_NAME("get"))(key); }

// `format % (value,)`: one value fills one "%s", whatever its type (a tuple
// address included).
py::str fill(const char* format, py::handle value);

// Raise the system's DriverException with one message.
[[noreturn]] void refuse(Call& call, py::handle message);

// The front object's logger while a front object is set on the class, else
// None. Only the class attribute counts, never one set on an instance.
py::object frontLogger(Call& call);

// A teardown step that failed but did not stop the teardown, logged as a
// warning. Never raises: a broken logger must not hide the failure itself.
void logFailure(Call& call, const char* format, py::handle subject, const py::error_already_set& error) noexcept;

// Keeps the first failure of a forced teardown, so the teardown can finish
// and still report what went wrong. Errors that are not ordinary exceptions
// (KeyboardInterrupt, SystemExit) are never held back.
class FirstError {
 public:
  void keep(const py::error_already_set& error);
  void rethrow() const;
  bool empty() const { return !first_.has_value(); }

 private:
  std::optional<py::error_already_set> first_;
};

// Python exceptions only; anything else goes on unchanged.
bool isOrdinary(const py::error_already_set& error);

// Part of the base-driver and master-driver registry.
py::object init(Call& call);
py::object checkBaseDriverActive(Call& call);
py::object getBaseDrivers(Call& call);
py::object getBaseDriver(Call& call);
py::object addBaseDriver(Call& call);
py::object removeBaseDriver(Call& call);
py::object getDriverAddresses(Call& call);
py::object getActiveDriverAddresses(Call& call);
py::object getMasterAddresses(Call& call);
py::object getMasterDrivers(Call& call);
py::object getMasterDriver(Call& call);
py::object checkMasterDriver(Call& call);
py::object addMasterDriver(Call& call);
py::object removeMasterDriver(Call& call);

// The front package's master objects and connected devices.
py::object getIoddMaster(Call& call);
py::object getIoddMasters(Call& call);
py::object addIoddMaster(Call& call);
py::object removeIoddMaster(Call& call);
py::object addConnectedDev(Call& call);
py::object getConnectedDev(Call& call);
py::object getConnectedDevs(Call& call);
py::object getConnectedDevPorts(Call& call);
py::object removeConnectedDev(Call& call);

// Active masters and their port drivers.
py::object getActiveMasterAddresses(Call& call);
py::object getActiveMasterDrivers(Call& call);
py::object getActiveMasterDriver(Call& call);
py::object checkActiveMasterDriver(Call& call);
py::object addActiveMasterDriver(Call& call);
py::object removeActiveMasterDriver(Call& call);
py::object addPort(Call& call);
py::object getPorts(Call& call);
py::object checkActivePorts(Call& call);
py::object getPortDriver(Call& call);
py::object getPortDrivers(Call& call);
py::object removePort(Call& call);
py::object getPort(Call& call);

}  // namespace kolbrand::registry
