#include "base/Kolbrand/statistics/support.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

namespace kolbrand::statistics {

py::handle statName(const char* text) {
  struct Entry {
    std::string_view text;
    PyObject* name = nullptr;
  };
  static std::array<Entry, 24> names{};  // trivially destructible: safe as a static
  for (Entry& entry : names) {
    if (!entry.name) {
      entry.name = pyclass::immortalName(text).ptr();  // held by the table for the process
      entry.text = text;
      return entry.name;
    }
    if (entry.text == text) return entry.name;
  }
  throw std::logic_error("more statistic names than the name table holds");
}

py::object lookup(py::handle table, py::handle key) {
  if (PyDict_Check(table.ptr())) {
    PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object found = table.attr("get")(key, py::none());
  if (found.is_none()) return py::object();
  return found;
}

namespace {

// One C-level copy of a dict view (keys, values or items): no interpreted
// code runs while it is taken, so it sees the table at one instant.
py::list snapshotView(py::handle table, PyObject* (*copy)(PyObject*), const char* method) {
  if (PyDict_Check(table.ptr())) return py::reinterpret_steal<py::list>(checked(copy(table.ptr())).release());
  return snapshot(table.attr(method)());
}

}  // namespace

std::vector<py::object> snapshotKeys(py::handle table) {
  std::vector<py::object> out;
  for (py::handle k : snapshotView(table, PyDict_Keys, "keys")) out.push_back(py::reinterpret_borrow<py::object>(k));
  return out;
}

std::vector<py::object> snapshotValues(py::handle table) {
  std::vector<py::object> out;
  for (py::handle v : snapshotView(table, PyDict_Values, "values"))
    out.push_back(py::reinterpret_borrow<py::object>(v));
  return out;
}

bool isNonEmptyText(py::handle obj) { return PyUnicode_Check(obj.ptr()) && PyUnicode_GET_LENGTH(obj.ptr()) > 0; }

void raiseKeyError(const char* format, py::handle value) {
  pyclass::raise(PyExc_KeyError, py::str(format).attr("__mod__")(py::make_tuple(value)));
}

std::vector<py::object> resolveStatistics(py::handle self, py::handle values) {
  py::object statNames = self.attr(PYC_NAME("_statNames"));
  py::object names;
  if (isNonEmptyText(values)) {
    names = py::make_tuple(values);
  } else if (values.is_none() || !truthy(values)) {
    names = snapshot(statNames);
  } else {
    names = snapshot(values);
  }
  // Check every name first: what is not one of the object's statistics
  // (a typo, `active`, `_cache`) is refused before anything is emptied.
  std::vector<py::object> known;
  // `names` is a tuple or a snapshot: a name's `__eq__` cannot change it.
  for (py::handle name : names) {
    if (!checked(PySequence_Contains(statNames.ptr(), name.ptr()))) raiseKeyError("Statistic not found: %s", name);
    known.push_back(py::reinterpret_borrow<py::object>(name));
  }
  std::vector<py::object> tables;
  py::object getStatistic = self.attr(PYC_NAME("getStatistic"));
  for (const py::object& name : known) tables.push_back(getStatistic(name));
  return tables;
}

py::object statOf(const Call& call, py::handle record) {
  return call.global("Statistics").attr(PYC_NAME("stat"))(record ? record : py::none());
}

py::object mergeOf(const Call& call, py::handle table) {
  return call.global("Statistics").attr(PYC_NAME("mergestat"))(table ? table : py::none());
}

}  // namespace kolbrand::statistics
