// Conversions between Python objects and the TMG codec: byte views, field
// values, the codec's errors as the system's exceptions, the front logger.
#include "base/_Zentrope/tmg/tmg.hpp"

#include <string>

namespace zentrope::tmg {

ByteView::ByteView(py::handle obj) {
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) throw py::error_already_set();
  span_ = ByteSpan(static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len));
}

ByteView::~ByteView() { PyBuffer_Release(&view_); }

py::object sliceFrom(py::handle obj, std::size_t start) {
  return pyclass::checked(PySequence_GetSlice(obj.ptr(), static_cast<Py_ssize_t>(start), PY_SSIZE_T_MAX));
}

std::int64_t fieldValue(py::handle value, std::string_view name, std::int64_t lo, std::int64_t hi) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    const std::string type = Py_TYPE(value.ptr())->tp_name;
    pyclass::raiseBuiltin(PyExc_ValueError, std::string(name) + " must be an integer, not " + type);
  }
  py::object number = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) {
    pyclass::raiseBuiltin(PyExc_ValueError, std::string(name) + " out of range (" + std::to_string(lo) + ".." +
                                                std::to_string(hi) + "): " + py::str(number).cast<std::string>());
  }
  try {
    return checkedField(name, result, lo, hi);
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
}

Bytes dataBytes(const Call& call, py::handle data, std::size_t maxCount, const char* tooLong) {
  const Py_ssize_t length = PyObject_Length(data.ptr());
  if (length < 0) throw py::error_already_set();
  if (static_cast<std::size_t>(length) > maxCount) raiseDriverException(call, py::str(tooLong));
  Bytes out;
  out.reserve(static_cast<std::size_t>(length));
  if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) {
    ByteView view(data);
    out.assign(view.span().begin(), view.span().end());
    return out;
  }
  // A list is walked as a snapshot: an item's `__index__` may change it. Any
  // other iterable is taken one owned item at a time, so that one yielding
  // more than its length said is stopped at the limit.
  const py::object items =
      PyList_Check(data.ptr()) ? py::object(snapshot(data)) : py::reinterpret_borrow<py::object>(data);
  for (py::handle item : py::iter(items)) {
    // A sequence whose iteration yields more than its length said.
    if (out.size() == maxCount) raiseDriverException(call, py::str(tooLong));
    out.push_back(static_cast<std::uint8_t>(fieldValue(item, "data byte", 0, 0xFF)));
  }
  return out;
}

py::str requestText(const Bytes& request) { return py::str(hexText(request)); }

void raiseDriverException(const Call& call, py::handle message) {
  pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("DriverException")), message);
}

void raiseFieldError(const codec::Error& error) { pyclass::raiseCodecError(error, PyExc_ValueError); }

void raiseReplyError(const Call& call, const codec::Error& error) {
  pyclass::raiseCodecError(error, call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("DriverException")));
}

py::object frontLogger(const Call& call) {
  py::object manager = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("CommonDriverManager"));
  py::object front = manager.attr(PYC_NAME("iodd"));
  if (front.is_none()) return py::none();
  return front.attr(PYC_NAME("_logger"));
}

}  // namespace zentrope::tmg
