// IfmIp: the device driver of one port of an ifm IP master: its connection
// bookkeeping and page 1, the parameter and process-data calls it forwards to
// its master, and its JSON record.
#include "base/_Zentrope/ifm/ifm.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::ifm {
namespace {

// The registry is looked up through the interpreter's global IoddBaseDriver on each call. Connect
// registers the port through the framework, and disconnect removes that entry here.
py::object ipDeviceRegistry(Call& call) { return call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers")); }

// Each forwarding call below runs this first, so a driver whose _connected flag is falsy raises
// NotConnectedException before it reaches the master.
void requireConnected(Call& call, py::handle self) {
  if (!pyclass::truthy(self.attr(PYC_NAME("_connected")))) pyclass::raise(kolbrandName(call, "NotConnectedException"));
}

// `length <= 0`, with None (never connected) counting as no data.
bool unavailable(py::handle length) {
  if (length.is_none()) return true;
  // The comparison uses Python's `<=`, so any numeric length works: 0 or -1 counts as unavailable
  // and 2 does not. A length that cannot be compared with 0 raises, because the call returns -1 on
  // error.
  const int le = PyObject_RichCompareBool(length.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  return le == 1;
}

}  // namespace

py::object ipDeviceInit(Call& call) {
  auto [self, master, port, iodd] = call.args<4>();
  if (!pyclass::truthy(master.attr("connected")())) pyclass::raise(kolbrandName(call, "MasterNotConnectedException"));
  // This runs before the base initializer, so if it raises, no base state is set up.
  masterPort(master, port);
  // The device-identity cache starts as None, and the JSON record fills it on first use.
  self.attr(PYC_NAME("_devIdent")) = py::none();
  call.global("Zentrope").attr("__init__")(self, master, port, iodd);
  return py::none();
}

py::object ipDeviceConnected(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_connected"));
}

py::object ipDeviceDisconnect(Call& call) {
  auto [self, options, iodd] = call.args<3>();
  // A driver that is not connected has no registration of its own; removing
  // the port's entry would take another driver's.
  if (!pyclass::truthy(self.attr(PYC_NAME("_connected")))) return py::none();
  py::object master = self.attr(PYC_NAME("master"));
  py::object port = self.attr(PYC_NAME("port"));
  // The master's default disconnect runs first, then the registry removal, and only then are the
  // flags cleared. If either call raises, _connected stays true and a later disconnect tries
  // again.
  master.attr("_disconnectDefault")(port, options, iodd);
  ipDeviceRegistry(call).attr("removePort")(master.attr(PYC_NAME("address")), port, py::arg("force") = py::none());
  self.attr(PYC_NAME("_connected")) = false;
  self.attr(PYC_NAME("_connectediodd")) = py::none();
  return py::none();
}

py::object ipDeviceConnect(Call& call) {
  auto [self, options, iodd] = call.args<3>();
  py::object master = self.attr(PYC_NAME("master"));
  if (!pyclass::truthy(master.attr("connected")())) pyclass::raise(kolbrandName(call, "MasterNotConnectedException"));
  py::object clock = call.global("time").attr("time");
  py::object t0 = clock();
  py::object port = self.attr(PYC_NAME("port"));
  // readPage1 returns a tuple of the page-1 mapping and the process-data in and out byte lengths.
  // Those lengths later decide which process-data calls are allowed.
  py::tuple page = master.attr("readPage1")(port, self.attr(PYC_NAME("iodd")));
  py::object page1 = page[0];
  self.attr(PYC_NAME("_page1")) = page1;
  self.attr(PYC_NAME("pdInByteLength")) = page[1];
  self.attr(PYC_NAME("pdOutByteLength")) = page[2];
  // The ids of the device now on the port, as the USB device driver keeps
  // them.
  self.attr(PYC_NAME("vendorId")) = page1[py::str("Vendor ID")];
  self.attr(PYC_NAME("deviceId")) = page1[py::str("Device ID")];
  // Registration comes after _page1 and the lengths are stored, so a failure here leaves them
  // overwritten while _connected is unchanged.
  framework::registerPort(call, master, port, self);
  self.attr(PYC_NAME("_connectediodd")) = iodd;
  // The measured duration covers the page-1 read and the registration.
  py::object dt = clock() - t0;
  {
    // The master's thread lock guards the shared stat counters, and it is held only for the one
    // add.
    master::MasterLock lock(call, master::threadLock(master));
    self.attr(PYC_NAME("stat")).attr("drvConnectDuration").attr("add")(dt);
  }
  // The flag is set last, so any earlier failure leaves the driver not connected.
  self.attr(PYC_NAME("_connected")) = true;
  return self.attr(PYC_NAME("_connected"));
}

py::object ipDeviceRead(Call& call) {
  // simAccessRightsCheck and data are accepted for the common signature but are not passed to the
  // master.
  auto [self, index, subIdx, simAccessRightsCheck, data] = call.args<5>();
  requireConnected(call, self);
  return self.attr(PYC_NAME("master"))
      .attr(PYC_NAME("read"))(self.attr(PYC_NAME("port")), index, subIdx, self.attr(PYC_NAME("stat")),
                              self.attr(PYC_NAME("iodd")));
}

py::object ipDeviceWrite(Call& call) {
  // The two sim* checks are accepted for the common signature but are not passed to the master.
  auto [self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck] = call.args<6>();
  requireConnected(call, self);
  return self.attr(PYC_NAME("master"))
      .attr(PYC_NAME("write"))(self.attr(PYC_NAME("port")), index, subIdx, data, self.attr(PYC_NAME("stat")),
                               self.attr(PYC_NAME("iodd")));
}

py::object ipDeviceReadProcessData(Call& call) {
  auto [self] = call.args<1>();
  requireConnected(call, self);
  // This is None before the first connect, or 0 for a device without input data, and in both cases
  // the call raises before any request.
  if (unavailable(self.attr(PYC_NAME("pdInByteLength"))))
    raiseDriverException(call, py::str("Process data in is not available."));
  return self.attr(PYC_NAME("master"))
      .attr(PYC_NAME("readProcessData"))(self.attr(PYC_NAME("port")), self.attr(PYC_NAME("stat")));
}

py::object ipDeviceWriteProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  requireConnected(call, self);
  if (unavailable(self.attr(PYC_NAME("pdOutByteLength"))))
    raiseDriverException(call, py::str("Process data out is not available."));
  return self.attr(PYC_NAME("master"))
      .attr(PYC_NAME("writeProcessData"))(self.attr(PYC_NAME("port")), pdOut, self.attr(PYC_NAME("stat")));
}

py::object ipDeviceTransferProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  requireConnected(call, self);
  // A transfer needs both directions, so a device with only input data is refused here.
  if (unavailable(self.attr(PYC_NAME("pdInByteLength"))) || unavailable(self.attr(PYC_NAME("pdOutByteLength"))))
    raiseDriverException(call, py::str("Process data in/out is not available."));
  return self.attr(PYC_NAME("master"))
      .attr(PYC_NAME("transferProcessData"))(self.attr(PYC_NAME("port")), pdOut, self.attr(PYC_NAME("stat")));
}

py::object ipDeviceGetWriteProcessData(Call& call) {
  auto [self] = call.args<1>();
  requireConnected(call, self);
  if (unavailable(self.attr(PYC_NAME("pdOutByteLength"))))
    raiseDriverException(call, py::str("Process data out is not available."));
  return self.attr(PYC_NAME("master"))
      .attr(PYC_NAME("getWriteProcessData"))(self.attr(PYC_NAME("port")), self.attr(PYC_NAME("stat")));
}

py::object ipDeviceSetWriteProcessDataValid(Call& call) {
  // An ifm master has no request that marks process data out valid or
  // invalid.
  auto [self, pdValid] = call.args<2>();
  // This always raises, so the function never returns a value.
  pyclass::raise(kolbrandName(call, "NotSupportedError"));
}

py::object ipDeviceRepr(Call& call) {
  auto [self] = call.args<1>();
  py::dict record;
  // An invalid driver produces only the string "invalid", and nothing is fetched from the master.
  if (!pyclass::truthy(self.attr("isValid")())) {
    record["IoddDriver"] = "invalid";
  } else {
    py::object master = self.attr(PYC_NAME("master"));
    py::object port = self.attr(PYC_NAME("port"));
    py::object info = master.attr(PYC_NAME("_masterInfo"));
    if (info.is_none() || !pyclass::truthy(info)) master.attr("getMasterInfo")();
    py::object ident = self.attr(PYC_NAME("_devIdent"));
    if (ident.is_none() || !pyclass::truthy(ident))
      self.attr(PYC_NAME("_devIdent")) = master.attr("getDeviceInfo")(port);
    py::object undefIfNone = kolbrandName(call, "undefIfNone");
    // The cached mode of the port, or None when the probe did not reach it.
    py::object modes = master.attr(PYC_NAME("_portModes"));
    py::object mode = py::none();
    const Py_ssize_t count = PyObject_Length(modes.ptr());
    // PyObject_Length returns -1 when _portModes has no length, for example when it is None.
    if (count < 0) throw py::error_already_set();
    const std::int64_t number = integerField(port, "port");
    if (number >= 0 && number < count) mode = modes[py::int_(number)];
    py::dict data;
    data["address"] = master.attr(PYC_NAME("address"));
    data["port"] = port;
    data["driverInfo"] = undefIfNone(master.attr(PYC_NAME("baseDrv")).attr("getDriverInfo")());
    data["masterInfo"] = undefIfNone(master.attr(PYC_NAME("_masterInfo")));
    data["mode"] = py::str(mode);
    data["connected"] = self.attr("connected")();
    data["deviceInfo"] = undefIfNone(self.attr(PYC_NAME("_devIdent")));
    record["IoddDriver"] = data;
  }
  // ensure_ascii=False keeps non-ASCII text as it is in the returned string.
  return call.global("json").attr("dumps")(record, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
}

}  // namespace zentrope::ifm
