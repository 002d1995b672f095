// Stat, one measured quantity, and StatMerge, several of them summed up for a
// report line. A record's fields live in its instance __dict__ as ordinary
// Python numbers, so an int stays an int and prints as one.
#include "base/Kolbrand/statistics/support.hpp"

#include "pyclass/compat.hpp"

#include <climits>

namespace kolbrand {
namespace {

using statistics::snapshotValues;

constexpr double kMinStart = 1000000.0;
constexpr double kMaxStart = -1000000.0;

// Field access straight on the instance dict: used for exact `Stat`
// instances, whose class defines none of the field names, so a dict lookup
// gives what attribute access would. Every value read is owned: a
// comparison or an addition may run Python code (`__eq__`, `__lt__`,
// `__iadd__`) that replaces the very field it was read from.
struct DictFields {
  PyObject* dict;  // held by the caller for the whole add
  py::object get(py::handle name) const {
    PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
    if (!value) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name.ptr());
      throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
  }
  void set(py::handle name, py::handle value) const { checked(PyDict_SetItem(dict, name.ptr(), value.ptr())); }
};

// Plain attribute access, for subclasses (properties, slots, overrides).
struct AttrFields {
  PyObject* self;
  py::object get(py::handle name) const { return checked(PyObject_GetAttr(self, name.ptr())); }
  void set(py::handle name, py::handle value) const { checked(PyObject_SetAttr(self, name.ptr(), value.ptr())); }
};

bool isZero(PyObject* count) {
  if (PyLong_CheckExact(count)) return checked(PyObject_IsTrue(count)) == 0;
  return checked(PyObject_RichCompareBool(count, py::int_(0).ptr(), Py_EQ)) != 0;
}

// --- the hot path of `add` -----------------------------------------------------

// `total + value` (`total += value`).
py::object sum(PyObject* total, PyObject* value) {
  if (PyFloat_CheckExact(total) && PyFloat_CheckExact(value)) {
    return checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(total) + PyFloat_AS_DOUBLE(value)));
  }
  return checked(PyNumber_InPlaceAdd(total, value));
}

// `count + 1`, without the generic number protocol while the count is a
// plain int of machine size.
py::object incremented(PyObject* count) {
  if (PyLong_CheckExact(count)) {
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(count, &overflow);
    if (!overflow && n < LONG_MAX) return checked(PyLong_FromLong(n + 1));
  }
  return checked(PyNumber_InPlaceAdd(count, py::int_(1).ptr()));
}

bool compare(PyObject* a, PyObject* b, int op) {
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return op == Py_LT ? x < y : x > y;
  }
  return checked(PyObject_RichCompareBool(a, b, op)) != 0;
}

// `hist.append(value)`. The built-in deque's append is called through its C
// function, found once (see compat::builtinMethodO); other queue types go
// through ordinary method lookup. Static types only: never released.
void append(PyObject* hist, PyObject* value) {
  static PyTypeObject* knownType = nullptr;
  static PyCFunction knownAppend = nullptr;
  PyTypeObject* type = Py_TYPE(hist);
  if (type != knownType) {
    if (PyCFunction found = pyclass::compat::builtinMethodO(type, PYC_NAME("append").ptr())) {
      knownType = type;
      knownAppend = found;
    }
  }
  if (type == knownType) {
    checked(knownAppend(hist, value));
    return;
  }
  PyObject* args[2] = {hist, value};
  checked(PyObject_VectorcallMethod(PYC_NAME("append").ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// One value into a record, in the order count, sum, minimum, maximum,
// history. The first value after construction or `clear` sets both minimum
// and maximum: the start values are placeholders, not measurements, so a
// record of values above 1000000.0 reports its real minimum.
template <typename Fields>
void addValue(const Fields& f, PyObject* value) {
  py::object count = f.get(PYC_NAME("count"));
  const bool first = isZero(count.ptr());
  f.set(PYC_NAME("count"), incremented(count.ptr()));
  py::object total = f.get(PYC_NAME("_sum"));
  f.set(PYC_NAME("_sum"), sum(total.ptr(), value));

  if (first || compare(value, f.get(PYC_NAME("min")).ptr(), Py_LT)) f.set(PYC_NAME("min"), value);
  if (first || compare(value, f.get(PYC_NAME("max")).ptr(), Py_GT)) f.set(PYC_NAME("max"), value);

  // A record built without history (histSize 0) simply keeps none.
  py::object hist = f.get(PYC_NAME("hist"));
  if (!hist.is_none()) append(hist.ptr(), value);
}

py::object statAdd(Call& call) {
  auto [self, value] = call.args<2>();
  if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == call.definingClass().ptr()) {
    py::object dict = checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (PyDict_CheckExact(dict.ptr())) {
      addValue(DictFields{dict.ptr()}, value.ptr());
      return py::none();
    }
  }
  addValue(AttrFields{self.ptr()}, value.ptr());
  return py::none();
}

py::object statInit(Call& call) {
  auto [self, scale, strformat, histSize] = call.args<4>();
  self.attr(PYC_NAME("count")) = py::int_(0);
  self.attr(PYC_NAME("min")) = py::float_(kMinStart);
  self.attr(PYC_NAME("max")) = py::float_(kMaxStart);
  self.attr(PYC_NAME("_sum")) = py::int_(0);
  self.attr(PYC_NAME("scale")) = scale;
  self.attr(PYC_NAME("format")) = strformat;
  if (truthy(histSize)) {
    self.attr(PYC_NAME("hist")) = call.global("deque")(py::arg("maxlen") = histSize);
  } else {
    self.attr(PYC_NAME("hist")) = py::none();
  }
  return py::none();
}

// format % (value * scale)
py::object printed(py::handle format, py::handle scale, py::handle value) {
  py::object scaled = checked(PyNumber_Multiply(value.ptr(), scale.ptr()));
  return checked(PyNumber_Remainder(format.ptr(), scaled.ptr()));
}

py::object statGetStat(Call& call) {
  auto [self] = call.args<1>();
  py::object count = self.attr(PYC_NAME("count"));
  if (isZero(count.ptr())) return py::none();
  py::object format = self.attr(PYC_NAME("format"));
  py::object scale = self.attr(PYC_NAME("scale"));
  py::object min = self.attr(PYC_NAME("min"));
  py::object max = self.attr(PYC_NAME("max"));
  py::dict result;
  result[PYC_NAME("count")] = count;
  result[PYC_NAME("min")] = printed(format, scale, min);
  result[PYC_NAME("max")] = printed(format, scale, max);
  if (min.not_equal(max)) {
    result[PYC_NAME("mean")] = printed(format, scale, self.attr(PYC_NAME("mean")));
    py::object hist = self.attr(PYC_NAME("hist"));
    if (!hist.is_none() && py::len(hist) > 0) {
      py::list texts;
      for (py::handle v : py::list(hist)) texts.append(printed(format, scale, v));
      result[PYC_NAME("hist")] = texts;
    }
  }
  return result;
}

py::object statClear(Call& call) {
  auto [self] = call.args<1>();
  self.attr(PYC_NAME("count")) = py::int_(0);
  self.attr(PYC_NAME("min")) = py::float_(kMinStart);
  self.attr(PYC_NAME("max")) = py::float_(kMaxStart);
  self.attr(PYC_NAME("_sum")) = py::float_(0.0);
  py::object hist = self.attr(PYC_NAME("hist"));
  if (!hist.is_none()) hist.attr("clear")();
  return py::none();
}

py::object statMean(Call& call) {
  auto [self] = call.args<1>();
  py::object total = self.attr(PYC_NAME("_sum"));
  py::object count = self.attr(PYC_NAME("count"));
  return checked(PyNumber_TrueDivide(total.ptr(), count.ptr()));
}

py::object statRepr(Call& call) {
  auto [self] = call.args<1>();
  return jsonText(call, self.attr(PYC_NAME("getStat"))());
}

py::object mergeInit(Call& call) {
  auto [self, stats] = call.args<2>();
  call.super().attr("__init__")(1, "", 0);
  self.attr(PYC_NAME("_inited")) = py::bool_(false);
  py::object addStat = self.attr(PYC_NAME("_addStat"));
  for (py::handle item : stats) {
    if (PyDict_Check(item.ptr())) {
      for (const py::object& record : snapshotValues(item)) addStat(record);
    } else {
      addStat(item);
    }
  }
  return py::none();
}

py::object mergeAddStat(Call& call) {
  auto [self, stat] = call.args<2>();
  if (!truthy(self.attr(PYC_NAME("_inited")))) {
    self.attr(PYC_NAME("scale")) = stat.attr(PYC_NAME("scale"));
    self.attr(PYC_NAME("format")) = stat.attr(PYC_NAME("format"));
    self.attr(PYC_NAME("_inited")) = py::bool_(true);
  }
  py::object count = self.attr(PYC_NAME("count"));
  py::object statCount = stat.attr(PYC_NAME("count"));
  const bool first = isZero(count.ptr());
  self.attr(PYC_NAME("count")) = checked(PyNumber_InPlaceAdd(count.ptr(), statCount.ptr()));
  self.attr(PYC_NAME("_sum")) =
      checked(PyNumber_InPlaceAdd(self.attr(PYC_NAME("_sum")).ptr(), stat.attr(PYC_NAME("_sum")).ptr()));
  // An empty record holds only the start placeholders: it takes no part in
  // the extremes. The first record with values sets them.
  if (isZero(statCount.ptr())) return py::none();
  py::object min = stat.attr(PYC_NAME("min"));
  py::object max = stat.attr(PYC_NAME("max"));
  if (first || compare(min.ptr(), self.attr(PYC_NAME("min")).ptr(), Py_LT)) self.attr(PYC_NAME("min")) = min;
  if (first || compare(max.ptr(), self.attr(PYC_NAME("max")).ptr(), Py_GT)) self.attr(PYC_NAME("max")) = max;
  return py::none();
}

}  // namespace

ClassSpec statClass() {
  return ClassSpec("Stat", {}, "Moving statistics")
      .method("__init__", "self, scale=1, strformat='%s', histSize=10", statInit)
      .method("add", "self, value", statAdd, "Add new value for statistics")
      .method("getStat", "self", statGetStat, "Get statistics (dict)")
      .method("clear", "self", statClear, "Clear")
      .property("mean", statMean, {}, "Get mean value")
      .method("__repr__", "self", statRepr, "Returns the object data in JSON format");
}

ClassSpec statMergeClass() {
  return ClassSpec("StatMerge", {"Stat"}, "Merged statistics")
      .method("__init__", "self, stats", mergeInit)
      .method("_addStat", "self, stat", mergeAddStat, "Add statistics to merge");
}

}  // namespace kolbrand
