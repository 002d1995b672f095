// Interpreter version checks and the few fast paths that read interpreter
// internals, kept in one place so a new CPython release is checked here and
// nowhere else. Each entry names the versions it was checked on (read
// against the headers and run where marked "run").
#pragma once

#include <Python.h>
#include <structmember.h>
// The int layout: its own header up to 3.10, part of Python.h from 3.11.
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

#include <cstdint>

namespace pyclass::compat {

// Argument errors of a function name its `__name__` up to 3.9 and its
// `__qualname__` from 3.10 on. Checked on 3.9 (run), 3.10, 3.11 (run), 3.12,
// 3.13.
inline PyObject* argumentErrorName(PyObject* name, PyObject* qualname) {
#if PY_VERSION_HEX >= 0x030A0000
  (void)name;
  return qualname;
#else
  (void)qualname;
  return name;
#endif
}

// The error in flight, taken out for a scope and put back on every way out
// (a destructor or a cleanup that must not lose it). From 3.12 an error is
// one object; before, a (type, value, traceback) triple. Checked on 3.9 (run),
// 3.10, 3.11 (run), 3.12, 3.13.
class PendingError {
 public:
  PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
  }
  ~PendingError() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyErr_Restore(type_, value_, traceback_);
#endif
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_;
#else
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
#endif
};

// How `threading.Lock.acquire` reads its `blocking` argument: as an int
// ("i": an int's value, or `__index__`; a float refused) up to 3.11, by its
// truth (`__bool__`) from 3.12. Checked on 3.9 (run), 3.10, 3.11 (run),
// 3.12 (run), 3.13 (run).
constexpr bool kLockReadsBlockingByTruth = PY_VERSION_HEX >= 0x030C0000;

// Whether the interpreter has begun to finalise: from then on it ends every
// other thread that asks for the GIL. The runtime's own flag, read without
// the GIL. Public as `Py_IsFinalizing` from 3.13, before as
// `_Py_IsFinalizing`. Checked on 3.9 (run), 3.10, 3.11 (run), 3.12 (run),
// 3.13 (run).
inline bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the calling thread holds the GIL, read without a check that could
// end the thread or fail. Up to 3.11 the interpreter keeps the holder's
// thread state in one place for all threads, compared here with the calling
// thread's own; from 3.12 each thread keeps the state it has attached, which
// it has only while it holds the GIL. Checked on 3.9 (run), 3.10, 3.11 (run),
// 3.12 (run), 3.13 (run).
inline bool holdsGil() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

// Where a thread is in its Python code: its innermost Python frame, as an
// address to compare, never to follow. It stays the same while the thread
// runs native code called from that frame, and differs while any Python
// code runs above it (a signal handler the interpreter runs inside a wait,
// a finaliser); a frame's address is not reused while it runs. Read under
// the GIL, of this thread or of another one (which changes its frames only
// while it holds the GIL). Up to 3.10 the frame object, 3.11 and 3.12 the
// interpreter frame of the innermost C frame record, from 3.13 the thread's
// own. Checked on 3.9 (run), 3.10, 3.11 (run), 3.12 (run), 3.13 (run).
inline const void* frameMark(PyThreadState* tstate) {
  if (tstate == nullptr) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  return tstate->current_frame;
#elif PY_VERSION_HEX >= 0x030B0000
  return tstate->cframe != nullptr ? tstate->cframe->current_frame : nullptr;
#else
  return tstate->frame;
#endif
}

// The calling thread's state, without the checks of PyThreadState_Get:
// null when it has none. Checked on 3.9 (run), 3.10, 3.11 (run), 3.12 (run),
// 3.13 (run).
inline PyThreadState* threadState() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// The id of the interpreter running the current thread. Checked on 3.9 (run)
// to 3.13.
inline std::int64_t interpreterId() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// --- fast paths ---------------------------------------------------------------

// `name` as found on the type and its bases without running descriptors
// (borrowed, or null). `_PyType_Lookup` is private but exported and stable:
// checked on 3.9 (run), 3.10, 3.11 (run), 3.12, 3.13.
inline PyObject* lookupOnType(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// A remembered class whose layout a fast path has checked once: it matches a
// later type while that is the same class and the interpreter has not
// renewed its version tag (which happens whenever the class or a base
// changes). The class is held by a strong reference that is never released:
// a pointer alone could be matched by a new class allocated at the same
// address after the old one died, and 3.9/3.10 hand out version tags again
// after `sys._clear_type_cache()`. Trivially destructible, so it may be a
// static. Version tags: checked on 3.9 (run), 3.10, 3.11 (run), 3.12, 3.13.
class TypeMemo {
 public:
  bool matches(PyTypeObject* type) const {
    return type == type_ && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 && type->tp_version_tag == version_;
  }
  // Remember `type` when it has a valid tag (false when not: nothing
  // changes then); the previous class is released.
  bool remember(PyTypeObject* type) {
    if ((type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0) return false;
    Py_INCREF(type);
    PyTypeObject* previous = type_;
    type_ = type;
    version_ = type->tp_version_tag;
    Py_XDECREF(previous);
    return true;
  }

 private:
  PyTypeObject* type_ = nullptr;
  unsigned int version_ = 0;
};

// The instance dict of `obj` as a new reference, or null (no error set)
// when the object has none yet. Runs no descriptor. On 3.11+ it turns inline
// attribute values into a real dict, once per object. Checked on 3.9 (run),
// 3.10, 3.11 (run), 3.12, 3.13.
inline PyObject* existingInstanceDict(PyObject* obj) {
  PyObject** slot = _PyObject_GetDictPtr(obj);
  if (slot == nullptr || *slot == nullptr) return nullptr;
  Py_INCREF(*slot);
  return *slot;
}

// The C function behind a built-in type's one-argument method (`deque.append`),
// or null when `type` is a heap type or the method is not a plain METH_O
// method. Built-in types cannot change, so the pointer stays right for the
// process. Method descriptors: checked on 3.9 (run), 3.10, 3.11 (run), 3.12,
// 3.13.
inline PyCFunction builtinMethodO(PyTypeObject* type, PyObject* name) {
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return nullptr;
  PyObject* descr = _PyType_Lookup(type, name);
  if (descr == nullptr || Py_TYPE(descr) != &PyMethodDescr_Type) return nullptr;
  PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
  return def->ml_flags == METH_O ? def->ml_meth : nullptr;
}

// The value of an exact int of at most one digit (|value| < 2**30), read in
// place; false for any other int. From 3.12 through the interpreter's own
// compact-int accessors, before from the digit array. Checked on 3.9 (run),
// 3.10, 3.11 (run), 3.12, 3.13.
inline bool compactInt(PyObject* obj, long& out) {
#if PY_VERSION_HEX >= 0x030C0000
  PyLongObject* number = reinterpret_cast<PyLongObject*>(obj);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  out = static_cast<long>(PyUnstable_Long_CompactValue(number));
  return true;
#else
  const Py_ssize_t size = Py_SIZE(obj);
  if (size < -1 || size > 1) return false;
  out = static_cast<long>(size) * static_cast<long>(reinterpret_cast<PyLongObject*>(obj)->ob_digit[0]);
  return true;
#endif
}

// The byte offset of the object slot behind a `__slots__` member descriptor
// (a writable object member, as `type()` makes for each name in
// `__slots__`), or -1 for anything else. The slot holds a strong reference or
// NULL while unset. PyMemberDescrObject and T_OBJECT_EX: checked on 3.9 (run),
// 3.10, 3.11 (run), 3.12, 3.13.
inline Py_ssize_t slotOffset(PyObject* descr) {
  if (descr == nullptr || Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
  PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
  if (member->type != T_OBJECT_EX || (member->flags & READONLY)) return -1;
  return member->offset;
}

// The object slot at `offset` in `obj` (see slotOffset).
inline PyObject** slotAt(PyObject* obj, Py_ssize_t offset) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

}  // namespace pyclass::compat
