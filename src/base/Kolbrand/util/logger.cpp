// Logger: the level-filtered console logger every driver writes through.
//
// Telegram dumps (level 11) and timer ticks (level 10) are logged all the
// time and almost always filtered out, so a level method decides on the
// filter itself, without a call of `log`, whenever `log` is the class's own:
// a filtered message then costs one attribute read and one comparison.
#include "base/Kolbrand/Kolbrand.hpp"

#include <array>
#include <cstdint>

namespace kolbrand {
namespace {

// The native `log` function object of the class, kept for the life of the
// process (one module per process), to recognise an unchanged `log`.
PyObject* nativeLog = nullptr;

struct Level {
  long number;
  const char* method;
  const char* head;
  const char* params;
};

constexpr Level kLevels[] = {
    {0, "deprecated", "DEPRECATED: ", "self, msg, *args"},
    {1, "error", "ERROR: ", "self, msg, *args"},
    {2, "warning", "WARNING: ", "self, msg, *args"},
    {3, "info", "INFO: ", "self, msg, *args"},
    {4, "rw", "R/W: ", "self, msg, *args"},
    {5, "rwr", "R/W Result: ", "self, msg, *args"},
    {6, "rwd", "R/W Data: ", "self, msg, *args"},
    {9, "debug", "DEBUG: ", "self, msg, *args"},
    {9, "debugExecute", "DEBUG: calling ", "self, methodCall, *args"},
    {10, "debugPeriodic", "DEBUG: ", "self, msg, *args"},
    {11, "debugSendRecv", "DEBUG: ", "self, msg, *args"},
};

// `_logLevel < level`, with the interpreter's comparison.
bool filteredOut(py::handle self, py::handle level) {
  py::object logLevel = checked(PyObject_GetAttr(self.ptr(), PYC_NAME("_logLevel").ptr()));
  const int less = PyObject_RichCompareBool(logLevel.ptr(), level.ptr(), Py_LT);
  if (less < 0) throw py::error_already_set();
  return less != 0;
}

py::object add(py::handle left, py::handle right) { return checked(PyNumber_Add(left.ptr(), right.ptr())); }

// "hh:mm:ss.d" from the current local time, or the strftime form when the
// decimals are off; the module's `datetime` and `time` are looked up now.
py::object timePart(Call& call, py::handle self) {
  if (!truthy(self.attr(PYC_NAME("_printDate")))) return py::str("");
  if (truthy(self.attr(PYC_NAME("_printSecDecimals")))) {
    py::object now = call.global("datetime").attr("datetime").attr("now")();
    py::object fraction = checked(PyNumber_TrueDivide(now.attr("microsecond").ptr(),
                                                      self.attr(PYC_NAME("_decimalsscale")).ptr()));
    py::object decimals = checked(PyNumber_Long(fraction.ptr()));
    py::tuple fields = py::make_tuple(now.attr("hour"), now.attr("minute"), now.attr("second"), decimals);
    return checked(PyNumber_Remainder(self.attr(PYC_NAME("_dateformat")).ptr(), fields.ptr()));
  }
  return call.global("time").attr("strftime")(self.attr(PYC_NAME("_dateformat")));
}

// Everything `log` does after the level test: build the line, print it.
void writeLine(Call& call, py::handle self, py::handle head, py::handle msg, py::handle args) {
  py::object line = add(py::str("["), timePart(call, self));
  line = add(line, self.attr(PYC_NAME("_prefix")));
  line = add(line, py::str("] "));
  line = add(line, head);
  line = add(line, checked(PyNumber_Remainder(msg.ptr(), args.ptr())));
  call.global("print")(line);
}

py::object log(Call& call) {
  py::handle self = call.arg(0);
  if (filteredOut(self, call.arg(1))) return py::none();
  writeLine(call, self, call.arg(2), call.arg(3), call.varargs());
  return py::none();
}

// The last class seen to use the native `log` with `_logLevel` as a plain
// instance attribute, identified by its version tag, which the interpreter
// renews whenever the class or one of its bases changes. Plain data: nothing
// to release.
PyTypeObject* plainType = nullptr;
unsigned int plainTypeVersion = 0;

bool hasValidVersion(PyTypeObject* type) { return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0; }

// The class finds the native `log` and defines nothing named `_logLevel`, so
// both names are decided by the instance dict alone.
bool isPlainType(PyTypeObject* type) {
  if (type == plainType && hasValidVersion(type) && type->tp_version_tag == plainTypeVersion) return true;
  if (nativeLog == nullptr || type->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(type, PYC_NAME("log").ptr()) != nativeLog) return false;
  if (_PyType_Lookup(type, PYC_NAME("_logLevel").ptr()) != nullptr) return false;
  if (hasValidVersion(type)) {
    plainType = type;
    plainTypeVersion = type->tp_version_tag;
  }
  return true;
}

// The level test of a level method when it can be made without calling
// `log`: 1 when the message is filtered out, 0 when it is to be printed, -1
// when `log` has been replaced (on the class or the instance) or the level
// is not a plain instance attribute; then the caller goes through `log`.
int filteredByNativeLog(py::handle self, py::handle level, long levelNumber) {
  if (!isPlainType(Py_TYPE(self.ptr()))) return -1;
  PyObject** dictSlot = _PyObject_GetDictPtr(self.ptr());
  if (dictSlot == nullptr || *dictSlot == nullptr) return -1;
  PyObject* dict = *dictSlot;
  if (PyDict_GetItemWithError(dict, PYC_NAME("log").ptr()) != nullptr) return -1;
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* logLevel = PyDict_GetItemWithError(dict, PYC_NAME("_logLevel").ptr());
  if (logLevel == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return -1;
  }
  if (PyLong_CheckExact(logLevel)) {
    int overflow = 0;
    const long own = PyLong_AsLongAndOverflow(logLevel, &overflow);
    if (overflow == 0 && !(own == -1 && PyErr_Occurred())) {
      return own < levelNumber ? 1 : 0;
    }
    PyErr_Clear();
  }
  const int less = PyObject_RichCompareBool(logLevel, level.ptr(), Py_LT);
  if (less < 0) throw py::error_already_set();
  return less;
}

pyclass::Impl levelMethod(const Level& level) {
  // Both names live for the rest of the process (interned, small int).
  py::handle number = py::int_(level.number).release();
  py::handle head = pyclass::internedName(level.head);
  const long levelNumber = level.number;
  return [number, head, levelNumber](Call& call) -> py::object {
    py::handle self = call.arg(0);
    const int filtered = filteredByNativeLog(self, number, levelNumber);
    if (filtered == 1) return py::none();
    if (filtered == 0) {
      writeLine(call, self, head, call.arg(1), call.varargs());
      return py::none();
    }
    py::tuple extra = call.varargs();
    py::tuple args(3 + extra.size());
    args[0] = number;
    args[1] = head;
    args[2] = call.arg(1);
    for (std::size_t i = 0; i < extra.size(); ++i) args[3 + i] = extra[i];
    self.attr(PYC_NAME("log"))(*args);
    return py::none();
  };
}

}  // namespace

ClassSpec loggerClass() {
  ClassSpec spec("Logger", {"object"}, "Velumet Logger class.");
  spec.method("__init__", "self, logLevel, prefix=''", [](Call& c) {
    py::object self = c.self();
    self.attr("_logLevel") = c[1];
    self.attr("_printDate") = py::bool_(true);
    self.attr("_prefix") = c[2];
    self.attr("setSecondsDecimals")(1);
    return py::none();
  });
  spec.method("setPrefix", "self, label", [](Call& c) {
    c.self().attr("_prefix") = add(py::str(" "), c.arg(1));
    return py::none();
  });
  spec.method("setSecondsDecimals", "self, decimals", [](Call& c) {
    py::object self = c.self();
    self.attr("_printSecDecimals") = c[1];
    if (truthy(c.arg(1))) {
      py::object decimals = self.attr("_printSecDecimals");
      self.attr("_dateformat") = add(add(py::str("%.2d:%.2d:%.2d.%."), py::str(decimals)), py::str("d"));
      py::object exponent = checked(PyNumber_Subtract(py::int_(6).ptr(), decimals.ptr()));
      self.attr("_decimalsscale") = checked(PyNumber_Power(py::int_(10).ptr(), exponent.ptr(), Py_None));
    } else {
      self.attr("_dateformat") = py::str("%H:%M:%S");
    }
    return py::none();
  });
  for (const Level& level : kLevels) spec.method(level.method, level.params, levelMethod(level));
  spec.attr("log", [](const pyclass::BodyContext& ctx) {
    pyclass::FunctionOptions options;
    options.name = "log";
    options.qualname = ctx.qualname + ".log";
    options.module = py::reinterpret_borrow<py::object>(ctx.namespace_)["__module__"];
    options.doc = py::none();
    options.params = "self, level, head, msg, *args";
    options.globals = py::reinterpret_borrow<py::object>(ctx.globals);
    py::object function = pyclass::makeFunction(options, log);
    nativeLog = py::object(function).release().ptr();
    return function;
  });
  return spec;
}

}  // namespace kolbrand
