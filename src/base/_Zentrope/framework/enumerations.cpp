// The operations of the driver enumerations (their tables are in
// assembly/enumerations.cpp): names, lookups by text, and the port-model
// queries.
#include "base/_Zentrope/framework/class_support.hpp"

#include <string>

namespace zentrope {

// Raise `type(message)` as if from inside an `except` block that caught
// `handled`: the new error keeps `handled`, with the traceback of where it
// was raised, as its context, so the report reads "During handling of the
// above exception ..." and still shows where the lookup failed.
namespace {

[[noreturn]] void raiseWhileHandling(PyObject* type, py::handle message, py::error_already_set& handled) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
  py::object context = pyclass::caughtException(handled);
  PyException_SetContext(exc.ptr(), context.release().ptr());
  PyErr_Restore(py::handle(type).inc_ref().ptr(), exc.release().ptr(), nullptr);
  throw py::error_already_set();
}

}  // namespace

py::object memberName(Call& c) {
  auto [self] = c.args<1>();
  return self.attr(PYC_NAME("name"));
}

// The member of `cls` named `name`, letter case aside. Any ordinary failure
// of the lookup becomes the one ValueError; KeyboardInterrupt, SystemExit and
// the like are not lookup failures and pass through.
py::object drvEnumFromStr(Call& c) {
  auto [cls, name] = c.args<2>();
  try {
    py::object upper = name.attr(PYC_NAME("upper"))();
    return checked(PyObject_GetItem(cls.ptr(), upper.ptr()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object text = checked(
        PyUnicode_FromFormat("%S '%S' not defined", py::object(cls.attr(PYC_NAME("__name__"))).ptr(), name.ptr()));
    raiseWhileHandling(PyExc_ValueError, text, e);
  }
}

namespace {

py::object masterDriverEnum(Call& c, const char* enumName) {
  return c.global("IoddMasterDriver").attr(enumName);
}

}  // namespace

py::object modeActivated(Call& c) {
  auto [self] = c.args<1>();
  py::object mode = masterDriverEnum(c, "Mode");
  if (self.equal(mode.attr("OPERATE"))) return py::bool_(true);
  if (self.equal(mode.attr("PREOPERATE"))) return py::bool_(true);
  return py::bool_(false);
}

namespace {

// `(member & mask) > 0` with the interpreter's operators: the member is an
// int of any size, and anything else fails with the TypeError Python gives.
py::object anyBitSet(py::handle member, long mask) {
  py::object bits = checked(PyNumber_And(member.ptr(), py::int_(mask).ptr()));
  return checked(PyObject_RichCompare(bits.ptr(), py::int_(0).ptr(), Py_GT));
}

}  // namespace

py::object hasUpload(Call& c) {
  auto [self] = c.args<1>();
  return anyBitSet(self, 1);
}

py::object hasUpOrDownload(Call& c) {
  auto [self] = c.args<1>();
  return anyBitSet(self, 3);
}

// Revision texts "1.0" and "1.1" name IOL_10 and IOL_11; everything else is
// looked up by member name.
py::object iolVersionFromStr(Call& c) {
  auto [cls, name] = c.args<2>();
  if (name.equal(py::str("1.0")) || name.equal(py::str("1.1"))) {
    const double revision = py::float_(name).cast<double>();
    const long digits = static_cast<long>(revision * 10);
    return cls.attr(PYC_NAME("fromStr"))(py::str("IOL_" + std::to_string(digits)));
  }
  py::object iolVersion = masterDriverEnum(c, "IolVersion");
  return pyclass::superOf(iolVersion, cls).attr(PYC_NAME("fromStr"))(name);
}

// The text of a port status; the flags outside the status mask have none.
py::object sensorStatusRepr(Call& c) {
  auto [self] = c.args<1>();
  py::object status = c.global("TmgUsbSerialMasterDriver").attr("SensorStatus");
  py::dict texts;
  texts[status.attr("SS_LOST")] = "connection lost";
  texts[status.attr("SS_CONNECTED")] = "connected";
  texts[status.attr("SS_PREOPERATE")] = "preoperate";
  texts[status.attr("SS_WRONGSENSOR")] = "wrong sensor";
  PyObject* text = PyDict_GetItemWithError(texts.ptr(), self.ptr());
  if (text) return py::reinterpret_borrow<py::object>(text);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::str("unknown");
}

}  // namespace zentrope
