// Threads that the interpreter ends at exit while they are inside our code
// (see pyclass/release.hpp): the exit function that notes the exit, and the
// stop of such a thread.
#include "pyclass/pyclass.hpp"
#include "pyclass/compat.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

namespace pyclass {
namespace {

// The thread that runs the interpreter's exit: it finalises the interpreter
// and releases its references as ever. Written before the flag is set (a
// release store), read only after the flag is seen (an acquire load).
pthread_t exitingThread;

// The interpreter is gone or going, and this thread may not take part any
// more: it waits, touching nothing, until the process ends. Signals go to
// the other threads (a Ctrl-C during the rest of the exit still reaches the
// main thread's waits). The thread holds no lock of the interpreter: it was
// ended as it asked for the GIL, after letting go of the GIL's own mutex.
[[noreturn]] void sleepUntilProcessEnds() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

_Unwind_Reason_Code traceNothing(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

PyObject* noteExit(PyObject*, PyObject*) noexcept {
  detail::noteInterpreterExit();
  Py_RETURN_NONE;
}

// Plain data for the process: the function object made from it is kept by
// the `atexit` module.
PyMethodDef exitNoteDef = {"_noteInterpreterExit", noteExit, METH_NOARGS,
                           "Note that the interpreter exits: a thread it ends inside native code stops there."};

}  // namespace

namespace detail {

void noteInterpreterExit() noexcept {
  exitingThread = pthread_self();
  interpreterExits.store(true, std::memory_order_release);
}

void stopIfEndedHere() noexcept {
  if (pthread_equal(pthread_self(), exitingThread)) return;
  if (compat::holdsGil()) return;
  sleepUntilProcessEnds();
}

// Exit functions run last registered first: registered before the module's
// body runs, the note comes after the body's own exit functions (the driver
// timers' end), which run with the interpreter still whole anyway.
void registerExitNote(py::handle module) {
  // Once per process: a module whose body failed is made again by the next
  // import.
  static bool registered = false;
  if (registered) return;
  // The module carries its own copy of the C++ runtime and of the unwinder
  // (linked statically). The unwind that ends a thread is driven by the
  // system's unwinder, which calls our runtime to run our frames' cleanups,
  // and that sets registers through our copy of the unwinder: from a table
  // the copy fills only when it unwinds something itself. A process that
  // never threw in this module would abort at the first cleanup. One walk
  // of this stack fills it.
  _Unwind_Backtrace(traceNothing, nullptr);
  py::object function = checked(PyCFunction_NewEx(&exitNoteDef, nullptr, module.attr("__name__").ptr()));
  py::module_::import("atexit").attr("register")(function);
  registered = true;
}

}  // namespace detail
}  // namespace pyclass
