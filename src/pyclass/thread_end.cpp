// A thread that the interpreter ends while it is inside our code.
//
// Once the interpreter finalises, a daemon thread that asks for the GIL again
// (at the end of any blocking call it made: a serial read, a socket receive,
// a lock wait, `time.sleep`; or in the eval loop, which hands the GIL round)
// is ended with `pthread_exit` (CPython 3.9 to 3.13): a forced unwind of the
// thread's stack, our frames included, without the GIL. Our frames' cleanups
// would run on it: references released under the finalising thread (an
// object freed twice over, or while the other thread uses it), Python locks
// given back and log lines written without the GIL, a caught error's
// destructor asking for the GIL again (which ends the thread a second time,
// inside a noexcept function: the process terminates), a `catch (...)` that
// swallows it (the process aborts), the master locks' turns changed under
// the other thread.
//
// So none of them runs: the unwinder asks each frame's personality routine
// what to do there, and every frame of ours with something to do (a cleanup,
// a handler, a noexcept boundary) has the C++ runtime's, which the link
// wraps (cmake/TarvixModule.cmake: --wrap=__gxx_personality_v0). At the first
// of them, an unwind that is the interpreter ending this thread stops: the
// thread sleeps, holding what it held and touching nothing, until the
// process ends (what CPython itself does from 3.14 on). Frames of ours with
// nothing to do are passed before that as they would be anyway, and the
// interpreter's own (C) frames have no personality. Every other unwind, and
// every C++ exception, goes to the runtime's routine unchanged; it costs
// them a test of one flag per frame, and nothing at all where nothing is
// thrown.
#include "pyclass/compat.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

namespace pyclass {
namespace {

// An unwind that is the interpreter ending this thread: a forced unwind,
// while the interpreter finalises, on a thread without the GIL. The
// interpreter ends a thread as it asks for the GIL, so it never holds it;
// any other forced unwind (pthread_exit or a cancellation of someone else's)
// goes on as before.
bool endedByTheInterpreter(_Unwind_Action actions) {
  return (actions & _UA_FORCE_UNWIND) != 0 && compat::interpreterFinalizing() && !compat::holdsGil();
}

// The thread waits, touching nothing, until the process ends. Signals go to
// the other threads (a Ctrl-C during the rest of the exit still reaches the
// main thread's waits). It holds no lock of the interpreter's (it let go of
// the GIL's own mutex before it was ended) nor of the unwinder's (the
// unwinder holds none while a personality routine runs).
[[noreturn]] void sleepUntilProcessEnds() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace
}  // namespace pyclass

extern "C" {

// The C++ runtime's personality routine, under the name the link gives it.
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exceptionClass,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

// The personality routine of every frame of ours.
_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exceptionClass,
                                                _Unwind_Exception* exception, _Unwind_Context* context) {
  if (pyclass::endedByTheInterpreter(actions)) pyclass::sleepUntilProcessEnds();
  return __real___gxx_personality_v0(version, actions, exceptionClass, exception, context);
}

}  // extern "C"
