// Small helpers shared by the statistics classes: atomic creation of table
// entries, snapshots of live tables, name-list normalisation and JSON text.
#pragma once

#include "base/Kolbrand/statistics/statistics.hpp"
#include "base/Kolbrand/util/json_text.hpp"

#include <array>
#include <vector>

namespace kolbrand::statistics {

// `table.setdefault(key, make())` with `make` run only when the key is
// missing. The insert itself is one dictionary operation under the GIL, so
// two threads that both saw the key missing end up with the one object that
// was stored first; the loser's candidate is dropped. Always use the result.
template <typename Make>
py::object insertIfAbsent(py::handle table, py::handle key, Make&& make) {
  if (PyDict_Check(table.ptr())) {
    PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object candidate = make();
    PyObject* stored = PyDict_SetDefault(table.ptr(), key.ptr(), candidate.ptr());
    if (!stored) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(stored);
  }
  py::object candidate = make();
  return table.attr("setdefault")(key, candidate);
}

// The interned name of a statistic or setting. The names are a small fixed
// set of texts; each is interned once and kept for the life of the process,
// as PYC_NAME does for a single literal.
py::handle statName(const char* text);

// `table.get(key)`; a null object when the key is missing.
py::object lookup(py::handle table, py::handle key);

// Copies of a table's keys, values or (key, value) pairs taken in one step,
// so a walk is not disturbed by a thread that adds entries meanwhile.
std::vector<py::object> snapshotKeys(py::handle table);
std::vector<py::object> snapshotValues(py::handle table);
using pyclass::snapshotItems;

// The five tables keyed by master selector whose values are records.
inline constexpr std::array<const char*, 5> kMasterTables = {"discoveryAllDuration", "discoveryAddrDuration",
                                                             "discoveryAllRepeats", "discoveryAddrRepeats",
                                                             "masterConnectDuration"};
// The five tables keyed by master selector whose values are port dicts, in
// the order a port entry of the report lists them (and a view binds them).
inline constexpr std::array<const char*, 5> kPortEntry = {"drvConnectDuration", "receiveRepeats", "sendRepeats",
                                                          "receiveDuration", "sendReceiveDuration"};

// True when `obj` is a non-empty text.
bool isNonEmptyText(py::handle obj);

// The statistic names a `clear` works on: a non-empty text is one name, None
// or an empty value means every name in `_statNames`, anything else is a
// sequence of names. Every name is checked (it must be one of the object's
// statistics) and resolved before the caller clears anything, so a bad name
// part-way through a list refuses the whole request.
std::vector<py::object> resolveStatistics(py::handle self, py::handle values);

// KeyError("<prefix>%s" % (value,)).
[[noreturn]] void raiseKeyError(const char* format, py::handle value);

// `Statistics.stat(x)` and `Statistics.mergestat(x)` looked up through the
// module-level class, as the views call them.
py::object statOf(const Call& call, py::handle record);
py::object mergeOf(const Call& call, py::handle table);

}  // namespace kolbrand::statistics
