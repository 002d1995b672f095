// Port activation of a TMG master: put the selected ports into the IO-Link
// mode, check that the master took it and that a device answers, switch off
// the ports without a device, file the ports that carry a plain switching
// signal as DIO ports, and set up each port with a device from its Direct
// Parameter page 1.
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {
namespace {

constexpr double kSettle = 0.7;
constexpr double kCheckPause = 0.333;
constexpr double kPagePause = 0.25;
constexpr int kCheckPasses = 15;
constexpr int kPageTries = 7;

bool contains(py::handle sequence, py::handle item) {
  return pyclass::checked(PySequence_Contains(sequence.ptr(), item.ptr())) == 1;
}

bool flag(py::handle list, py::handle index) {
  return pyclass::truthy(py::reinterpret_borrow<py::object>(list)[index]);
}

py::list range(long count) {
  py::list out;
  for (long i = 0; i < count; ++i) out.append(py::int_(i));
  return out;
}

// The ports of `candidates` that are not DIO ports, in order. A port's
// `__eq__` runs in the test: the walk is over a snapshot.
py::list withoutDio(py::handle candidates, py::handle dioPorts) {
  py::list out;
  for (py::handle port : snapshot(candidates)) {
    if (!contains(dioPorts, port)) out.append(port);
  }
  return out;
}

}  // namespace

py::object activatePortsEx(Call& call) {
  auto [self, ports, options, activatePortsDef, noLock] = call.args<5>();
  py::object opts = options.is_none() ? py::object(py::dict()) : options;
  py::object get = opts.attr(PYC_NAME("get"));
  std::string policy = get("activatePorts", activatePortsDef).attr(PYC_NAME("lower"))().cast<std::string>();
  py::object onlyConnected = get("onlyConnected", py::none());
  py::object master = call.global(PYC_NAME("IoddMasterDriver"));
  py::object dscfg = master.attr(PYC_NAME("DataStorageCfg")).attr(PYC_NAME("fromStr"))(get("DSconfig", "disabled"));
  py::object portMode = master.attr(PYC_NAME("Mode")).attr(PYC_NAME("fromStr"))(get("portMode", "operate"));
  py::object inactive = master.attr(PYC_NAME("Mode")).attr(PYC_NAME("INACTIVE"));
  py::object address = self.attr(PYC_NAME("address"));

  // The selection is this call's own copy: the steps below call into the
  // master and the logger, which may change the caller's list.
  if (ports.is_none()) {
    ports = snapshot(self.attr(PYC_NAME("_getPorts"))(onlyConnected));
  } else if (PyList_Check(ports.ptr())) {
    ports = snapshot(ports);
  } else {
    py::list one;
    one.append(ports);
    ports = one;
  }

  // A copy: the checks below decide on it; only some steps write back.
  py::list activated = snapshot(self.attr(PYC_NAME("_portsActivated")));
  py::object dioPorts = self.attr(PYC_NAME("_dioPorts"));
  bool anyActivated = false;
  for (std::size_t i = 0; i < activated.size(); ++i) {
    if (pyclass::truthy(activated[i]) && !contains(dioPorts, py::int_(i))) anyActivated = true;
  }
  py::list doActivatePorts = withoutDio(ports, dioPorts);

  if (policy == "auto" && !anyActivated) {
    const long count = self.attr(PYC_NAME("numPorts")).cast<long>();
    for (long i = 0; i < count; ++i) {
      py::int_ port(i);
      py::object mode = self.attr(PYC_NAME("getPortMode"))(port, noLock);
      self.attr(PYC_NAME("_portModes"))[port] = mode;
      const bool a = modeActivated(mode);
      self.attr(PYC_NAME("_portsActivated"))[port] = py::bool_(a);
      activated[port] = py::bool_(a);
      if (a) anyActivated = true;
    }
    if (!anyActivated) {
      policy = "once";
      doActivatePorts = withoutDio(range(count), dioPorts);
    }
  }

  if (policy == "off" || policy == "auto") {
    py::list result;
    py::list modes = snapshot(self.attr(PYC_NAME("_portModes")));
    const std::size_t count = py::len(modes);
    for (std::size_t i = 0; i < count; ++i) {
      py::int_ port(i);
      if (modeActivated(modes[port]) && contains(ports, port)) result.append(port);
    }
    return result;
  }

  // The phases walk `doActivatePorts`, this call's own list (withoutDio).
  // Phase A: write the mode.
  bool written = false;
  logLine(call, "debug", "%s: activate ports", {address});
  for (py::handle port : doActivatePorts) {
    if (!(policy == "on" || (policy == "once" && !flag(activated, port)))) continue;
    for (bool repeat = false;; repeat = true) {
      self.attr(PYC_NAME("setPortConfig"))(port, portMode, py::arg("dsCfg") = dscfg, py::arg("lastPort") = false,
                                           py::arg("noLock") = noLock);
      if (self.attr(PYC_NAME("getPortMode"))(port, noLock).equal(portMode)) break;
      if (repeat) {
        logLine(call, "warning", "%s, port %s: failed setting port mode",
                {address, py::reinterpret_borrow<py::object>(port)});
        break;
      }
      logLine(call, "debug", "%s, port %s: repeat port mode setting", {address, py::reinterpret_borrow<py::object>(port)});
    }
    written = true;
  }
  if (written) sleepFor(call, kSettle);

  // Phase B: check the actual mode; ports that fail twice are DIO ports.
  long reactivated = 0;
  const std::size_t dioBefore = py::len(self.attr(PYC_NAME("_dioPorts")));
  logLine(call, "debug", "%s: check actual mode", {address});
  for (py::handle port : doActivatePorts) {
    if (flag(activated, port)) continue;
    reactivated += self.attr(PYC_NAME("_checkAndReactivateIolinkMode"))(port, portMode, py::arg("noLock") = noLock)
                       .cast<long>();
  }
  py::object dioAfter = self.attr(PYC_NAME("_dioPorts"));
  if (dioBefore == 0 && py::len(dioAfter) != 0) {
    logLine(call, "debug", "DIO ports detected for %s: %s", {address, dioAfter});
  }
  if (reactivated != 0) sleepFor(call, kSettle);

  // Phase C: wait for the devices. Without a re-activation one pass is
  // enough; a re-activated port gets up to 15 passes to show its device.
  logLine(call, "debug", "%s: check ports", {address});
  py::object numPortsBefore = self.attr(PYC_NAME("numPorts"));
  bool valid = false;
  for (int pass = 0; pass < kCheckPasses; ++pass) {
    for (py::handle port : doActivatePorts) {
      if (flag(activated, port)) {
        valid = true;
        continue;
      }
      py::object mode = self.attr(PYC_NAME("getMode"))(port, noLock);
      if (py::object(mode["ActualMode"]).equal(py::str("io-link"))) valid = true;
      if (pass == kCheckPasses - 1) {
        logLine(call, "debug", "%s, port %s: activated port check: mode = %s",
                {address, py::reinterpret_borrow<py::object>(port), mode});
      }
      activated[py::reinterpret_borrow<py::object>(port)] = py::bool_(!py::object(mode["DeviceID"]).equal(py::int_(0)));
    }
    bool all = true;
    for (py::handle port : doActivatePorts) all = all && flag(activated, port);
    if (reactivated == 0 || all) break;
    sleepFor(call, kCheckPause);
  }

  // Phase D: switch off the ports without a device. They stay marked
  // activated, so a later "once" or "auto" leaves them alone.
  logLine(call, "debug", "%s: deactivate ports", {address});
  bool switchedOff = false;
  for (py::handle port : doActivatePorts) {
    if (flag(activated, port)) continue;
    self.attr(PYC_NAME("setPortConfig"))(port, inactive, py::arg("lastPort") = false, py::arg("noLock") = noLock);
    self.attr(PYC_NAME("_portsActivated"))[port] = py::bool_(true);
    switchedOff = true;
  }
  if (!anyActivated && !valid) {
    pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("MasterMalfunctionException")), self);
  }
  if (switchedOff) sleepFor(call, kSettle);

  // Phase E: page 1 and set-up with the device's output length.
  logLine(call, "debug", "%s: read page1 and setup ports", {address});
  py::list activePorts;
  for (std::size_t i = 0; i < activated.size(); ++i) {
    py::int_ port(i);
    if (pyclass::truthy(activated[i]) && contains(ports, port)) activePorts.append(port);
  }
  py::object parsePage = call.global(PYC_NAME("Zentrope")).attr(PYC_NAME("parseDirectParameterPage"));
  for (py::handle port : activePorts) {  // this call's own list
    py::object page = py::none();
    for (int attempt = 1; attempt <= kPageTries; ++attempt) {
      try {
        page = self.attr(PYC_NAME("read"))(port, 0, py::arg("noLock") = noLock);
        break;
      } catch (py::error_already_set& error) {
        if (!isException(error)) throw;
        if (attempt < kPageTries) {
          sleepFor(call, kPagePause);
        } else {
          logLine(call, "warning", "%s: read page 1 of port %s: %s",
                  {address, py::reinterpret_borrow<py::object>(port), firstArgument(error)});
        }
      }
    }
    if (page.is_none() || !pyclass::truthy(page)) continue;
    py::object pdOutByteLen = parsePage(page)[py::int_(2)];
    self.attr(PYC_NAME("setPortConfig"))(port, portMode, py::arg("dsCfg") = dscfg, py::arg("outBytes") = pdOutByteLen,
                                         py::arg("lastPort") = false, py::arg("noLock") = noLock);
    self.attr(PYC_NAME("_checkAndReactivateIolinkMode"))(port, portMode, dscfg, pdOutByteLen, py::arg("checkConn") = true,
                                                         py::arg("noLock") = noLock);
  }

  py::object numPorts = self.attr(PYC_NAME("numPorts"));
  if (numPorts < numPortsBefore) {
    const long count = numPorts.cast<long>();
    self.attr(PYC_NAME("_portModes")) = self.attr(PYC_NAME("_portModes"))[py::slice(0, count, 1)];
    self.attr(PYC_NAME("_portsActivated")) = self.attr(PYC_NAME("_portsActivated"))[py::slice(0, count, 1)];
  }
  return activePorts;
}

py::object checkAndReactivateIolinkMode(Call& call) {
  auto [self, port, portMode, dsCfg, outBytes, checkConn, noLock] = call.args<7>();
  py::object inactive = call.global(PYC_NAME("IoddMasterDriver")).attr(PYC_NAME("Mode")).attr(PYC_NAME("INACTIVE"));
  py::object address = self.attr(PYC_NAME("address"));
  const bool checkConnection = pyclass::truthy(checkConn);
  for (int repeat = 0; repeat < 2; ++repeat) {
    py::object mode = self.attr(PYC_NAME("getMode"))(port, noLock);
    // A cycle time of "none" means the master sees no device talking.
    if (py::object(mode["ActualMode"]).equal(py::str("io-link")) &&
        (!checkConnection || !py::object(mode["MasterCycleTime"]).equal(py::str("none")))) {
      return py::int_(repeat);
    }
    if (repeat == 1) {
      logLine(call, "warning", "%s, port %s: port activation failed. Deactivating it.", {address, port});
      self.attr(PYC_NAME("setPortConfig"))(port, inactive, py::arg("lastPort") = false, py::arg("noLock") = noLock);
      py::object dioPorts = self.attr(PYC_NAME("_dioPorts"));
      if (!checkConnection && !contains(dioPorts, port)) dioPorts.attr(PYC_NAME("append"))(port);
      return py::int_(0);
    }
    logLine(call, "warning", "%s, port %s: set port mode failed. Retrying...", {address, port});
    self.attr(PYC_NAME("setPortConfig"))(port, inactive, py::arg("lastPort") = false, py::arg("noLock") = noLock);
    self.attr(PYC_NAME("setPortConfig"))(port, portMode, py::arg("dsCfg") = dsCfg, py::arg("outBytes") = outBytes,
                                         py::arg("lastPort") = false, py::arg("noLock") = noLock);
  }
  return py::int_(0);
}

py::object activatePorts(Call& call) {
  auto [self, ports, options, noLock] = call.args<4>();
  return self.attr(PYC_NAME("_activatePortsEx"))(ports, options, "auto", noLock);
}

}  // namespace zentrope::tmg
