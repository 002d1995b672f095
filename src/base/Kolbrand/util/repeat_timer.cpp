// RepeatTimer: a threading.Timer that calls its function again and again,
// one period apart, until it is cancelled.
//
// The thread, the `finished` event and the waiting are the interpreter's own
// (the base class's Event, whose wait releases the GIL); this file only
// supplies the loop. Nothing here touches the interpreter's private thread
// state.
#include "base/Kolbrand/util/util.hpp"

namespace kolbrand {
namespace {

// After an overrun the next call follows this short pause instead of a
// negative wait; missed periods are not made up.
constexpr double kOverrunPause = 0.0001;

py::object init(Call& call) {
  auto [self, name, interval, function, logger, args, kwargs] = call.args<7>();
  self.attr("_logger") = logger;
  call.super().attr("__init__")(interval, function, args, kwargs);
  self.attr("name") = name;
  return py::none();
}

py::object now(Call& call) { return call.global("time").attr("time")(); }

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

py::object run(Call& call) {
  auto [self] = call.args<1>();
  py::object wait = self.attr(PYC_NAME("interval"));
  for (;;) {
    // `finished` is read each time so that a replaced event (tests, or a
    // subclass) is honoured; its wait returns the flag.
    if (truthy(self.attr(PYC_NAME("finished")).attr(PYC_NAME("wait"))(wait))) return py::none();
    py::object t1 = now(call);
    callFunction(self);
    py::object dt = now(call) - t1;
    py::object interval = self.attr(PYC_NAME("interval"));
    wait = interval - dt;
    if (wait < py::int_(0)) {
      wait = py::float_(kOverrunPause);
      py::object logger = self.attr(PYC_NAME("_logger"));
      if (!logger.is_none()) {
        logger.attr("debugPeriodic")("WARNING: %s callback took longer than timer period: per %ss, dt %.4fs",
                                     self.attr(PYC_NAME("name")), interval, dt);
      }
    }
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
      .method("__init__", "self, name, interval, function, logger=None, args=None, kwargs=None", init)
      .method("run", "self", run)
      .method("abort", "self", abort);
}

}  // namespace kolbrand
