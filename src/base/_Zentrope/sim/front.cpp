// SimMasterDriver, the simulated master as the driver layer sees it: the
// connection and plug checks of a real master driver in front of the core,
// and the reading of the queued events.
//
// `core` is `super(SimMasterDriver, self)`: a call through it runs the
// implementation above this class on the same object, and that
// implementation's own calls on the object come back to these checks.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/sim/master.hpp"

namespace zentrope::sim {

namespace {

py::object core(py::handle self) { return self.attr(PYC_NAME("core")); }

void guard(py::handle self) { self.attr(PYC_NAME("_checkComm"))(); }

// The information queries answer None while not connected and fail while
// connected but unplugged.
bool infoCheck(Call& call, py::handle self) {
  if (!truthy(self.attr(PYC_NAME("connected"))())) return false;
  if (!truthy(self.attr(PYC_NAME("pluggedin"))())) raiseFixed(call, "CommunicationFailedError");
  return true;
}

}  // namespace

py::object simMasterDriverInit(Call& call) {
  auto [self, baseDrv, address, options, connect, numPorts, masterEventMode] = call.args<7>();
  framework::requireOptions(options);
  // The view comes first: a master connected while it is built already
  // reaches the core through it.
  py::object above = call.super();
  self.attr(PYC_NAME("core")) = above;
  try {
    above.attr("__init__")(baseDrv, address, options, connect, numPorts, masterEventMode);
  } catch (py::error_already_set&) {
    if (PyObject_DelAttr(self.ptr(), PYC_NAME("core").ptr()) < 0) PyErr_Clear();
    throw;
  }
  return py::none();
}

// The connection first: a master neither connected nor plugged in is "not
// connected".
py::object checkComm(Call& call) {
  auto [self] = call.args<1>();
  if (!truthy(self.attr(PYC_NAME("connected"))())) raiseFixed(call, "NotConnectedException");
  if (!truthy(self.attr(PYC_NAME("pluggedin"))())) raiseFixed(call, "CommunicationFailedError");
  return py::none();
}

py::object frontGetPortMode(Call& call) {
  auto [self, port] = call.args<2>();
  guard(self);
  return core(self).attr(PYC_NAME("getPortMode"))(port);
}

py::object frontSetPortConfig(Call& call) {
  auto [self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort] = call.args<12>();
  guard(self);
  core(self).attr(PYC_NAME("setPortConfig"))(port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid,
                                             did, lastPort);
  return py::none();
}

py::object frontGetPortModes(Call& call) {
  auto [self, ports] = call.args<2>();
  guard(self);
  return core(self).attr(PYC_NAME("getPortModes"))(ports);
}

py::object frontSetPortModes(Call& call) {
  auto [self, ports, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did, inBytes, outBytes] = call.args<11>();
  guard(self);
  core(self).attr(PYC_NAME("setPortModes"))(ports, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did, inBytes,
                                            outBytes);
  return py::none();
}

// (port=None) -> (port, driver event tuple), or (None, None) when nothing is
// pending: the oldest event of the master, or of the given port.
py::object frontReadEvent(Call& call) {
  auto [self, port] = call.args<2>();
  guard(self);
  master::MasterLock lock(call, master::threadLock(self));
  py::object taken;
  try {
    taken = self.attr(PYC_NAME("_removeEventOrder"))(port);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_ValueError) || error.matches(PyExc_IndexError)) return py::make_tuple(py::none(), py::none());
    throw;
  }
  // An entry always names one of the master's ports, never one counted from
  // the end.
  py::object queue = checked(PyObject_GetItem(self.attr(PYC_NAME("events")).ptr(), taken.ptr()));
  if (queue.is_none() || py::len(queue) == 0) return py::make_tuple(py::none(), py::none());
  py::object drvev = queue.attr(PYC_NAME("popleft"))();
  py::object status = checked(PyObject_GetItem(self.attr(PYC_NAME("pdStatus")).ptr(), taken.ptr()));
  if (PySequence_SetItem(status.ptr(), 0, py::len(queue) > 0 ? Py_True : Py_False) < 0) throw py::error_already_set();
  return py::make_tuple(taken, drvev);
}

py::object frontGetDeviceInfo(Call& call) {
  auto [self, ports, identIndexes, logger] = call.args<4>();
  (void)logger;
  if (!infoCheck(call, self)) return py::none();
  return core(self).attr(PYC_NAME("getDeviceInfo"))(ports, identIndexes);
}

py::object frontGetDevices(Call& call) {
  auto [self, maxNum, ports, options] = call.args<4>();
  guard(self);
  return core(self).attr(PYC_NAME("getDevices"))(maxNum, ports, options);
}

py::object frontGetMasterInfo(Call& call) {
  auto [self] = call.args<1>();
  if (!infoCheck(call, self)) return py::none();
  return core(self).attr(PYC_NAME("getMasterInfo"))();
}

py::object frontStreamProcessDataStartCmd(Call& call) {
  auto [self, port, sampleTimeMs, timedSampling] = call.args<4>();
  guard(self);
  return core(self).attr(PYC_NAME("streamProcessDataStartCmd"))(port, sampleTimeMs, timedSampling);
}

py::object frontStreamProcessDataStopCmd(Call& call) {
  auto [self] = call.args<1>();
  guard(self);
  return core(self).attr(PYC_NAME("streamProcessDataStopCmd"))();
}

py::object simMasterDriverRepr(Call& call) {
  auto [self] = call.args<1>();
  return core(self).attr(PYC_NAME("_getInfo"))("SimMasterDriver");
}

}  // namespace zentrope::sim
