// Error mapping, traceback entries, interned names, the small conversions
// (checked, truthy, snapshot, ...) and the lock guard.
#include "pyclass/pyclass.hpp"
#include "pyclass/compat.hpp"

#include <frameobject.h>

#include <exception>

namespace pyclass {

// The result is interned, so equal texts give the same str object.
py::str name(const char* text) {
  PyObject* interned = PyUnicode_InternFromString(text);
  if (!interned) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(interned);
}

// release gives up ownership without a decrement, so the reference that name created stays with
// the returned handle.
py::handle immortalName(const char* text) {
  // Kept for the life of the process on purpose: the caller caches it in a
  // static (see the rules in pyclass.hpp).
  return name(text).release();
}

// The Python error is set first, then error_already_set carries it up to the caller.
void raiseBuiltin(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// This takes ownership of a new reference. A null result means the call set an error, which is
// thrown.
py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// A negative status means an error is set; zero and positive values are returned unchanged.
int checked(int status) {
  if (status < 0) throw py::error_already_set();
  return status;
}

// A failing __bool__ or __len__ raises instead of counting as false.
bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

py::object optionalAttr(py::handle obj, const char* text) { return optionalAttr(obj, name(text)); }

// Only AttributeError means absent and gives an empty object that tests false; any other error
// propagates.
py::object optionalAttr(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// This is the same as super(cls, obj).
py::object superOf(py::handle cls, py::handle obj) {
  return checked(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.ptr(), obj.ptr(), nullptr));
}

// The result is a list copy, so later changes to the source do not affect iteration over it.
py::list snapshot(py::handle iterable) {
  return py::reinterpret_steal<py::list>(checked(PySequence_List(iterable.ptr())).release());
}

// A dict gives its items directly. Any other mapping has items() called, and each item is turned
// into a tuple. Any length other than two raises ValueError, so a 3-tuple gives "got 3 values".
std::vector<std::pair<py::object, py::object>> snapshotItems(py::handle mapping) {
  const bool isDict = PyDict_Check(mapping.ptr());
  const py::list items = isDict ? py::reinterpret_steal<py::list>(checked(PyDict_Items(mapping.ptr())).release())
                                : snapshot(mapping.attr("items")());
  std::vector<std::pair<py::object, py::object>> out;
  out.reserve(items.size());
  for (py::handle item : items) {  // a snapshot
    // A dict's items are pairs; anything else's are unpacked as `k, v = item`.
    py::object pair = isDict ? py::reinterpret_borrow<py::object>(item) : checked(PySequence_Tuple(item.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
      PyErr_Format(PyExc_ValueError, "expected (key, value) pairs, got %zd values", PyTuple_GET_SIZE(pair.ptr()));
      throw py::error_already_set();
    }
    out.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                     py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1)));
  }
  return out;
}

// TooLong always becomes MemoryError. Malformed raises the given exception type with the codec's
// message.
void raiseCodecError(const codec::Error& error, py::handle malformed) {
  if (error.kind() == codec::Error::Kind::TooLong) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  raise(malformed, error.what());
}

// The traceback carried by the error is attached to the exception instance, so it stays with the
// value when that is stored or raised again.
py::object caughtException(const py::error_already_set& error) {
  py::object value = error.value();
  if (error.trace() && PyExceptionInstance_Check(value.ptr()))
    checked(PyException_SetTraceback(value.ptr(), error.trace().ptr()));
  return value;
}

// This must run inside a catch block, because the bare throw rethrows the current exception. The
// order matters: codec::Error and builtin_exception derive from std::exception, so they must be
// matched before it.
void setErrorFromCurrentException() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const codec::Error& e) {
    if (e.kind() == codec::Error::Kind::TooLong) PyErr_NoMemory();
    else PyErr_SetString(PyExc_ValueError, e.what());
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// An empty code object and frame are made for the given name, file and line and added to the
// pending error's traceback. While they are made, the pending error is set aside and their own
// errors are cleared. If any step fails, only the entry is skipped.
void addTracebackEntry(const char* funcname, const char* filename, int lineno) noexcept {
  PyFrameObject* frame = nullptr;
  PyObject* globals = nullptr;
  PyCodeObject* code = nullptr;
  {
    compat::PendingError pending;
    code = PyCode_NewEmpty(filename, funcname, lineno);
    globals = code ? PyDict_New() : nullptr;
    frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    PyErr_Clear();
  }
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(reinterpret_cast<PyObject*>(frame));
  Py_XDECREF(globals);
  Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

// PyType_Ready runs only while the ready flag is unset, and a failure raises.
PyTypeObject* readied(PyTypeObject& type) {
  if ((type.tp_flags & Py_TPFLAGS_READY) == 0 && PyType_Ready(&type) < 0) throw py::error_already_set();
  return &type;
}

LockGuard::LockGuard(py::handle lock) : LockGuard(lock, true) {}

// When take is false the guard holds nothing, so release and the destructor do nothing.
LockGuard::LockGuard(py::handle lock, bool take) {
  if (!take) return;
  lock_ = py::reinterpret_borrow<py::object>(lock);
  lock_.attr(PYC_NAME("acquire"))();
  held_ = true;
}

// The lock is tried once without blocking. held_ records whether acquire returned true, so only a
// lock actually taken is released.
LockGuard::LockGuard(py::handle lock, TryOnce) {
  lock_ = py::reinterpret_borrow<py::object>(lock);
  held_ = truthy(lock_.attr(PYC_NAME("acquire"))(false));
}

// held_ is cleared before calling release, so a release that raises is not tried again by the
// destructor.
void LockGuard::release() {
  if (!held_) return;
  held_ = false;
  lock_.attr(PYC_NAME("release"))();
}

LockGuard::~LockGuard() {
  if (!held_) return;
  held_ = false;
  // A destructor may run while an error is pending: keep that error and
  // report a failing release as unraisable rather than lose either.
  compat::PendingError pending;
  PyObject* result = PyObject_CallMethodObjArgs(lock_.ptr(), PYC_NAME("release").ptr(), nullptr);
  if (!result) PyErr_WriteUnraisable(lock_.ptr());
  Py_XDECREF(result);
}

}  // namespace pyclass
