// ErrorHandler: the front object's error policy (raise again, or keep as the
// last error), with a bounded stack of handled messages.
#include "base/Kolbrand/util/util.hpp"

namespace kolbrand {
namespace {

constexpr long kModeRaise = 1;
constexpr long kModeLastError = 2;

// Report a failed write of a property through the handler itself: its mode
// decides whether the error leaves the write.
void reportThroughHandler(py::handle self, py::handle error) { self.attr(PYC_NAME("handleError"))(error); }

void reportCaught(py::handle self, py::error_already_set& error) {
  if (!error.matches(PyExc_Exception)) throw;
  reportThroughHandler(self, pyclass::caughtException(error));
}

// `raise error`: the same object, its traceback kept, chained to the
// exception being handled as a raise statement chains it.
[[noreturn]] void raiseAgain(py::handle error) {
  if (PyExceptionInstance_Check(error.ptr())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  } else if (PyExceptionClass_Check(error.ptr())) {
    PyErr_SetNone(error.ptr());
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw py::error_already_set();
}

// The message of an error with `args` (every exception object); sets the
// last error as it goes.
py::object messageFromArgs(py::handle self, py::handle args) {
  if (py::len(args) == 2) {
    py::object first = args[py::int_(0)];
    py::object second = args[py::int_(1)];
    self.attr("_lastError") = second;
    if (PyTuple_Check(second.ptr()) && py::len(second) == 4) {
      py::tuple location = py::reinterpret_borrow<py::tuple>(second);
      py::tuple fields = py::make_tuple(first, location[0], location[1], location[2], location[3]);
      return checked(PyNumber_Remainder(py::str("%s: File \"%s\", line %s, col %s: %s").ptr(), fields.ptr()));
    }
    return py::str(second) + py::str(" (") + py::str(first) + py::str(")");
  }
  py::object joined = py::str("");
  for (py::handle item : snapshot(args)) joined = joined + py::str(item) + py::str(" ");
  py::object message = joined.attr("rstrip")();
  self.attr("_lastError") = message;
  return message;
}

// A package exception keeps its code only in `code` (it has no `message`);
// an IO-Link error's code is worth keeping as the last error code.
void keepPackageCode(Call& call, py::handle self, py::handle error) {
  const int isPackageError = checked(PyObject_IsInstance(error.ptr(), call.global("VelumetException").ptr()));
  if (!isPackageError) return;
  py::object code = optionalAttr(error, "code");
  if (!code || !PyLong_Check(code.ptr())) return;
  if (code.equal(py::int_(-1))) return;
  self.attr("_lastErrorCode") = code;
}

py::object handleError(Call& call) {
  auto [self, error, mode] = call.args<3>();
  self.attr("_lastErrorCode") = py::int_(-1);
  if (mode.is_none()) mode = self.attr("_mode");

  py::object message = py::str("");
  if (py::object text = optionalAttr(error, "message")) {
    self.attr("_lastError") = text;
    py::object code = optionalAttr(error, "code");
    if (code && code.not_equal(py::int_(-1))) {
      self.attr("_lastErrorCode") = code;
      message = py::str(text) + py::str(" (error code ") + py::str(code) + py::str(")");
    } else {
      message = text;
    }
  } else if (py::object args = optionalAttr(error, "args")) {
    message = messageFromArgs(self, args);
    keepPackageCode(call, self, error);
  } else {
    message = py::str("DANGEROUS");
    self.attr("_lastError") = message;
  }

  // The message goes in as an argument, never as the format: error texts
  // may hold a percent sign.
  self.attr("_logger").attr("error")(py::str("%s"), message);

  py::object stack = self.attr("_errorStack");
  stack.attr("append")(message);
  if (py::int_(py::len(stack)) > self.attr("maxStackLength")) stack.attr("pop")(0);

  if (mode.equal(py::int_(kModeRaise))) raiseAgain(error);
  return py::none();
}

py::object getMode(Call& call) {
  auto [self] = call.args<1>();
  py::object mode = self.attr("_mode");
  if (mode.equal(py::int_(kModeRaise))) return py::str("raise");
  if (mode.equal(py::int_(kModeLastError))) return py::str("lastError");
  return py::none();
}

py::object setMode(Call& call) {
  auto [self, value] = call.args<2>();
  py::dict modes;
  modes["raise"] = kModeRaise;
  modes["lastError"] = kModeLastError;
  try {
    PyObject* number = PyDict_GetItemWithError(modes.ptr(), value.ptr());
    if (number) {
      self.attr("_mode") = py::reinterpret_borrow<py::object>(number);
      return py::none();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  } catch (py::error_already_set& error) {
    reportCaught(self, error);
    return py::none();
  }
  py::object invalid = checked(PyObject_CallFunctionObjArgs(
      PyExc_Exception, (py::str("invalid mode: ") + py::str(value)).ptr(), nullptr));
  reportThroughHandler(self, invalid);
  return py::none();
}

py::object setLogLevel(Call& call) {
  auto [self, value] = call.args<2>();
  if (!PyLong_Check(value.ptr())) {
    py::object invalid =
        checked(PyObject_CallFunctionObjArgs(PyExc_Exception, py::str("logLevel must be integer").ptr(), nullptr));
    reportThroughHandler(self, invalid);
    return py::none();
  }
  try {
    self.attr("_logger").attr("_logLevel") = value;
  } catch (py::error_already_set& error) {
    reportCaught(self, error);
  }
  return py::none();
}

}  // namespace

ClassSpec errorHandlerClass() {
  ClassSpec spec("ErrorHandler", {"object"}, "Velumet error handler.");
  // The default logger is built once with the class and shared by every
  // handler made without one.
  spec.method("__init__", "self, mode='raise', logger=Logger(0)", [](Call& c) {
    auto [self, mode, logger] = c.args<3>();
    self.attr("_mode") = py::int_(kModeRaise);
    self.attr("maxStackLength") = py::int_(100);
    self.attr("_logger") = logger;
    self.attr("_errorStack") = py::list();
    self.attr("mode") = mode;
    self.attr("_lastErrorCode") = py::int_(0);
    self.attr("_lastError") = py::str("");
    return py::none();
  });
  spec.property("mode", getMode, setMode);
  spec.property(
      "logLevel",
      [](Call& c) {
        auto [self] = c.args<1>();
        return py::object(self.attr("_logger").attr("_logLevel"));
      },
      setLogLevel);
  spec.method("handleError", "self, error, mode=None", handleError);
  spec.method("clearLastError", "self", [](Call& c) {
    auto [self] = c.args<1>();
    self.attr("_lastErrorCode") = py::int_(0);
    self.attr("_lastError") = py::str("");
    return py::none();
  });
  spec.method("getErrorList", "self", pyclass::attrGetter("_errorStack"));
  spec.method("getLastError", "self", pyclass::attrGetter("_lastError"));
  spec.method("getLastErrorCode", "self", pyclass::attrGetter("_lastErrorCode"));
  spec.staticmethod("getErrorMsg", "errCode", [](Call& c) {
    auto [errCode] = c.args<1>();
    py::object digits = checked(PyObject_Format(errCode.ptr(), PYC_NAME("04X").ptr()));
    return py::object(py::str("IO-Link error code 0x") + digits);
  });
  return spec;
}

}  // namespace kolbrand
