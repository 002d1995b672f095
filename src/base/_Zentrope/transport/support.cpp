// Small helpers shared by the transport bodies: the registry and the front
// logger, refusals, clocks and option checks, and whether a request's serial
// line is still its master's.
#include "base/_Zentrope/transport/transport.hpp"

#include <cmath>
#include <string_view>

namespace zentrope::transport {

py::object frontLogger(const Call& call) {
  py::object iodd = call.global("Kolbrand").attr(PYC_NAME("CommonDriverManager")).attr(PYC_NAME("iodd"));
  if (iodd.is_none()) return py::none();
  return iodd.attr(PYC_NAME("_logger"));
}

void refuse(const Call& call, py::handle message) {
  pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("DriverException")), message);
}

py::object now(const Call& call) { return call.global("time").attr(PYC_NAME("time"))(); }

namespace {

// The module binds `serial` only when `serial.tools.list_ports` imported as
// it loaded, and keeps no word of why it did not: the import is tried again
// here, so that the error names what is missing (pyserial itself, or a part
// of it). An ImportError, as the import gives, and not a driver error: no
// retry of a discovery or connect can mend it. `pip install "pyserial>=3.3"`
// fits every way the package is installed, from an index or from a clone;
// the floor is the first release that opens a port exclusively, as the
// driver does.
[[noreturn]] void raiseSerialMissing() {
  // pyserial first, then its port listing: the advice is for the step that
  // fails.
  for (const char* module : {"serial", "serial.tools.list_ports"}) {
    try {
      py::module_::import(module);
    } catch (py::error_already_set& failure) {
      if (!failure.matches(PyExc_ImportError)) throw;
      const bool noPyserial = std::string_view(module) == "serial";
      py::object cause = pyclass::caughtException(failure);
      py::str advice(noPyserial
                         ? ": USB masters need pyserial 3.3 or later; install it with pip install \"pyserial>=3.3\""
                         : ": USB masters need pyserial with its serial.tools.list_ports; install pyserial again "
                           "with pip install --force-reinstall \"pyserial>=3.3\"");
      py::handle kind = failure.matches(PyExc_ModuleNotFoundError) ? PyExc_ModuleNotFoundError : PyExc_ImportError;
      py::object error = kind(py::str(cause) + advice, py::arg("name") = cause.attr("name"));
      PyException_SetCause(error.ptr(), cause.release().ptr());
      PyErr_SetObject(kind.ptr(), error.ptr());
      throw py::error_already_set();
    }
  }
  // Importable now, but not when the module loaded: pyserial was installed
  // or mended since, and only a new process binds it.
  pyclass::raise(py::handle(PyExc_ModuleNotFoundError),
                 "USB masters need pyserial, whose serial.tools.list_ports could not be imported when "
                 "tarvix.base._Zentrope was loaded; start the process again to use the one installed since",
                 py::arg("name") = "serial");
}

}  // namespace

py::object serialPackage(const Call& call) {
  try {
    return call.global(PYC_NAME("serial"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_NameError)) throw;
  }
  raiseSerialMissing();
}

py::object firstArg(const py::error_already_set& error) {
  py::object args = pyclass::optionalAttr(error.value(), "args");
  if (!args || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return py::none();
  return args[py::int_(0)];
}

bool isOrdinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

void requirePositiveSeconds(const char* name, py::handle value) {
  const bool number = !PyBool_Check(value.ptr()) && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()));
  if (number) {
    const double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isfinite(seconds) && seconds > 0) return;
  }
  std::string shown = py::repr(value);
  pyclass::raiseBuiltin(PyExc_ValueError,
                        std::string("\"") + name + "\" must be a number of seconds above 0, not " + shown);
}

bool serialPortOpen(py::handle port) {
  if (port.is_none()) return false;
  // pyserial's close lets go of the descriptor first and says the port is
  // closed last: a write that the close ended sees the one before the other.
  py::object fd = pyclass::optionalAttr(port, "fd");
  if (fd && fd.is_none()) return false;
  py::object open = pyclass::optionalAttr(port, "is_open");
  return !open || pyclass::truthy(open);
}

bool lineTakenAway(py::handle master, py::handle port) {
  return !py::object(master.attr(PYC_NAME("handle"))).is(port) || !serialPortOpen(port);
}

void raiseLineNotConnected(const Call& call) {
  pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("MasterNotConnectedException")));
}

}  // namespace zentrope::transport
