// RepeatTimer: a threading.Timer that calls its function again and again,
// one period apart, until it is cancelled.
//
// The thread, the `finished` event and the waiting are the interpreter's own
// (the base class's Event, whose wait releases the GIL); this file only
// supplies the loop. Nothing here touches the interpreter's private thread
// state.
#include "base/Kolbrand/util/util.hpp"

#include <cmath>

namespace kolbrand {
namespace {

// After an overrun the next call follows this short pause instead of a
// negative wait; missed periods are not made up.
constexpr double kOverrunPause = 0.0001;

py::object repeatTimerInit(Call& call) {
  auto [self, name, interval, function, logger, args, kwargs] = call.args<7>();
  self.attr("_logger") = logger;
  call.super().attr("__init__")(interval, function, args, kwargs);
  self.attr("name") = name;
  return py::none();
}

// The timer's clock: the interpreter's `time.monotonic`, looked up once per
// run (a test may stand a scripted clock in for the module's `time`). The
// schedule is kept in planned start times, which a step of the wall clock
// would move by the size of the step; the monotonic clock never steps.
double seconds(const py::object& clock) {
  py::object value = clock();
  const double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

double period(const py::object& interval) {
  const double result = PyFloat_AsDouble(interval.ptr());
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// `self.function(*self.args, **self.kwargs)`, with the interpreter's own
// rules for what `*` and `**` accept.
void callFunction(const py::object& self) {
  py::object function = self.attr(PYC_NAME("function"));
  py::object args = checked(PySequence_Tuple(self.attr(PYC_NAME("args")).ptr()));
  py::object given = self.attr(PYC_NAME("kwargs"));
  py::dict kwargs;
  if (PyDict_Merge(kwargs.ptr(), given.ptr(), 1) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s", Py_TYPE(given.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object result = checked(PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr()));
}

// Calls start one period apart, from the planned start of one to the planned
// start of the next: each wait ends at the previous call's planned start plus
// the interval (read again after every call), so the thread's wake-up delay
// shortens the next wait instead of adding to every period. A planned start
// that had passed before the previous call began is missed and not made up:
// the next call is planned for the first start after that call began (at
// once when that start passed while the call ran). A call that takes longer
// than the interval (an overrun) is followed by a short pause and a notice,
// and the schedule restarts after the pause.
py::object run(Call& call) {
  auto [self] = call.args<1>();
  py::object clock = call.global("time").attr("monotonic");
  py::object wait = self.attr(PYC_NAME("interval"));
  double planned = seconds(clock) + period(wait);  // the first call: one period after the start
  for (;;) {
    // `finished` is read each time so that a replaced event (tests, or a
    // subclass) is honoured; its wait returns the flag.
    if (truthy(self.attr(PYC_NAME("finished")).attr(PYC_NAME("wait"))(wait))) return py::none();
    const double t1 = seconds(clock);
    callFunction(self);
    const double t2 = seconds(clock);
    const double dt = t2 - t1;
    py::object interval = self.attr(PYC_NAME("interval"));
    const double per = period(interval);
    if (dt > per) {
      planned = t2 + kOverrunPause;
      wait = py::float_(kOverrunPause);
      py::object logger = self.attr(PYC_NAME("_logger"));
      if (!logger.is_none()) {
        logger.attr("debugPeriodic")("WARNING: %s callback took longer than timer period: per %ss, dt %.4fs",
                                     self.attr(PYC_NAME("name")), interval, dt);
      }
      continue;
    }
    planned += per;
    if (per <= 0) {
      planned = t2;
    } else if (planned <= t1) {
      planned += (std::floor((t1 - planned) / per) + 1) * per;  // the periods missed before this call
    }
    wait = py::float_(planned > t2 ? planned - t2 : 0.0);
  }
}

// Stops the loop the way cancel() does: the thread ends at its next wait,
// after a callback that is running has completed. Ending the thread's
// bookkeeping behind its back (as if it had finished while it still runs
// Python code) would let the interpreter finalise under a live thread.
py::object abort(Call& call) {
  auto [self] = call.args<1>();
  self.attr("cancel")();
  return py::none();
}

}  // namespace

ClassSpec repeatTimerClass() {
  return ClassSpec("RepeatTimer", {"threading.Timer"}, "Repeat timer class.")
      .method("__init__", "self, name, interval, function, logger=None, args=None, kwargs=None", repeatTimerInit)
      .method("run", "self", run)
      .method("abort", "self", abort);
}

}  // namespace kolbrand
