// A simulated master's ports: the stored port configuration with the
// inspection-level events of a wrong device, and the selection and creation
// of the simulated devices on the ports.
#include "base/_Zentrope/sim/master.hpp"

namespace zentrope::sim {

namespace {

py::object portsMasterDriverClass(Call& call) { return call.global("IoddMasterDriver"); }

void setItem(py::handle self, py::handle list, Py_ssize_t port, py::handle value) {
  py::object target = self.attr(list);
  if (PySequence_SetItem(target.ptr(), port, value.ptr()) < 0) throw py::error_already_set();
}

py::object stored(py::handle self, py::handle list, Py_ssize_t port) {
  return checked(PySequence_GetItem(self.attr(list).ptr(), port));
}

}  // namespace

py::object getPortMode(Call& call) {
  auto [self, port] = call.args<2>();
  return stored(self, PYC_NAME("_cfgPortMode"), portIndex(call, self, port));
}

// A port the master does not have has no configuration: an empty dict.
py::object getPortConfig(Call& call) {
  auto [self, port] = call.args<2>();
  py::object number = checked(PyNumber_Long(port.ptr()));
  if (number < py::int_(0) || !(number < self.attr(PYC_NAME("numPorts")))) return py::dict();
  const Py_ssize_t p = py::cast<Py_ssize_t>(number);

  py::object level = stored(self, PYC_NAME("_cfgInspLevel"), p);
  py::object vid = stored(self, PYC_NAME("_cfgVid"), p);
  py::object did = stored(self, PYC_NAME("_cfgDid"), p);
  self.attr(PYC_NAME("_setCachedInspLevel"))(number, level, vid, did);

  // "%.2X" of the revision, its two digits joined by a dot: 0x11 is "1.1".
  py::object revision = checked(PyNumber_Long(stored(self, PYC_NAME("_cfgIolRev"), p).ptr()));
  py::str digits = checked(PyUnicode_Format(py::str("%.2X").ptr(), py::make_tuple(revision).ptr()));
  py::dict config;
  config["modeCQ"] = stored(self, PYC_NAME("_cfgPortMode"), p);
  config["modeDIO"] = stored(self, PYC_NAME("_cfgDioMode"), p);
  config["iolRev"] = py::str(".").attr("join")(digits);
  config["DS"] = stored(self, PYC_NAME("_cfgDsMode"), p);
  config["inspLevel"] = level;
  config["vid"] = vid;
  config["did"] = did;
  config["inBytes"] = stored(self, PYC_NAME("_cfgPdInBytes"), p);
  config["outBytes"] = stored(self, PYC_NAME("_cfgPdOutBytes"), p);
  return config;
}

py::object setPortConfig(Call& call) {
  auto [self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort] = call.args<12>();
  (void)lastPort;  // a simulated master sets each port up at once
  const Py_ssize_t p = portIndex(call, self, port);
  py::int_ number(p);

  if (inspLevel.is_none()) inspLevel = stored(self, PYC_NAME("_cfgInspLevel"), p);
  if (vid.is_none()) vid = stored(self, PYC_NAME("_cfgVid"), p);
  if (did.is_none()) did = stored(self, PYC_NAME("_cfgDid"), p);
  self.attr(PYC_NAME("checkValidationCfg"))(inspLevel, vid, did);

  py::object hasIolink = self.attr(PYC_NAME("hasIolink"));
  const bool hadIolink = hasIolink(number) > py::int_(0);

  auto store = [&](py::handle list, py::handle value) {
    if (!value.is_none()) setItem(self, list, p, value);
  };
  store(PYC_NAME("_cfgDsMode"), dsCfg);
  store(PYC_NAME("_cfgIolRev"), iolVer);
  store(PYC_NAME("_cfgInspLevel"), inspLevel);
  store(PYC_NAME("_cfgVid"), vid);
  store(PYC_NAME("_cfgDid"), did);
  store(PYC_NAME("_cfgDioMode"), pinDIO);
  if (!pinCQ.is_none()) {
    setItem(self, PYC_NAME("_cfgPortMode"), p, pinCQ);
    setItem(self, PYC_NAME("_iolMode"), p, portsMasterDriverClass(call).attr(PYC_NAME("_hasIolink"))(pinCQ));
  }
  store(PYC_NAME("_cfgPdInBytes"), inBytes);
  store(PYC_NAME("_cfgPdOutBytes"), outBytes);

  // A device that comes up on a port checked against other ids is reported
  // once, on the way into IO-Link: the vendor id first.
  if (truthy(inspLevel) && !hadIolink && hasIolink(number) > py::int_(0)) {
    py::object device = self.attr(PYC_NAME("_getSimDrv"))(number);
    const bool tmg = truthy(self.attr(PYC_NAME("_useTmgEvents"))());
    int code = 0;
    if (!vid.equal(device.attr(PYC_NAME("vendorId"))))
      code = tmg ? 67 : 0x1802;
    else if (!did.equal(device.attr(PYC_NAME("deviceId"))))
      code = tmg ? 68 : 0x1803;
    if (code != 0) {
      py::object zentrope = call.global("Zentrope");
      self.attr(PYC_NAME("triggerEvent"))(number, code, zentrope.attr("EventType").attr("ERROR"),
                                          zentrope.attr("EventMode").attr("APPEARED"));
    }
  }
  self.attr(PYC_NAME("_setCachedInspLevel"))(number, inspLevel, vid, did);
  return py::none();
}

py::object getDsConfig(Call& call) {
  auto [self, port] = call.args<2>();
  return stored(self, PYC_NAME("_cfgDsMode"), portIndex(call, self, port));
}

py::object isDsEnabled(Call& call) {
  auto [self, port] = call.args<2>();
  py::object mode = self.attr(PYC_NAME("_getDsConfig"))(port);
  return py::bool_(checked(PyNumber_Long(mode.ptr())) > py::int_(0));
}

// --- the devices on the ports -------------------------------------------------------------

py::object getSimDevices(Call& call) {
  auto [self, ports, onlyConnected, onlyActive, unlist] = call.args<5>();
  py::object devices = self.attr(PYC_NAME("_simDevices"));
  const bool filtered = !onlyConnected.is_none() || !onlyActive.is_none();

  auto accepted = [&](py::handle dev) {
    if (!onlyConnected.is_none() &&
        truthy(dev.attr(PYC_NAME("_dev")).attr(PYC_NAME("connected"))()) != truthy(onlyConnected))
      return false;
    if (onlyActive.is_none()) return true;
    py::object mode = dev.attr(PYC_NAME("_mastercore"))
                          .attr(PYC_NAME("getPortMode"))(dev.attr(PYC_NAME("_simdrv")).attr(PYC_NAME("port")));
    return truthy(mode.attr(PYC_NAME("activated"))()) == truthy(onlyActive);
  };

  py::list result;
  if (ports.is_none()) {
    // Without ports the answer is always a list.
    for (py::handle dev : snapshot(devices.attr(PYC_NAME("values"))()))
      if (!filtered || accepted(dev)) result.append(dev);
    return result;
  }

  // A port's `__index__`, `dict.get` and `connected()` may change the
  // caller's list: the walk is over a snapshot.
  py::list selected;
  if (PyList_Check(ports.ptr()))
    selected = snapshot(ports);
  else
    selected.append(ports);
  for (py::handle entry : selected) {
    py::object port = checked(PyNumber_Long(entry.ptr()));
    py::object dev = pyclass::checked(PyObject_CallMethod(devices.ptr(), "get", "O", port.ptr()));
    if (dev.is_none())
      raiseNamed(call, "DriverException", fill("No simulation device available at port %s.", port));
    if (!filtered || accepted(dev)) result.append(dev);
  }
  if (truthy(unlist) && py::len(result) == 1 && !filtered) return result[0];
  return result;
}

py::object createSimDevice(Call& call) {
  auto [self, port, iodd] = call.args<3>();
  py::object address = self.attr(PYC_NAME("address"));
  const int taken = PySequence_Contains(self.attr(PYC_NAME("_simDeviceDrivers")).ptr(), port.ptr());
  if (taken < 0) throw py::error_already_set();
  if (taken)
    raiseNamed(call, "DriverException",
               py::str("Simulation master \"{}\" port {} already connected.").format(py::str(address), py::str(port)));
  // Negative ports are no ports either: they would index from the end.
  if (!(port < self.attr(PYC_NAME("numPorts"))) || port < py::int_(0))
    raiseNamed(call, "DriverException",
               py::str("Simulation master \"{}\" has no port {}.").format(py::str(address), py::str(port)));
  // The device plugs itself in at the port of this master when it is built.
  return call.global("Sim")(self, port, iodd);
}

py::object getSimDrv(Call& call) {
  auto [self, port] = call.args<2>();
  return self.attr(PYC_NAME("getSimDevices"))(port).attr(PYC_NAME("_simdrv"));
}

py::object getSimDev(Call& call) {
  auto [self, port] = call.args<2>();
  return self.attr(PYC_NAME("getSimDevices"))(port).attr(PYC_NAME("_dev"));
}

}  // namespace zentrope::sim
