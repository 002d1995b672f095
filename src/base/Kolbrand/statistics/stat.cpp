// Stat, one measured quantity, and StatMerge, several of them summed up for a
// report line. A record's fields live in its instance __dict__ as ordinary
// Python numbers, so an int stays an int and prints as one.
#include "base/Kolbrand/statistics/support.hpp"

#include <vector>

namespace kolbrand {
namespace {

using statistics::snapshotValues;

constexpr double kMinStart = 1000000.0;
constexpr double kMaxStart = -1000000.0;

// Field access straight on the instance dict: used for exact `Stat`
// instances, whose class defines none of the field names, so a dict lookup
// gives what attribute access would. Lookups return borrowed references.
struct DictFields {
  PyObject* dict;
  PyObject* get(py::handle name) const {
    PyObject* value = PyDict_GetItemWithError(dict, name.ptr());
    if (!value) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name.ptr());
      throw py::error_already_set();
    }
    return value;
  }
  void set(py::handle name, PyObject* value) const {
    if (PyDict_SetItem(dict, name.ptr(), value) < 0) throw py::error_already_set();
  }
};

// Plain attribute access, for subclasses (properties, slots, overrides).
// The values read are kept alive until the add is over.
struct AttrFields {
  PyObject* self;
  mutable std::vector<py::object> held;
  PyObject* get(py::handle name) const {
    held.push_back(checked(PyObject_GetAttr(self, name.ptr())));
    return held.back().ptr();
  }
  void set(py::handle name, PyObject* value) const {
    if (PyObject_SetAttr(self, name.ptr(), value) < 0) throw py::error_already_set();
  }
};

bool isZero(PyObject* count) {
  if (PyLong_CheckExact(count)) return PyObject_IsTrue(count) == 0;
  py::object zero = py::int_(0);
  const int eq = PyObject_RichCompareBool(count, zero.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

// --- the hot path of `add` -----------------------------------------------------

// `total + value` as a new number, or null with the error set.
PyObject* sum(PyObject* total, PyObject* value) {
  if (PyFloat_CheckExact(total) && PyFloat_CheckExact(value)) {
    return PyFloat_FromDouble(PyFloat_AS_DOUBLE(total) + PyFloat_AS_DOUBLE(value));
  }
  return PyNumber_InPlaceAdd(total, value);
}

template <typename Fields>
void accumulate(const Fields& f, py::handle name, PyObject* total, PyObject* value) {
  f.set(name, checked(sum(total, value)).ptr());
}

bool compare(PyObject* a, PyObject* b, int op) {
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return op == Py_LT ? x < y : x > y;
  }
  const int result = PyObject_RichCompareBool(a, b, op);
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// `hist.append(value)`. The built-in deque's append is called through its C
// function, found once: built-in types cannot be changed, so the pointer
// stays right for the life of the process. Other queue types go through
// ordinary method lookup.
void append(PyObject* hist, PyObject* value) {
  static PyTypeObject* knownType = nullptr;
  static PyCFunction knownAppend = nullptr;
  PyTypeObject* type = Py_TYPE(hist);
  if (type != knownType && !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
    py::object descr = checked(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), PYC_NAME("append").ptr()));
    if (Py_TYPE(descr.ptr()) == &PyMethodDescr_Type) {
      PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr.ptr())->d_method;
      if (def->ml_flags == METH_O) {
        knownType = type;
        knownAppend = def->ml_meth;
      }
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
  PyObject* count = f.get(PYC_NAME("count"));
  const bool first = isZero(count);
  py::object one = py::int_(1);
  accumulate(f, PYC_NAME("count"), count, one.ptr());
  accumulate(f, PYC_NAME("_sum"), f.get(PYC_NAME("_sum")), value);

  if (first || compare(value, f.get(PYC_NAME("min")), Py_LT)) f.set(PYC_NAME("min"), value);
  if (first || compare(value, f.get(PYC_NAME("max")), Py_GT)) f.set(PYC_NAME("max"), value);

  // A record built without history (histSize 0) simply keeps none.
  PyObject* hist = f.get(PYC_NAME("hist"));
  if (hist != Py_None) append(hist, value);
}

py::object statAdd(Call& call) {
  PyObject* self = call.arg(0).ptr();
  PyObject* value = call.arg(1).ptr();
  if (reinterpret_cast<PyObject*>(Py_TYPE(self)) == call.definingClass().ptr()) {
    py::object dict = checked(PyObject_GenericGetDict(self, nullptr));
    if (PyDict_CheckExact(dict.ptr())) {
      addValue(DictFields{dict.ptr()}, value);
      return py::none();
    }
  }
  AttrFields fields{self, {}};
  addValue(fields, value);
  return py::none();
}

py::object statInit(Call& call) {
  py::object self = call.self();
  self.attr(PYC_NAME("count")) = py::int_(0);
  self.attr(PYC_NAME("min")) = py::float_(kMinStart);
  self.attr(PYC_NAME("max")) = py::float_(kMaxStart);
  self.attr(PYC_NAME("_sum")) = py::int_(0);
  self.attr(PYC_NAME("scale")) = call[1];
  self.attr(PYC_NAME("format")) = call[2];
  py::object histSize = call[3];
  if (PyObject_IsTrue(histSize.ptr())) {
    self.attr(PYC_NAME("hist")) = call.global("deque")(py::arg("maxlen") = histSize);
  } else {
    if (PyErr_Occurred()) throw py::error_already_set();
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
  py::object self = call.self();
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
  py::object self = call.self();
  self.attr(PYC_NAME("count")) = py::int_(0);
  self.attr(PYC_NAME("min")) = py::float_(kMinStart);
  self.attr(PYC_NAME("max")) = py::float_(kMaxStart);
  self.attr(PYC_NAME("_sum")) = py::float_(0.0);
  py::object hist = self.attr(PYC_NAME("hist"));
  if (!hist.is_none()) hist.attr("clear")();
  return py::none();
}

py::object statMean(Call& call) {
  py::object self = call.self();
  py::object total = self.attr(PYC_NAME("_sum"));
  py::object count = self.attr(PYC_NAME("count"));
  return checked(PyNumber_TrueDivide(total.ptr(), count.ptr()));
}

py::object statRepr(Call& call) {
  return jsonText(call, call.self().attr(PYC_NAME("getStat"))());
}

py::object mergeInit(Call& call) {
  py::object self = call.self();
  call.super().attr("__init__")(1, "", 0);
  self.attr(PYC_NAME("_inited")) = py::bool_(false);
  py::object addStat = self.attr(PYC_NAME("_addStat"));
  for (py::handle item : call[1]) {
    if (PyDict_Check(item.ptr())) {
      for (const py::object& record : snapshotValues(item)) addStat(record);
    } else {
      addStat(item);
    }
  }
  return py::none();
}

py::object mergeAddStat(Call& call) {
  py::object self = call.self();
  py::object stat = call[1];
  if (!PyObject_IsTrue(self.attr(PYC_NAME("_inited")).ptr())) {
    if (PyErr_Occurred()) throw py::error_already_set();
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
