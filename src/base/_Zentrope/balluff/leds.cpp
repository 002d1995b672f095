// The status LEDs and the event log of a Balluff master, read from the JSON
// documents of its web server, with the master's short codes turned into
// names and meanings by the tables of tables.hpp.
#include "base/_Zentrope/balluff/balluff.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace zentrope::tmg::balluff {
namespace {

py::object ledsMaster(py::handle commands) { return commands.attr(PYC_NAME("_master")); }

constexpr const char* kStatusDocument = "/index.jsn";
constexpr const char* kLogDocument = "/log.jsn";

// The colour name of an LED code; a value the table does not name (another
// code, or no text at all) is handed on unchanged.
py::object ledName(py::handle code) {
  if (PyUnicode_Check(code.ptr())) {
    if (auto colour = ledColour(py::str(code).cast<std::string>())) return py::str(*colour);
  }
  return py::reinterpret_borrow<py::object>(code);
}

// The meaning of a colour on an LED of `kind`, or the value unchanged.
py::object decodeLed(std::string_view kind, py::handle value, bool decode) {
  if (decode && PyUnicode_Check(value.ptr())) {
    if (auto meaning = ledMeaning(kind, py::str(value).cast<std::string>())) return py::str(*meaning);
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::str portLedKey(long led) {
  char key[32];
  std::snprintf(key, sizeof key, "p%02ldLed", led);
  return py::str(key);
}

// `names[code]` for a code inside the table; any other integer is refused
// with an IndexError, a negative one included (it would otherwise name an
// entry counted from the end), and a code that is no integer at all as a
// document of the wrong shape.
template <std::size_t N>
py::object logEntryName(const Call& call, const std::array<std::string_view, N>& names, py::handle code,
                        const char* what) {
  if (PyBool_Check(code.ptr()) || !PyLong_Check(code.ptr()))
    raiseInvalidDocument(call, py::str(kLogDocument),
                         std::string("log ") + what + " code is " + framework::jsonKind(code) + ", not an integer");
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  std::optional<std::string_view> name;
  if (overflow == 0) name = logName(names, value);
  if (!name) {
    py::str text = py::str("log {} code out of range: {!r}").format(what, code);
    pyclass::raiseBuiltin(PyExc_IndexError, text.cast<std::string>());
  }
  return py::str(*name);
}

// Element 0 of the status document: an object of LED codes. A top-level
// object fails with the interpreter's key error when its element 0 is
// taken; any other shape is refused.
py::object statusRecord(const Call& call, py::handle document) {
  if (PyDict_Check(document.ptr())) return document[py::int_(0)];
  if (!PyList_Check(document.ptr()))
    raiseInvalidDocument(call, py::str(kStatusDocument), framework::jsonKind(document) + ", not a list");
  if (PyList_GET_SIZE(document.ptr()) == 0) raiseInvalidDocument(call, py::str(kStatusDocument), "an empty list");
  py::object status = document[py::int_(0)];
  if (!PyDict_Check(status.ptr()))
    raiseInvalidDocument(call, py::str(kStatusDocument),
                         "element 0 is " + framework::jsonKind(status) + ", not an object");
  return status;
}

}  // namespace

py::object getStatus(Call& call) {
  auto [self, decodeArg] = call.args<2>();
  const bool decode = pyclass::truthy(decodeArg);
  py::object driver = ledsMaster(self);
  py::object status = statusRecord(call, driver.attr(PYC_NAME("_getJson"))(kStatusDocument));

  const long count = driver.attr(PYC_NAME("numPorts")).cast<long>();
  py::list cq;
  py::list dio;
  for (long port = 0; port < count; ++port) {
    cq.append(py::str(""));
    dio.append(py::str(""));
  }
  py::dict result;
  result["C/Q"] = cq;
  result["DIO"] = dio;

  const long ports = driver.attr(PYC_NAME("numPorts")).cast<long>();
  for (long port = 0; port < ports; ++port) {
    const long led = 2 * port;
    cq[py::int_(port)] = decodeLed(kPortKindCQ, ledName(py::object(status[portLedKey(led)])), decode);
    dio[py::int_(port)] = decodeLed(kPortKindDIO, ledName(py::object(status[portLedKey(led + 1)])), decode);
  }
  for (const auto& [documentKey, resultKey] : kModuleLeds)
    result[py::str(resultKey)] = decodeLed(resultKey, ledName(py::object(status[py::str(documentKey)])), decode);
  return result;
}

py::object getLog(Call& call) {
  auto [self] = call.args<1>();
  py::object log = ledsMaster(self).attr(PYC_NAME("_getJson"))(kLogDocument);
  if (!PyList_Check(log.ptr()))
    raiseInvalidDocument(call, py::str(kLogDocument), framework::jsonKind(log) + ", not a list");
  // An empty log is a message in place of the first entry.
  if (PyUnicode_Check(py::object(log[py::int_(0)]).ptr())) return py::list();
  // A snapshot of the entries: nothing here runs Python code that could
  // change the list, but the entries are checked before any is changed.
  py::list entries = snapshot(log);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
    py::handle entry = PyList_GET_ITEM(entries.ptr(), i);
    if (!PyList_Check(entry.ptr()))
      raiseInvalidDocument(call, py::str(kLogDocument),
                           "entry " + std::to_string(i) + " is " + framework::jsonKind(entry) + ", not a list");
    if (PyList_GET_SIZE(entry.ptr()) < 4)
      raiseInvalidDocument(call, py::str(kLogDocument),
                           "entry " + std::to_string(i) + " has " + std::to_string(PyList_GET_SIZE(entry.ptr())) +
                               " items, not 5");
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i));
    item[py::int_(1)] = logEntryName(call, kLogSeverities, py::object(item[py::int_(1)]), "severity");
    item[py::int_(3)] = logEntryName(call, kLogOrigins, py::object(item[py::int_(3)]), "origin");
  }
  return log;
}

}  // namespace zentrope::tmg::balluff
