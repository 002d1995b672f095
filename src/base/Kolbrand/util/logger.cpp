// Logger: the level-filtered console logger every driver writes through.
//
// Telegram dumps (level 11) and timer ticks (level 10) are logged all the
// time and almost always filtered out, so a level method decides on the
// filter itself, without a call of `log`, whenever `log` is the class's own:
// a filtered message then costs one attribute read and one comparison.
#include "base/Kolbrand/util/util.hpp"
#include "pyclass/compat.hpp"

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
  const int less = checked(PyObject_RichCompareBool(logLevel.ptr(), level.ptr(), Py_LT));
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
  auto [self, level, head, msg] = call.args<4>();
  if (filteredOut(self, level)) return py::none();
  writeLine(call, self, head, msg, call.varargs());
  return py::none();
}

// The last class seen to use the native `log` with `_logLevel` as a plain
// instance attribute (held, with its version tag: see compat::TypeMemo).
pyclass::compat::TypeMemo plainType;

// The class finds the native `log` and defines nothing named `_logLevel`, so
// both names are decided by the instance dict alone.
bool isPlainType(PyTypeObject* type) {
  if (plainType.matches(type)) return true;
  if (nativeLog == nullptr || type->tp_getattro != PyObject_GenericGetAttr) return false;
  if (pyclass::compat::lookupOnType(type, PYC_NAME("log").ptr()) != nativeLog) return false;
  if (pyclass::compat::lookupOnType(type, PYC_NAME("_logLevel").ptr()) != nullptr) return false;
  plainType.remember(type);
  return true;
}

// The level test of a level method when it can be made without calling
// `log`: 1 when the message is filtered out, 0 when it is to be printed, -1
// when `log` has been replaced (on the class or the instance) or the level
// is not a plain instance attribute; then the caller goes through `log`.
int filteredByNativeLog(py::handle self, py::handle level, long levelNumber) {
  if (!isPlainType(Py_TYPE(self.ptr()))) return -1;
  // Owned: a comparison below may run Python code that replaces the dict's
  // entries (or the dict itself).
  py::object dict = py::reinterpret_steal<py::object>(pyclass::compat::existingInstanceDict(self.ptr()));
  if (!dict) return -1;
  if (PyDict_GetItemWithError(dict.ptr(), PYC_NAME("log").ptr()) != nullptr) return -1;
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), PYC_NAME("_logLevel").ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return -1;
  }
  py::object logLevel = py::reinterpret_borrow<py::object>(found);
  if (PyLong_CheckExact(logLevel.ptr())) {
    int overflow = 0;
    const long own = PyLong_AsLongAndOverflow(logLevel.ptr(), &overflow);
    if (overflow == 0 && !(own == -1 && PyErr_Occurred())) {
      return own < levelNumber ? 1 : 0;
    }
    PyErr_Clear();
  }
  return checked(PyObject_RichCompareBool(logLevel.ptr(), level.ptr(), Py_LT));
}

pyclass::Impl levelMethod(const Level& level) {
  // Owned by the method's body: released with the function object.
  py::int_ number(level.number);
  py::str head = pyclass::name(level.head);
  const long levelNumber = level.number;
  return [number, head, levelNumber](Call& call) -> py::object {
    auto [self, msg] = call.args<2>();
    const int filtered = filteredByNativeLog(self, number, levelNumber);
    if (filtered == 1) return py::none();
    if (filtered == 0) {
      writeLine(call, self, head, msg, call.varargs());
      return py::none();
    }
    py::tuple extra = call.varargs();
    py::tuple args(3 + extra.size());
    args[0] = number;
    args[1] = head;
    args[2] = msg;
    for (std::size_t i = 0; i < extra.size(); ++i) args[3 + i] = extra[i];
    self.attr(PYC_NAME("log"))(*args);
    return py::none();
  };
}

}  // namespace

ClassSpec loggerClass() {
  ClassSpec spec("Logger", {"object"}, "Velumet Logger class.");
  spec.method("__init__", "self, logLevel, prefix=''", [](Call& c) {
    auto [self, logLevel, prefix] = c.args<3>();
    self.attr("_logLevel") = logLevel;
    self.attr("_printDate") = py::bool_(true);
    self.attr("_prefix") = prefix;
    self.attr("setSecondsDecimals")(1);
    return py::none();
  });
  spec.method("setPrefix", "self, label", [](Call& c) {
    auto [self, label] = c.args<2>();
    self.attr("_prefix") = add(py::str(" "), label);
    return py::none();
  });
  spec.method("setSecondsDecimals", "self, decimals", [](Call& c) {
    auto [self, decimals] = c.args<2>();
    // 10 ** (6 - n) for a negative n grows without bound (and no negative
    // number of decimals can ever print): refused before anything changes.
    if (PyLong_Check(decimals.ptr()) && checked(PyObject_RichCompareBool(decimals.ptr(), py::int_(0).ptr(), Py_LT)))
      pyclass::raiseBuiltin(PyExc_ValueError, "decimals must not be negative");
    self.attr("_printSecDecimals") = decimals;
    if (truthy(decimals)) {
      py::object stored = self.attr("_printSecDecimals");
      self.attr("_dateformat") = add(add(py::str("%.2d:%.2d:%.2d.%."), py::str(stored)), py::str("d"));
      py::object exponent = checked(PyNumber_Subtract(py::int_(6).ptr(), stored.ptr()));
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
