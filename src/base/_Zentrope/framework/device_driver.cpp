// Zentrope, the root of the device-driver tree: the port's identity and
// connection state set up by the constructor, the cached connect-time data,
// and the operations that hand the call to the master driver with the
// device's port first. Forwarding checks nothing and catches nothing: the
// master's result and errors come back unchanged.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::framework {
namespace {

py::object masterOf(py::handle self) { return self.attr(PYC_NAME("master")); }
py::object portOf(py::handle self) { return self.attr(PYC_NAME("port")); }

}  // namespace

void registerPort(Call& c, py::handle master, py::handle port, py::handle drv) {
  py::object registry = commonDrivers(c);
  py::object address = master.attr(PYC_NAME("address"));
  try {
    registry.attr(PYC_NAME("addPort"))(address, port, drv);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyError) || truthy(registry.attr(PYC_NAME("checkActiveMasterDriver"))(address))) throw;
    pyclass::raise(c.global("Kolbrand").attr(PYC_NAME("MasterNotConnectedException")));
  }
}

// The statistics view comes last: the statistics name the device by its base
// driver, master address and port, which must be set by then.
py::object deviceDriverInit(Call& c) {
  auto [self, master, port, iodd, baseDrv] = c.args<5>();
  // A driver for a port its master does not have would reach no device, or
  // another port's through a list index from the end. A master that has not
  // learnt its ports yet (a USB master before its first connect) cannot tell.
  if (!port.is_none()) {
    const int isMaster = PyObject_IsInstance(master.ptr(), c.global(PYC_NAME("IoddMasterDriver")).ptr());
    if (isMaster < 0) throw py::error_already_set();
    if (isMaster && truthy(master.attr(PYC_NAME("numPorts")))) master::requirePort(c, master, port);
  }
  self.attr(PYC_NAME("baseDrv")) = truthy(baseDrv) ? baseDrv : master.attr(PYC_NAME("baseDrv"));
  self.attr(PYC_NAME("master")) = master;
  self.attr(PYC_NAME("port")) = port;
  self.attr(PYC_NAME("iodd")) = iodd;
  self.attr(PYC_NAME("_connectediodd")) = py::none();
  self.attr(PYC_NAME("_connected")) = py::bool_(false);
  self.attr(PYC_NAME("vendorId")) = py::int_(0);
  self.attr(PYC_NAME("deviceId")) = py::int_(0);
  self.attr(PYC_NAME("pdInByteLength")) = py::none();
  self.attr(PYC_NAME("pdOutByteLength")) = py::none();
  self.attr(PYC_NAME("varPdStatus")) = py::none();
  self.attr(PYC_NAME("_devIdent")) = py::none();
  self.attr(PYC_NAME("_page1")) = py::none();
  self.attr(PYC_NAME("stat")) =
      c.global(PYC_NAME("IoddBaseDriver")).attr(PYC_NAME("globalStat")).attr(PYC_NAME("getDevStatistics"))(self);
  return py::none();
}

py::object getCachedDevIdent(Call& c) {
  auto [self] = c.args<1>();
  return self.attr(PYC_NAME("_devIdent"));
}

py::object getCachedPage1(Call& c) {
  auto [self] = c.args<1>();
  return self.attr(PYC_NAME("_page1"));
}

py::object isStreamingActive(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("isStreamingActive"))(portOf(self));
}

py::object deviceIsValid(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("isValid"))();
}

// The master logs through the logger of the device's front object, which is
// read before the master is called. `data` serves the simulated devices'
// override only.
py::object getDeviceInfo(Call& c) {
  auto [self, identIndexes, data] = c.args<3>();
  py::object logger = self.attr(PYC_NAME("iodd")).attr(PYC_NAME("_logger"));
  return masterOf(self).attr(PYC_NAME("getDeviceInfo"))(portOf(self), identIndexes, logger);
}

// The one forwarder that tolerates a missing master.
py::object getMasterInfo(Call& c) {
  auto [self] = c.args<1>();
  py::object master = masterOf(self);
  if (!truthy(master)) return py::none();
  return master.attr(PYC_NAME("getMasterInfo"))();
}

// `iodd` goes on as given, not the device's own front object: the master
// reads the process-data layout from it.
py::object streamProcessDataStart(Call& c) {
  auto [self, filename, sampleTimeMs, timedSampling, iodd, format, append] = c.args<7>();
  masterOf(self).attr(PYC_NAME("streamProcessDataStart"))(portOf(self), filename, sampleTimeMs, timedSampling, iodd,
                                                          format, append);
  return py::none();
}

py::object streamProcessDataStop(Call& c) {
  auto [self, maxNumber, maxDurationSecs] = c.args<3>();
  return masterOf(self).attr(PYC_NAME("streamProcessDataStop"))(portOf(self), maxNumber, maxDurationSecs);
}

py::object readEvent(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("readEvent"))(portOf(self));
}

py::object getStatusEventAvailable(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("getStatusEventAvailable"))(portOf(self));
}

py::object getStatusPdInvalid(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("getStatusPdInvalid"))(portOf(self));
}

py::object getEventCollectionSize(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("getEventCollectionSize"))(portOf(self));
}

py::object setEventCollectionSize(Call& c) {
  auto [self, size] = c.args<2>();
  return masterOf(self).attr(PYC_NAME("setEventCollectionSize"))(portOf(self), size);
}

py::object getEventCollection(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("getEventCollection"))(portOf(self));
}

py::object clearEventCollection(Call& c) {
  auto [self] = c.args<1>();
  masterOf(self).attr(PYC_NAME("clearEventCollection"))(portOf(self));
  return py::none();
}

py::object getEventCallback(Call& c) {
  auto [self] = c.args<1>();
  return masterOf(self).attr(PYC_NAME("getEventCallback"))(portOf(self));
}

py::object setEventCallback(Call& c) {
  auto [self, callback, iodd] = c.args<3>();
  masterOf(self).attr(PYC_NAME("setEventCallback"))(portOf(self), callback, iodd);
  return py::none();
}

}  // namespace zentrope::framework
