// TmgIp: the device driver of one port of a connected TMG-IP master. It reads
// the device's Direct Parameter page 1 at connect, registers itself, and
// forwards parameter and process-data access to its master driver with its
// own port and statistics; it sends nothing itself.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::tmg::ip {
namespace {

// These read the master driver, port number and statistics stored on the device object.
py::object master(py::handle self) { return self.attr(PYC_NAME("master")); }
py::object port(py::handle self) { return self.attr(PYC_NAME("port")); }
py::object stat(py::handle self) { return self.attr(PYC_NAME("stat")); }

// This asks the master driver itself through connected(), whereas requireConnected reads only this
// device's own flag.
void requireMasterConnected(const Call& call, py::handle drv) {
  if (!pyclass::truthy(drv.attr(PYC_NAME("connected"))()))
    pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("MasterNotConnectedException")));
}

// The _connected flag is set true only at the end of deviceConnect and false in deviceDisconnect.
void requireConnected(const Call& call, py::handle self) {
  if (!pyclass::truthy(self.attr(PYC_NAME("_connected"))))
    pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("NotConnectedException")));
}

// `length <= 0`; a length never read (None) counts as no process data, so
// nothing is asked of the master.
bool missing(py::handle length) {
  return length.is_none() || py::reinterpret_borrow<py::object>(length) <= py::int_(0);
}

// The in and out arguments choose which lengths are checked; either one missing raises the given
// message. For example, transfer asks for both, so an in length of 0 fails it.
void requireLengths(const Call& call, py::handle self, bool in, bool out, const char* message) {
  if ((in && missing(self.attr(PYC_NAME("pdInByteLength")))) || (out && missing(self.attr(PYC_NAME("pdOutByteLength")))))
    raiseDriverException(call, py::str(message));
}

}  // namespace

py::object deviceInit(Call& call) {
  auto [self, masterDrv, number, iodd] = call.args<4>();
  // The master is checked before the base initialiser runs. _devIdent starts as None and is filled
  // by deviceRepr on first use.
  requireMasterConnected(call, masterDrv);
  self.attr("_devIdent") = py::none();
  call.super().attr(PYC_NAME("__init__"))(masterDrv, number, iodd);
  return py::none();
}

py::object deviceConnected(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_connected"));
}

py::object deviceConnect(Call& call) {
  auto [self, options, iodd] = call.args<3>();
  (void)options;  // the port is not reconfigured: the master set it up
  py::object drv = master(self);
  requireMasterConnected(call, drv);
  py::object t0 = call.global(PYC_NAME("time")).attr(PYC_NAME("time"))();
  // The readPage1 reply must have exactly three entries. The error texts match Python's own
  // unpacking messages.
  py::tuple page1 =
      pyclass::checked(PySequence_Tuple(drv.attr(PYC_NAME("readPage1"))(port(self), self.attr(PYC_NAME("iodd"))).ptr()));
  if (page1.size() != 3) {
    pyclass::raiseBuiltin(PyExc_ValueError, page1.size() > 3 ? "too many values to unpack (expected 3)"
                                                             : "not enough values to unpack (expected 3)");
  }
  // These lengths are what requireLengths checks later. A None here counts as no process data.
  self.attr("_page1") = page1[0];
  self.attr("pdInByteLength") = page1[1];
  self.attr("pdOutByteLength") = page1[2];
  framework::registerPort(call, drv, port(self), self);
  self.attr("_connectediodd") = iodd;
  // The duration runs from before readPage1 to after registration. It is added to the statistics
  // under the master's thread lock.
  py::object dt = call.global(PYC_NAME("time")).attr(PYC_NAME("time"))() - t0;
  {
    master::MasterLock guard(call, master::threadLock(drv));
    stat(self).attr(PYC_NAME("drvConnectDuration")).attr(PYC_NAME("add"))(dt);
  }
  // The flag is set last, so a failure in any earlier step leaves the device not connected.
  self.attr("_connected") = true;
  return self.attr(PYC_NAME("_connected"));
}

py::object deviceDisconnect(Call& call) {
  auto [self, options, iodd] = call.args<3>();
  py::object drv = master(self);
  // If the master's disconnect or the port removal raises, both flags stay as they were.
  drv.attr(PYC_NAME("_disconnectDefault"))(port(self), options, iodd);
  framework::commonDrivers(call).attr(PYC_NAME("removePort"))(drv.attr(PYC_NAME("address")), port(self), py::none());
  self.attr("_connected") = false;
  self.attr("_connectediodd") = py::none();
  return py::none();
}

py::object deviceRead(Call& call) {
  auto [self, index, subIdx, simAccessRightsCheck, data] = call.args<5>();
  (void)simAccessRightsCheck;
  (void)data;
  requireConnected(call, self);
  // The simulation arguments are ignored. The iodd passed to the master is the device's own
  // attribute.
  return master(self).attr(PYC_NAME("read"))(port(self), index, subIdx, stat(self), self.attr(PYC_NAME("iodd")));
}

py::object deviceWrite(Call& call) {
  auto [self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck] = call.args<6>();
  (void)simAccessRightsCheck;
  (void)simWriteValueCheck;
  requireConnected(call, self);
  return master(self).attr(PYC_NAME("write"))(port(self), index, subIdx, data, stat(self),
                                              self.attr(PYC_NAME("iodd")));
}

py::object deviceReadProcessData(Call& call) {
  auto [self] = call.args<1>();
  requireConnected(call, self);
  requireLengths(call, self, true, false, "Process data in is not available.");
  return master(self).attr(PYC_NAME("readProcessData"))(port(self), stat(self));
}

py::object deviceWriteProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  requireConnected(call, self);
  requireLengths(call, self, false, true, "Process data out is not available.");
  return master(self).attr(PYC_NAME("writeProcessData"))(port(self), pdOut, stat(self));
}

py::object deviceTransferProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  requireConnected(call, self);
  requireLengths(call, self, true, true, "Process data in/out is not available.");
  return master(self).attr(PYC_NAME("transferProcessData"))(port(self), pdOut, stat(self));
}

py::object deviceGetWriteProcessData(Call& call) {
  auto [self] = call.args<1>();
  requireConnected(call, self);
  requireLengths(call, self, false, true, "Process data out is not available.");
  return master(self).attr(PYC_NAME("getWriteProcessData"))(port(self), stat(self));
}

py::object deviceSetWriteProcessDataValid(Call& call) {
  auto [self, pdValid] = call.args<2>();
  // There is no connection or length check here: any truthy value sends command 6, and anything
  // else sends 7.
  const long command = pyclass::truthy(pdValid) ? 6 : 7;  // PD_OUT_VALID, PD_OUT_INVALID
  return master(self).attr(PYC_NAME("_setCommand"))(port(self), command);
}

// As the master's rendering, a master that does not answer its info request
// leaves the error's text in place of the master info.
py::object deviceRepr(Call& call) {
  auto [self] = call.args<1>();
  if (!pyclass::truthy(self.attr(PYC_NAME("isValid"))()))
    return framework::jsonRecord(call, "IoddDriver", py::str("invalid"));
  py::object drv = master(self);
  py::object info = drv.attr(PYC_NAME("_masterInfo"));
  // The cached master info is used when it is truthy. Otherwise it is requested, and an ordinary
  // failure puts the error's first argument in its place.
  if (!pyclass::truthy(info)) {
    try {
      info = drv.attr(PYC_NAME("getMasterInfo"))();
    } catch (py::error_already_set& error) {
      if (!transport::isOrdinary(error)) throw;
      info = transport::firstArg(error);
    }
  }
  py::object number = port(self);
  if (!pyclass::truthy(self.attr(PYC_NAME("_devIdent"))))
    self.attr("_devIdent") = drv.attr(PYC_NAME("getDeviceInfo"))(number);
  py::object undefIfNone = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("undefIfNone"));
  py::dict record;
  record["address"] = drv.attr(PYC_NAME("address"));
  record["port"] = number;
  record["driverInfo"] = undefIfNone(drv.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("getDriverInfo"))());
  record["masterInfo"] = undefIfNone(info);
  // The mode is looked up in _portModes by port number and rendered as text.
  record["mode"] = py::str(drv.attr(PYC_NAME("_portModes"))[number]);
  record["connected"] = self.attr(PYC_NAME("connected"))();
  record["deviceInfo"] = undefIfNone(self.attr(PYC_NAME("_devIdent")));
  return framework::jsonRecord(call, "IoddDriver", record);
}

}  // namespace zentrope::tmg::ip
