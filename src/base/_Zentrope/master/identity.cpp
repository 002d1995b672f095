// Device presence and identity: the per-port inspection-level cache, the
// wrong-device check, the IO-Link state of a port mode, the names of the
// identification indexes, Direct Parameter page 1 of a port's device, and
// the hardware device drivers' IO-Link state from their master's cache.
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::master {

namespace {

py::object getItem(py::handle container, py::handle key) { return checked(PyObject_GetItem(container.ptr(), key.ptr())); }

py::object inspectionLevel(Call& call, const char* member) {
  return call.global("IoddMasterDriver").attr(PYC_NAME("InspectionLevel")).attr(member);
}

}  // namespace

py::object getCachedInspectionLevel(Call& call) {
  auto [self, port] = call.args<2>();
  py::object entry = getItem(self.attr(PYC_NAME("_inspLevels")), port);
  if (!entry.is_none()) return entry;
  // The families refresh the cache while they read the configuration; the
  // dict itself is not needed here.
  self.attr(PYC_NAME("getPortConfig"))(port);
  return getItem(self.attr(PYC_NAME("_inspLevels")), port);
}

py::object _setCachedInspLevel(Call& call) {
  auto [self, port, inspLevel, vid, did] = call.args<5>();
  py::object entry = inspLevel.equal(inspectionLevel(call, "NO_CHECK")) ? py::tuple() : py::make_tuple(vid, did);
  if (PyObject_SetItem(self.attr(PYC_NAME("_inspLevels")).ptr(), port.ptr(), entry.ptr()) < 0)
    throw py::error_already_set();
  return py::none();
}

py::object checkWrongDevice(Call& call) {
  auto [self, port, vid, did] = call.args<4>();
  py::object wrong = self.attr(PYC_NAME("_getWrongDeviceInfo"))(port);
  if (truthy(wrong)) return wrong;
  py::object cached = self.attr(PYC_NAME("getCachedInspectionLevel"))(port);
  if (!truthy(cached)) return py::bool_(false);
  if (vid.not_equal(getItem(cached, py::int_(0)))) return py::bool_(true);
  return checked(PyObject_RichCompare(did.ptr(), getItem(cached, py::int_(1)).ptr(), Py_NE));
}

// `{PREOPERATE: 1, PREOPERATE_FALLBACK: 1, OPERATE: 2, OPERATE_FALLBACK: 2}.get(mode, 0)`:
// a dict lookup, so the plain integer values of the members match as well.
py::object _hasIolink(Call& call) {
  auto [mode] = call.args<1>();
  py::object modes = call.global("IoddMasterDriver").attr(PYC_NAME("Mode"));
  py::dict states;
  states[modes.attr("PREOPERATE")] = 1;
  states[modes.attr("PREOPERATE_FALLBACK")] = 1;
  states[modes.attr("OPERATE")] = 2;
  states[modes.attr("OPERATE_FALLBACK")] = 2;
  return states.attr(PYC_NAME("get"))(mode, 0);
}

py::object getIdentName(Call& call) {
  auto [index, var] = call.args<2>();
  if (py::int_(16) <= index && index <= py::int_(24))
    return getItem(call.global("IoddMasterDriver").attr(PYC_NAME("_identNames")), index - py::int_(16));
  if (truthy(var)) return getItem(var, py::str("name"));
  return checked(PyUnicode_Format(py::str("Index %s").ptr(), py::make_tuple(index).ptr()));
}

py::object readPage1(Call& call) {
  auto [self, port, iodd] = call.args<3>();
  py::object data;
  try {
    py::object stat = self.attr(PYC_NAME("_getStat"))(port);
    data = self.attr(PYC_NAME("read"))(port, 0, 0, stat, iodd);
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and the like are no missing device.
    if (!error.matches(PyExc_Exception)) throw;
    py::object caught = pyclass::caughtException(error);
    py::tuple args = caught.attr(PYC_NAME("args"));
    // An exception without arguments is named by its class.
    py::object reason = args.empty() ? py::object(py::type::of(caught).attr("__name__")) : py::object(args[0]);
    py::object text = checked(PyUnicode_Format(py::str("Device not found: %s").ptr(), py::make_tuple(reason).ptr()));
    py::object raised = call.global("Kolbrand").attr(PYC_NAME("DriverException"))(text);
    // As `raise` inside `except` would: the read's failure is the context.
    raised.attr("__context__") = caught;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
  }
  return call.global("Zentrope").attr(PYC_NAME("parseDirectParameterPage"))(data);
}

py::object commonDrvHasIolink(Call& call) {
  auto [self] = call.args<1>();
  if (!truthy(self.attr(PYC_NAME("_connected")))) return py::int_(-1);
  py::object master = self.attr(PYC_NAME("master"));
  py::object port = self.attr(PYC_NAME("port"));
  py::object mode = getItem(master.attr(PYC_NAME("_portModes")), port);
  if (mode.is_none()) mode = master.attr(PYC_NAME("getPortMode"))(port);
  return call.global("IoddMasterDriver").attr(PYC_NAME("_hasIolink"))(mode);
}

}  // namespace zentrope::master
