// Reference releases, and what becomes of a thread that the interpreter ends
// at exit while it is inside our code.
//
// Once the interpreter finalises, a daemon thread that asks for the GIL again
// (at the end of any blocking call: a serial read, a socket receive, a lock
// wait, `time.sleep`; or in the eval loop, which hands the GIL round) is ended
// by the interpreter with `pthread_exit` (CPython 3.9 to 3.13). That unwinds
// the thread's stack, our native frames included, without the GIL: each
// reference released on the way would race the finalising thread (a count
// reaching 0 frees the object under it), each guard that gives back a Python
// lock would call into Python, a caught error's destructor would ask for the
// GIL again (and terminate the process).
//
// So the first cleanup of ours on that unwind stops the thread instead: it
// sleeps, holding what it held and touching nothing, until the process ends
// (what CPython itself does from 3.14 on). Every reference release goes
// through `release()` below: `Py_XDECREF`, which pybind11's `object` uses to
// release, is redefined for everything compiled after this header (the layer,
// pybind11's headers and the bodies). A frame that calls into Python holds
// such references (the callable, the arguments, the objects it works on), so
// their release is where the unwind stops. A cleanup that would call into
// Python before any release checks first (`stopIfThreadIsEnded`), as the
// layer's guard of a pending error does, which the lock guard's release
// starts with. In a normal run the cost is one load of a flag per release.
#pragma once
#ifndef TARVIX_PYCLASS_RELEASE_HPP
#define TARVIX_PYCLASS_RELEASE_HPP

#ifdef PYBIND11_VERSION_MAJOR
#error "pyclass/release.hpp must come before pybind11's headers: include pyclass/pyclass.hpp first"
#endif

#include <Python.h>

#include <atomic>

namespace pyclass {

namespace detail {

// Set by an exit function that every module of ours registers when it is
// made: the interpreter runs exit functions before it starts to end daemon
// threads. One flag per module (each compiles this layer in).
inline std::atomic<bool> interpreterExits{false};

// Note that the interpreter exits, on the thread that runs the exit.
void noteInterpreterExit() noexcept;

// The slow part of stopIfThreadIsEnded: sleeps for good when the calling
// thread is not the one that runs the exit and does not hold the GIL.
[[gnu::cold, gnu::noinline]] void stopIfEndedHere() noexcept;

// The interpreter's own release, as its headers define it.
[[gnu::always_inline]] inline void releaseNow(PyObject* object) { Py_XDECREF(object); }

}  // namespace detail

// Returns at once, unless the interpreter is exiting and the calling thread
// is one it is ending (a thread other than the exiting one, without the
// GIL): then it never returns. Called first by every cleanup that would
// touch a Python object or the interpreter's state.
[[gnu::always_inline]] inline void stopIfThreadIsEnded() noexcept {
  if (detail::interpreterExits.load(std::memory_order_acquire)) [[unlikely]]
    detail::stopIfEndedHere();
}

// `Py_XDECREF(object)`, except on a thread the interpreter is ending, where
// it never returns. Inlined as the interpreter's own is: it is on every
// path, and the release of an object known to be null (a default-made one
// assigned to) is left out whole, the look at the flag too.
[[gnu::always_inline]] inline void release(PyObject* object) {
  if (object == nullptr) return;
  stopIfThreadIsEnded();
  detail::releaseNow(object);
}

}  // namespace pyclass

#undef Py_XDECREF
#define Py_XDECREF(object) ::pyclass::release(_PyObject_CAST(object))

#endif  // TARVIX_PYCLASS_RELEASE_HPP
