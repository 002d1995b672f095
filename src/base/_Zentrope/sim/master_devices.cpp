// The simulated master's side of the devices on its ports: attaching and
// detaching a device, removing it for good, choosing a free port, and the
// two master-driver reports of the devices found (device entries, device
// information per port).
#include "base/_Zentrope/sim/device.hpp"

namespace zentrope::simdev {
namespace {

// Looks up the `commonDrivers` registry on the `IoddBaseDriver` global; it is used below to find
// connected fronts and ports that other devices hold.
py::object devicesCommonDrivers(Call& call) {
  return call.global(PYC_NAME("IoddBaseDriver")).attr(PYC_NAME("commonDrivers"));
}

// Calls `options.get(key, fallback)`: a missing key gives the fallback, but a key that is present
// with None stays None.
py::object optionOf(py::handle options, const char* key, py::object fallback) {
  return options.attr("get")(key, fallback);
}

}  // namespace

// A port outside the master has no per-port state: refused, as an occupied
// port is, before anything changes.
py::object addSimDevice(Call& call) {
  // When no port is given, the device's own `port` attribute decides where it goes.
  auto [self, simdrv, port] = call.args<3>();
  py::object at = port.is_none() ? py::object(simdrv.attr(PYC_NAME("port"))) : port;
  py::object drivers = self.attr(PYC_NAME("_simDeviceDrivers"));
  if (contains(drivers, at)) raiseNamed(call, "DriverException", fill("Simulation device at port %s already connected.", at));
  // A port must be an int from 0 up to `numPorts` minus one. For example, with `numPorts` 4, ports
  // 0 to 3 pass and 4 is refused.
  if (!PyLong_Check(at.ptr()) || compares(at, py::int_(0), Py_LT) ||
      !compares(at, self.attr(PYC_NAME("numPorts")), Py_LT))
    raiseNamed(call, "DriverException",
               py::str("Simulation master \"{}\" has no port {}.").format(self.attr(PYC_NAME("address")), at));
  // Both tables are keyed by the same port. `_simDeviceDrivers` holds the sim driver and
  // `_simDevices` holds its `iodd` front, which `getSimDevicePorts` and `masterGetDeviceInfo`
  // read.
  drivers[at] = simdrv;
  self.attr(PYC_NAME("_simDevices"))[at] = simdrv.attr(PYC_NAME("iodd"));
  simdrv.attr(PYC_NAME("master")) = self;
  simdrv.attr(PYC_NAME("port")) = at;
  return py::none();
}

py::object unplugSimDevice(Call& call) {
  auto [self, sim] = call.args<2>();
  // The port comes from the device itself, so the device must still carry the port it was added
  // at.
  py::object port = sim.attr(PYC_NAME("port"));
  py::object drivers = self.attr(PYC_NAME("_simDeviceDrivers"));
  if (!contains(drivers, port))
    raiseNamed(call, "DriverException", fill("No simulation device available at port %s.", port));
  drivers.attr("pop")(port);
  // The pop uses a None default, so a port missing from `_simDevices` does not raise once the
  // drivers table has passed the check.
  self.attr(PYC_NAME("_simDevices")).attr("pop")(port, py::none());
  sim.attr(PYC_NAME("_pluggedin")) = py::bool_(false);
  return py::none();
}

py::object removeSimDevice(Call& call) {
  auto [self, simdrv, force] = call.args<3>();
  // A device that is not plugged in, or is plugged into a different master, is refused before the
  // force check.
  if (!truthy(simdrv.attr(PYC_NAME("pluggedin"))()) || compares(simdrv.attr(PYC_NAME("master")), self, Py_NE))
    raiseNamed(call, "VelumetException", py::str("Simulation device is not attached to this master."));
  // The connection state is read once. It decides both whether `force` is needed and whether the
  // disconnect steps below run.
  const bool connectedNow = truthy(simdrv.attr(PYC_NAME("connected"))());
  if (!truthy(force) && connectedNow)
    raiseNamed(call, "DriverException", py::str("Simulation device has active connection. Use force to remove anyway."));
  py::object address = self.attr(PYC_NAME("address"));
  py::object port = simdrv.attr(PYC_NAME("port"));
  if (connectedNow) {
    // The front registered under (address, port) is disconnected first. The driver is disconnected
    // after it only if it still reports a connection.
    py::object front = devicesCommonDrivers(call).attr(PYC_NAME("getConnectedDev"))(py::make_tuple(address, port));
    if (!front.is_none()) front.attr(PYC_NAME("disconnect"))();
    if (truthy(simdrv.attr(PYC_NAME("connected"))())) simdrv.attr(PYC_NAME("disconnect"))();
  }
  // Unplugging through the master's method clears both tables and the plugged-in flag before the
  // device is marked invalid.
  self.attr(PYC_NAME("_unplugSimDevice"))(simdrv);
  simdrv.attr(PYC_NAME("_valid")) = py::bool_(false);
  // The removal is logged only when the manager has an `iodd` front.
  py::object registryFront = kolbrand(call, "CommonDriverManager").attr(PYC_NAME("iodd"));
  if (!registryFront.is_none())
    logTo(registryFront.attr(PYC_NAME("_logger")), PYC_NAME("info"),
          "Removed simulation device \"%s\" at master \"%s\".",
          simdrv.attr(PYC_NAME("iodd")).attr(PYC_NAME("ioddFile")), address);
  return py::none();
}

py::object getSimNewPort(Call& call) {
  auto [self] = call.args<1>();
  py::set taken;
  // A port's `__hash__` runs as it is added: the walks are over snapshots.
  for (py::handle port : snapshot(self.attr(PYC_NAME("getSimDevicePorts"))())) taken.add(port);
  for (py::handle port : snapshot(devicesCommonDrivers(call).attr(PYC_NAME("getPorts"))(self.attr(PYC_NAME("address")))))
    taken.add(port);
  // Returns the lowest non-negative port not taken by a simulated or registered device. For
  // example, taken {0, 1, 3} gives 2.
  long long candidate = 0;
  while (taken.contains(py::int_(candidate))) ++candidate;
  return py::int_(candidate);
}

py::object getSimDevicePorts(Call& call) {
  auto [self, onlyConnected] = call.args<2>();
  py::list ports;
  const bool wanted = truthy(onlyConnected);
  // `connected()` may unplug a device from the live table: walk a snapshot of
  // its (port, front) pairs, which holds both for the walk.
  for (const auto& [port, front] : pyclass::snapshotItems(self.attr(PYC_NAME("_simDevices")))) {
    // With `onlyConnected` None, every port is kept. Otherwise a port is kept when its device's
    // connection state equals the option's truthiness.
    if (onlyConnected.is_none() || truthy(front.attr(PYC_NAME("_dev")).attr(PYC_NAME("connected"))()) == wanted)
      ports.append(port);
  }
  return ports;
}

py::object getDevices(Call& call) {
  auto [self, maxNum, ports, options] = call.args<4>();
  // An unplugged master reports no devices at all.
  if (!truthy(self.attr(PYC_NAME("_pluggedin")))) return py::list();
  py::object given = options.is_none() ? py::dict() : options;
  py::object onlyConnected = optionOf(given, "onlyConnected", py::none());
  py::object onlyActive = optionOf(given, "onlyActive", py::bool_(true));
  py::object identIndexes = optionOf(given, "identIndexes", py::none());
  py::object newPort = optionOf(given, "newPort", py::bool_(false));
  py::object activatePorts = optionOf(given, "activatePorts", py::str("on"));
  py::object mode = call.global(PYC_NAME("IoddMasterDriver"))
                        .attr(PYC_NAME("Mode"))
                        .attr(PYC_NAME("fromStr"))(optionOf(given, "portMode", py::str("operate")));
  py::object address = self.attr(PYC_NAME("address"));
  py::object productName = self.attr(PYC_NAME("productName"));
  py::object productCode = self.attr(PYC_NAME("productCode"));
  // With `newPort`, if no port is given or the given port has no simulated device, a single
  // five-field entry is returned for that port (or a fresh one), and nothing is activated or read.
  if (truthy(newPort) && (ports.is_none() || !contains(self.attr(PYC_NAME("getSimDevicePorts"))(), ports))) {
    py::object port = ports.is_none() ? self.attr(PYC_NAME("getSimNewPort"))() : ports;
    py::list entries;
    entries.append(py::make_tuple(self, address, port, productName, productCode));
    return entries;
  }
  // Any `activatePorts` value other than "off" sets each listed port that is not yet activated to
  // `portMode`.
  if (!compares(activatePorts, py::str("off"), Py_EQ)) {
    for (py::handle port : snapshot(self.attr(PYC_NAME("_parsePorts"))(ports))) {
      if (!truthy(self.attr(PYC_NAME("getPortMode"))(port).attr(PYC_NAME("activated"))()))
        self.attr(PYC_NAME("setPortConfig"))(port, mode);
    }
  }
  // `unlist` false keeps the result a list. Each entry has eight fields, including the
  // identification read with `identIndexes`.
  py::object fronts = self.attr(PYC_NAME("getSimDevices"))(ports, onlyConnected, onlyActive, py::arg("unlist") = false);
  py::list entries;
  for (py::handle front : snapshot(fronts)) {
    py::object simdrv = front.attr(PYC_NAME("_simdrv"));
    entries.append(py::make_tuple(self, address, simdrv.attr(PYC_NAME("port")), productName, productCode,
                                  front.attr(PYC_NAME("_readDeviceIdentification"))(identIndexes),
                                  simdrv.attr(PYC_NAME("vendorId")), simdrv.attr(PYC_NAME("deviceId"))));
  }
  return entries;
}

py::object masterGetDeviceInfo(Call& call) {
  auto [self, ports, identIndexes, logger] = call.args<4>();
  py::object devices = self.attr(PYC_NAME("_simDevices"));
  py::list results;
  // There is one result per parsed port, and a port without a device gives an empty dict.
  for (py::handle port : snapshot(self.attr(PYC_NAME("_parsePorts"))(ports))) {
    if (contains(devices, port))
      results.append(devices[port].attr(PYC_NAME("_dev")).attr(PYC_NAME("getDeviceInfo"))(identIndexes));
    else
      results.append(py::dict());
  }
  // A single result is unwrapped unless the caller passed its ports as a list.
  if (results.size() == 1 && !truthy(kolbrand(call, "is_list")(ports))) return results[0];
  return results;
}

}  // namespace zentrope::simdev
