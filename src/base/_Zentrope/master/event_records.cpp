// Event records: a driver event tuple turned into the event tuple users see
// (`_parseEvent`), the event's log line (`logEvent`), and the small helpers
// the rest of the event machinery shares.
#include "base/_Zentrope/master/event_time.hpp"
#include "base/_Zentrope/master/events.hpp"

namespace zentrope::events {

std::pair<py::object, py::object> unpackPair(py::handle value) {
  if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), 1))};
  }
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object items = py::reinterpret_steal<py::object>(iterator);
  py::object got[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* next = PyIter_Next(items.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    got[i] = py::reinterpret_steal<py::object>(next);
  }
  PyObject* extra = PyIter_Next(items.ptr());
  if (extra != nullptr) {
    py::object surplus = py::reinterpret_steal<py::object>(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(got[0]), std::move(got[1])};
}

bool compare(py::handle left, py::handle right, int op) {
  const int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

bool isOrdinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

py::object firstArgument(const py::error_already_set& error) {
  py::object args = error.value().attr(PYC_NAME("args"));
  if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0) return args[py::int_(0)];
  return error.type().attr(PYC_NAME("__name__"));
}

py::object traceText(Call& call, py::handle logger, const py::error_already_set& error) {
  if (compare(logger.attr(PYC_NAME("_logLevel")), py::int_(9), Py_LT)) return py::str("");
  // Kolbrand's format_exception reads the exception being handled, so
  // `error` is made the handled one for the call; the thread's own stays
  // untouched afterwards. From 3.11 on the handled exception is the object
  // alone (the type and traceback given here are ignored): the traceback
  // reaches the text only attached to the object, as in an `except` block.
  py::object handled = pyclass::caughtException(error);
  PyObject* savedType = nullptr;
  PyObject* savedValue = nullptr;
  PyObject* savedTrace = nullptr;
  PyErr_GetExcInfo(&savedType, &savedValue, &savedTrace);
  PyErr_SetExcInfo(py::object(error.type()).release().ptr(), handled.release().ptr(),
                   error.trace() ? py::object(error.trace()).release().ptr() : nullptr);
  py::object text;
  try {
    text = call.global("Kolbrand").attr(PYC_NAME("format_exception"))(error.value());
  } catch (...) {
    PyErr_SetExcInfo(savedType, savedValue, savedTrace);
    throw;
  }
  PyErr_SetExcInfo(savedType, savedValue, savedTrace);
  return text;
}

namespace {

// The text form of an event enumeration member is its member name, which is
// what `str()` gives; a value the master failed to decode reads "None".
py::object textForm(py::handle value) { return py::str(value); }

py::object timeText(py::handle stamp) {
  const double seconds = PyFloat_AsDouble(stamp.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  try {
    return py::str(eventTimeText(seconds));
  } catch (const EventTimeError& error) {
    pyclass::raiseBuiltin(PyExc_ValueError, error.what());
  }
}

}  // namespace

// (drvev, iodd) -> (event tuple, description)
py::object parseEvent(Call& call) {
  auto [self, drvev, iodd] = call.args<3>();
  py::object zentrope = call.global("Zentrope");

  py::object source = drvev[py::int_(3)];
  const bool isDevice = source.equal(zentrope.attr(PYC_NAME("EventSource")).attr(PYC_NAME("DEVICE")));
  py::object code = drvev[py::int_(0)];
  py::object name = py::str("");
  py::object description = py::str("");
  if (isDevice) {
    if (truthy(iodd)) std::tie(name, description) = unpackPair(iodd.attr(PYC_NAME("_getEventNameDescr"))(code));
  } else if (truthy(self.attr(PYC_NAME("isMasterEventCode"))(code))) {
    name = self.attr(PYC_NAME("getMasterEventName"))(code, drvev[py::int_(2)]);
  }
  py::object time = timeText(drvev[py::int_(5)]);

  py::object type = drvev[py::int_(1)];
  py::object event = py::make_tuple(name, code, truthy(type) ? textForm(type) : py::none(),
                                    textForm(drvev[py::int_(2)]), textForm(source), drvev[py::int_(4)], time);
  return py::make_tuple(event, description);
}

// True when `logger` is a plain Kolbrand.Logger, unchanged on the instance,
// whose level hides info lines: the line is then not even shaped. Any other
// logger decides for itself.
bool hidesInfo(Call& call, py::handle logger) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(logger.ptr())) != call.global("Kolbrand").attr(PYC_NAME("Logger")).ptr())
    return false;
  py::object dict = logger.attr(PYC_NAME("__dict__"));
  if (!PyDict_Check(dict.ptr())) return false;
  if (dict.contains(PYC_NAME("info")) || dict.contains(PYC_NAME("log")) || !dict.contains(PYC_NAME("_logLevel")))
    return false;
  py::object level = dict[PYC_NAME("_logLevel")];
  return PyLong_CheckExact(level.ptr()) && compare(level, py::int_(3), Py_LT);
}

// (port, event, description=None, logger=None) -> None
py::object logEvent(Call& call) {
  auto [self, port, event, description, logger] = call.args<5>();
  if (!truthy(logger)) logger = master::frontLogger(call, py::none());
  if (hidesInfo(call, logger)) {
    // What the line would have failed on still fails.
    if (truthy(description) && !PyUnicode_Check(description.ptr())) py::object check = py::str(": ") + description;
    return py::none();
  }

  // A driver event tuple loses its time stamp and names its enumerations; an
  // event tuple loses its time text; anything else is shown as it is.
  py::object shown = event;
  if (PyTuple_Check(event.ptr())) {
    const Py_ssize_t size = PyTuple_GET_SIZE(event.ptr());
    py::handle first = size > 0 ? PyTuple_GET_ITEM(event.ptr(), 0) : nullptr;
    if (size == 6 && PyLong_Check(first.ptr())) {
      auto item = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(event.ptr(), i)); };
      shown = py::make_tuple(item(0), textForm(item(1)), textForm(item(2)), textForm(item(3)), item(4));
    } else if (size == 7) {
      shown = pyclass::checked(PyTuple_GetSlice(event.ptr(), 0, 6));
    }
  }
  py::object suffix = py::str("");
  if (truthy(description)) suffix = py::str(": ") + description;
  logTo(logger, PYC_NAME("info"), "%s port %s: Read event %s%s", self.attr(PYC_NAME("address")), port, shown, suffix);
  return py::none();
}

}  // namespace zentrope::events
