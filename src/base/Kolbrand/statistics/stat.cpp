// Stat, one measured quantity, and StatMerge, several of them summed up for a
// report line. A record's fields are ordinary Python numbers, so an int stays
// an int and prints as one. They are `__slots__` of the class rather than
// entries of the instance dict: drivers add two to four values per
// telegram, and a slot is read and written in place where a dict entry costs
// a hash lookup each time. They stay plain attributes to every reader and
// writer; anything else set on a record goes to its `__dict__` as usual.
#include "base/Kolbrand/statistics/support.hpp"

#include "pyclass/compat.hpp"

#include <algorithm>
#include <climits>
#include <iterator>

namespace kolbrand {
namespace {

using statistics::snapshotValues;

constexpr double kMinStart = 1000000.0;
constexpr double kMaxStart = -1000000.0;

// The fields `add` works on.
enum Field { kCount, kMin, kMax, kSum, kHist, kFieldCount };

py::handle fieldName(Field field) {
  switch (field) {
    case kCount: return PYC_NAME("count");
    case kMin: return PYC_NAME("min");
    case kMax: return PYC_NAME("max");
    case kSum: return PYC_NAME("_sum");
    default: return PYC_NAME("hist");
  }
}

// The record's fields are `__slots__` of the class (see statClass), so an
// add reads and writes them in place. Every value read is owned: a
// comparison or an addition may run Python code (`__eq__`, `__lt__`,
// `__iadd__`) that replaces the very field it was read from.
struct SlotFields {
  PyObject* self;
  const Py_ssize_t* offsets;
  py::object get(Field field) const {
    PyObject* value = *pyclass::compat::slotAt(self, offsets[field]);
    // Unset (never assigned, or deleted): the interpreter's own error.
    if (!value) return checked(PyObject_GetAttr(self, fieldName(field).ptr()));
    return py::reinterpret_borrow<py::object>(value);
  }
  void set(Field field, py::handle value) const {
    PyObject** slot = pyclass::compat::slotAt(self, offsets[field]);
    // The old value goes after the store: its release may run Python code.
    py::object old = py::reinterpret_steal<py::object>(*slot);
    *slot = value.inc_ref().ptr();
  }
};

// Plain attribute access, for classes that give any field another meaning
// (a property, an override of __getattribute__ or __setattr__).
struct AttrFields {
  PyObject* self;
  py::object get(Field field) const { return checked(PyObject_GetAttr(self, fieldName(field).ptr())); }
  void set(Field field, py::handle value) const {
    checked(PyObject_SetAttr(self, fieldName(field).ptr(), value.ptr()));
  }
};

// Where the fields sit in instances of the class last seen, found once from
// its member descriptors: valid while attribute access on the class means
// plain slot access for every field. Plain data (the memo holds the class).
struct SlotLayout {
  pyclass::compat::TypeMemo type;
  Py_ssize_t offsets[kFieldCount];
};
SlotLayout lastLayout;

// Copy the slot offsets for instances of `type` into `offsets`; false when
// some field is not a plain slot there.
bool slotLayout(PyTypeObject* type, Py_ssize_t (&offsets)[kFieldCount]) {
  if (!lastLayout.type.matches(type)) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return false;
    Py_ssize_t found[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
      found[i] = pyclass::compat::slotOffset(
          pyclass::compat::lookupOnType(type, fieldName(static_cast<Field>(i)).ptr()));
      if (found[i] < 0) return false;
    }
    if (!lastLayout.type.remember(type)) {
      std::copy(std::begin(found), std::end(found), std::begin(offsets));
      return true;
    }
    std::copy(std::begin(found), std::end(found), std::begin(lastLayout.offsets));
  }
  std::copy(std::begin(lastLayout.offsets), std::end(lastLayout.offsets), std::begin(offsets));
  return true;
}

bool isZero(PyObject* count) {
  if (PyLong_CheckExact(count)) return checked(PyObject_IsTrue(count)) == 0;
  return checked(PyObject_RichCompareBool(count, py::int_(0).ptr(), Py_EQ)) != 0;
}

// --- the hot path of `add` -----------------------------------------------------

// The value of an exact int that fits a C long.
bool smallInt(PyObject* obj, long& out) {
  if (!PyLong_CheckExact(obj)) return false;
  if (pyclass::compat::compactInt(obj, out)) return true;
  int overflow = 0;
  out = PyLong_AsLongAndOverflow(obj, &overflow);
  return overflow == 0;  // an exact int cannot fail otherwise
}

// `total + value` (`total += value`); plain floats and machine-size ints
// without the generic number protocol.
py::object sum(PyObject* total, PyObject* value) {
  if (PyFloat_CheckExact(total) && PyFloat_CheckExact(value)) {
    return checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(total) + PyFloat_AS_DOUBLE(value)));
  }
  long a, b, r;
  if (smallInt(total, a) && smallInt(value, b) && !__builtin_add_overflow(a, b, &r)) return checked(PyLong_FromLong(r));
  return checked(PyNumber_InPlaceAdd(total, value));
}

// `count + 1`, without the generic number protocol while the count is a
// plain int of machine size.
py::object incremented(PyObject* count) {
  long n;
  if (smallInt(count, n) && n < LONG_MAX) return checked(PyLong_FromLong(n + 1));
  return checked(PyNumber_InPlaceAdd(count, py::int_(1).ptr()));
}

bool compare(PyObject* a, PyObject* b, int op) {
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return op == Py_LT ? x < y : x > y;
  }
  long x, y;
  if (smallInt(a, x) && smallInt(b, y)) return op == Py_LT ? x < y : x > y;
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
  py::object count = f.get(kCount);
  const bool first = isZero(count.ptr());
  f.set(kCount, incremented(count.ptr()));
  py::object total = f.get(kSum);
  f.set(kSum, sum(total.ptr(), value));

  if (first || compare(value, f.get(kMin).ptr(), Py_LT)) f.set(kMin, value);
  if (first || compare(value, f.get(kMax).ptr(), Py_GT)) f.set(kMax, value);

  // A record built without history (histSize 0) simply keeps none.
  py::object hist = f.get(kHist);
  if (!hist.is_none()) append(hist.ptr(), value);
}

py::object statAdd(Call& call) {
  // Borrowed: the caller's arguments outlive the add.
  auto [self, value] = call.handles<2>();
  Py_ssize_t offsets[kFieldCount];
  if (slotLayout(Py_TYPE(self.ptr()), offsets)) addValue(SlotFields{self.ptr(), offsets}, value.ptr());
  else addValue(AttrFields{self.ptr()}, value.ptr());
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
      for (py::handle v : snapshot(hist)) texts.append(printed(format, scale, v));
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
  for (py::handle item : snapshot(stats)) {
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
      .attr("__slots__", py::make_tuple("count", "min", "max", "_sum", "scale", "format", "hist", "__dict__",
                                        "__weakref__"))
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
