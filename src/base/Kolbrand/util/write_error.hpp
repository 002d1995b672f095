// The error of a device write that the front object refused with a result
// code, shared by the variable accessor and the access locks.
#pragma once

#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

// `format(value, spec)`.
inline py::str formatted(const py::object& value, const char* spec) {
  py::object text = checked(PyObject_Format(value.ptr(), py::str(spec).ptr()));
  return text;
}

// VelumetException("Error 0x<code as 4X>: <front object's text for code>").
[[noreturn]] inline void raiseWriteError(Call& call, const py::object& vlm, const py::object& code) {
  py::object text = vlm.attr("getError")(code);
  pyclass::raise(call.global("VelumetException"),
                 py::str("Error 0x") + formatted(code, "4X") + py::str(": ") + py::str(text));
}

}  // namespace kolbrand
