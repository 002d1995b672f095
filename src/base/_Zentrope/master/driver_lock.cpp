// DriverLock: the lock of every master and base driver (`_threadLock`, and
// `_commThreadLock` where it is the same). To the application it is a
// `threading.Lock`: `acquire(blocking=True, timeout=-1)`, `release` (from any
// thread), `locked`, the `with` form, the same errors; a forked child finds
// it as the forking thread left it. Beneath it stands a plain lock made by
// the module's `threading.Lock()`; every take and release of the
// application's goes through the bookkeeping of master_lock.cpp, as the
// driver's own takes do. So the driver knows the lock's holder however it
// was taken, a take of the application's waits its turn behind the event
// tick and a thread that has waited long instead of barging past them, a
// thread that lets it go while others ask for it takes it again only after
// them, and a call that would wait for the lock its own thread holds is
// refused.
//
// A native type, as `threading.Lock` is one: its state lives and dies with
// the object and is read and changed under the GIL at every take.
#include "base/_Zentrope/master/master.hpp"

#include <optional>

namespace zentrope::master {
namespace {

struct DriverLockParts {
  py::object raw;      // the plain lock
  py::object globals;  // the driver module's namespace: `threading` and `Kolbrand` for the waits and refusals
  locks::LockState* state;
  py::object probe;  // the interpreter's own lock, never held: it checks the arguments of `acquire`
};

struct DriverLockObject {
  PyObject_HEAD
  DriverLockParts* parts;
  PyObject* weaklist;
};

DriverLockObject* asDriverLock(PyObject* self) { return reinterpret_cast<DriverLockObject*>(self); }

PyTypeObject* driverLockType();

std::optional<locks::OwnLock> partsOf(PyObject* self) {
  const DriverLockParts* parts = asDriverLock(self)->parts;
  if (parts == nullptr) return std::nullopt;
  return locks::OwnLock{parts->raw, parts->globals, parts->state};
}

// A lock without its parts (only while it is made, or once the collector
// has cleared it) refuses every use.
locks::OwnLock requireParts(PyObject* self) {
  if (auto parts = partsOf(self)) return *parts;
  pyclass::raiseBuiltin(PyExc_RuntimeError, "the lock is not usable");
}

// Take the parts out first, then let them go: letting the plain lock go may
// run a finaliser, which then finds a lock without its parts.
void dropParts(PyObject* self) noexcept {
  DriverLockParts* parts = asDriverLock(self)->parts;
  if (parts == nullptr) return;
  asDriverLock(self)->parts = nullptr;
  locks::deleteLockState(parts->state);
  delete parts;
}

void driverLockDealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  if (asDriverLock(self)->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  dropParts(self);
  Py_TYPE(self)->tp_free(self);
}

int driverLockTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
  if (const DriverLockParts* parts = asDriverLock(self)->parts) {
    Py_VISIT(parts->raw.ptr());
    Py_VISIT(parts->globals.ptr());
    Py_VISIT(parts->probe.ptr());
  }
  return 0;
}

int driverLockClear(PyObject* self) noexcept {
  dropParts(self);
  return 0;
}

// The arguments of `acquire(blocking=True, timeout=-1)`, checked by the
// running interpreter's own lock, so that every refusal (its type and text)
// is the one `threading.Lock.acquire` gives there: the probe is free, so its
// acquire answers at once. -> whether to wait, and the timeout in seconds, or
// nothing for a wait without one.
struct AcquireArguments {
  bool blocking = true;
  std::optional<double> timeout;
};

// An argument read as the interpreter's lock reads it, where that reading
// runs the caller's code (`__bool__`, `__index__`): read here, once, and
// replaced by what it gave; an argument whose reading runs no such code, or
// that the lock refuses without running any, is left to the probe as it
// came. The reading's own error is the lock's.
//
// A number: an int or a float as it is (where the lock wants an int, it
// refuses a float itself), anything else through `__index__`.
py::object readNumber(PyObject* number) {
  if (PyLong_Check(number) || PyFloat_Check(number) || !PyIndex_Check(number))
    return py::reinterpret_borrow<py::object>(number);
  return checked(PyNumber_Index(number));
}

// `blocking`: by its truth from 3.12, as a number before.
py::object readBlocking(PyObject* blocking) {
  if constexpr (pyclass::compat::kLockReadsBlockingByTruth) {
    const int truth = PyObject_IsTrue(blocking);
    if (truth < 0) throw py::error_already_set();
    return py::bool_(truth != 0);
  }
  return readNumber(blocking);
}

AcquireArguments checkedArguments(PyObject* self, PyObject* args, PyObject* kwargs) {
  AcquireArguments out;
  const bool given = PyTuple_GET_SIZE(args) > 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0);
  if (!given) return out;
  // A try, or a take said so: a bool alone, which every lock takes as it is.
  if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && PyTuple_GET_SIZE(args) == 1 &&
      PyBool_Check(PyTuple_GET_ITEM(args, 0))) {
    out.blocking = PyTuple_GET_ITEM(args, 0) == Py_True;
    return out;
  }
  const DriverLockParts* parts = asDriverLock(self)->parts;
  if (parts == nullptr) pyclass::raiseBuiltin(PyExc_RuntimeError, "the lock is not usable");
  // Held by the parts for the call: the arguments' own conversions may run
  // code that clears the lock.
  py::object probe = parts->probe;
  py::object acquire = probe.attr(PYC_NAME("acquire"));
  PyObject* blocking = nullptr;
  PyObject* timeout = nullptr;
  static const char* keywords[] = {"blocking", "timeout", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:acquire", const_cast<char**>(keywords), &blocking, &timeout)) {
    // Too many, unknown or repeated: the lock reads the arguments it was
    // given before it says so, and says it in its own words.
    PyErr_Clear();
    if (truthy(checked(PyObject_Call(acquire.ptr(), args, kwargs)))) probe.attr(PYC_NAME("release"))();
    pyclass::raiseBuiltin(PyExc_TypeError, "acquire() refused its arguments");
  }
  // Read in the lock's order: a `blocking` that fails leaves `timeout` unread.
  py::object blockingRead = blocking != nullptr ? readBlocking(blocking) : py::object();
  py::object timeoutRead = timeout != nullptr ? readNumber(timeout) : py::object();
  py::object probed;
  if ((blocking == nullptr || blockingRead.ptr() == blocking) && (timeout == nullptr || timeoutRead.ptr() == timeout)) {
    // Nothing was read here (a bool, an int or a float as they came).
    probed = checked(PyObject_Call(acquire.ptr(), args, kwargs));
  } else {
    py::tuple readArgs(blocking != nullptr ? 1 : 0);
    if (blocking != nullptr) readArgs[0] = blockingRead;
    py::dict readKwargs;
    if (timeout != nullptr) readKwargs["timeout"] = timeoutRead;
    probed = checked(PyObject_Call(acquire.ptr(), readArgs.ptr(), readKwargs.ptr()));
  }
  if (truthy(probed)) probe.attr(PYC_NAME("release"))();
  // Accepted there: each is a bool, an int or a float now, read without
  // running anything of the caller's; but for 3.9, whose lock also takes an
  // int through `__int__`, read here so a second time.
  if (blocking != nullptr) {
    if (pyclass::compat::kLockReadsBlockingByTruth) {
      out.blocking = blockingRead.ptr() == Py_True;
    } else {
      const long value = PyLong_AsLong(blockingRead.ptr());
      if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
      out.blocking = value != 0;
    }
  }
  if (timeout != nullptr) {
    if (!PyFloat_Check(timeoutRead.ptr()) && !PyLong_Check(timeoutRead.ptr()))
      timeoutRead = checked(PyNumber_Long(timeoutRead.ptr()));
    PyObject* seconds = timeoutRead.ptr();
    const double value = PyFloat_Check(seconds) ? PyFloat_AS_DOUBLE(seconds) : PyLong_AsDouble(seconds);
    if (PyErr_Occurred()) throw py::error_already_set();
    // -1 is the lock's "no time-out"; any other negative value it refused.
    if (value >= 0) out.timeout = value;
  }
  return out;
}

PyObject* driverLockAcquire(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  try {
    const AcquireArguments arguments = checkedArguments(self, args, kwargs);
    const bool got = locks::acquireDirectly(self, requireParts(self), arguments.blocking, arguments.timeout,
                                            "DriverLock.acquire");
    return py::bool_(got).release().ptr();
  } catch (...) {
    pyclass::setErrorFromCurrentException();
    return nullptr;
  }
}

PyObject* driverLockEnter(PyObject* self, PyObject*) noexcept {
  try {
    locks::acquireDirectly(self, requireParts(self), true, std::nullopt, "DriverLock.__enter__");
    return py::bool_(true).release().ptr();
  } catch (...) {
    pyclass::setErrorFromCurrentException();
    return nullptr;
  }
}

PyObject* driverLockRelease(PyObject* self, PyObject*) noexcept {
  try {
    locks::releaseDirectly(requireParts(self));
    return py::none().release().ptr();
  } catch (...) {
    pyclass::setErrorFromCurrentException();
    return nullptr;
  }
}

PyObject* driverLockExit(PyObject* self, PyObject*) noexcept { return driverLockRelease(self, nullptr); }

PyObject* driverLockLocked(PyObject* self, PyObject*) noexcept {
  try {
    return requireParts(self).raw.attr(PYC_NAME("locked"))().release().ptr();
  } catch (...) {
    pyclass::setErrorFromCurrentException();
    return nullptr;
  }
}

PyObject* driverLockRepr(PyObject* self) noexcept {
  try {
    auto parts = partsOf(self);
    const bool locked = parts && truthy(parts->raw.attr(PYC_NAME("locked"))());
    return PyUnicode_FromFormat("<%s %s object at %p>", locked ? "locked" : "unlocked", Py_TYPE(self)->tp_name,
                                static_cast<void*>(self));
  } catch (...) {
    pyclass::setErrorFromCurrentException();
    return nullptr;
  }
}

// `acquire` takes keywords: a PyCFunction slot carries it, as CPython's own
// method tables do.
PyCFunction withKeywords(PyObject* (*method)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

PyMethodDef driverLockMethods[] = {
    {"acquire", withKeywords(driverLockAcquire), METH_VARARGS | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1) -> bool\n\n"
     "Lock the lock, as threading.Lock does: without arguments wait until it is\n"
     "free, and return True once it is held; with blocking false only try, with a\n"
     "timeout wait at most that many seconds, and return whether it is held. The\n"
     "master's event check and a thread that has waited long have first claim on\n"
     "the lock, and so have the others asking for it when a thread lets it go:\n"
     "that thread's next take comes after theirs. Meanwhile a take waits for them,\n"
     "and a try finds the lock taken. A take that would wait for the lock its own\n"
     "thread holds inside the driver is refused with DriverException."},
    {"release", driverLockRelease, METH_NOARGS,
     "release()\n\nRelease the lock, from any thread; RuntimeError when it is not locked."},
    {"locked", driverLockLocked, METH_NOARGS, "locked() -> bool\n\nWhether the lock is held."},
    {"__enter__", driverLockEnter, METH_NOARGS, "__enter__() -> bool\n\nLock the lock (acquire())."},
    {"__exit__", driverLockExit, METH_VARARGS, "__exit__(*exc_info)\n\nRelease the lock (release())."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject* driverLockType() {
  // A static type: plain data, no destructor, ready once per process.
  static PyTypeObject type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "tarvix.base._Zentrope.DriverLock";
    t.tp_basicsize = sizeof(DriverLockObject);
    t.tp_dealloc = driverLockDealloc;
    t.tp_repr = driverLockRepr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc =
        "The lock of a master or base driver: a non-reentrant lock like\n"
        "threading.Lock, whose takes keep the driver's rules: they wait their turn\n"
        "behind the master's event check, behind a thread that has waited long and,\n"
        "after letting the lock go, behind the threads that asked for it meanwhile;\n"
        "and the driver knows who holds it.";
    t.tp_traverse = driverLockTraverse;
    t.tp_clear = driverLockClear;
    t.tp_weaklistoffset = offsetof(DriverLockObject, weaklist);
    t.tp_methods = driverLockMethods;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_free = PyObject_GC_Del;
    return t;
  }();
  return pyclass::readied(type);
}

}  // namespace

py::object newDriverLock(Call& call) {
  py::object raw = call.global("threading").attr(PYC_NAME("Lock"))();
  PyTypeObject* type = driverLockType();
  py::object lock = checked(type->tp_alloc(type, 0));
  py::object probe = py::module_::import("_thread").attr(PYC_NAME("allocate_lock"))();
  asDriverLock(lock.ptr())->parts = new DriverLockParts{raw, py::reinterpret_borrow<py::object>(call.globals()),
                                                        locks::newLockState(), probe};
  return lock;
}

namespace locks {

std::optional<OwnLock> ownLock(py::handle lock) {
  if (Py_TYPE(lock.ptr()) != driverLockType()) return std::nullopt;
  return partsOf(lock.ptr());
}

}  // namespace locks

}  // namespace zentrope::master
