// Small helpers shared by the registry's operations: truth tests, messages,
// refusals and the registry's log lines.
#include "base/Kolbrand/registry/registry.hpp"

#include <exception>

namespace kolbrand::registry {

py::str fill(const char* format, py::handle value) {
  py::tuple values = py::make_tuple(value);
  PyObject* text = PyUnicode_Format(py::str(format).ptr(), values.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

void refuse(Call& call, py::handle message) { pyclass::raise(call.global("DriverException"), message); }

py::object frontLogger(Call& call) {
  py::object iodd = optionalAttr(call.definingClass(), PYC_NAME("iodd"));
  if (!iodd || iodd.is_none() || !truthy(iodd)) return py::none();
  return iodd.attr(PYC_NAME("_logger"));
}

void logFailure(Call& call, const char* format, py::handle subject, const py::error_already_set& error) noexcept {
  try {
    py::object logger = frontLogger(call);
    if (!logger.is_none()) logger.attr(PYC_NAME("warning"))(format, subject, error.value());
  } catch (py::error_already_set&) {
    // Fetched and dropped: the teardown reports its first failure instead.
  } catch (const std::exception&) {
  }
}

bool isOrdinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

void FirstError::keep(const py::error_already_set& error) {
  if (!first_) first_.emplace(error);
}

void FirstError::rethrow() const {
  if (first_) throw *first_;
}

}  // namespace kolbrand::registry
