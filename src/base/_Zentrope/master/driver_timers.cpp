// The threads a master driver runs by itself (the event-check timer, the
// stream timer, the simulated master's sample generator) and how they end
// when the interpreter ends.
//
// A driver's timers are daemon threads: a script that fails, or forgets
// `close()`, while a master is connected must still end. A daemon thread
// must not run our native code while the interpreter finalises either, so an
// `atexit` function ends them first: it finishes a running stream (its file
// closed complete) and cancels and joins every driver timer, with a bound.
//
// Why `atexit` and not the threading module's exit hooks: those run before
// the interpreter joins the non-daemon threads, so a worker thread of the
// application that is still using its master (and will close it properly)
// would find its stream ended under it. `atexit` functions run after those
// threads are joined and before finalisation, while the daemon timers still
// run: the one moment where nothing of the application uses a driver any
// more and the interpreter is still whole.
//
// The function keeps no registry of its own: the live threads are listed by
// the threading module, and a driver's timer is a RepeatTimer whose function
// is bound to a master driver. No driver is kept alive by it, and code that
// closed its masters finds nothing to do.
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace zentrope::master {
namespace {

using events::isOrdinary;

// How long the exit waits, in all, for the driver timers to end: a tick in
// progress finishes its exchange first.
constexpr double kExitJoinTimeout = 5.0;

// The master driver a thread works for, when it is one of a driver's timers.
py::object timerOwner(Call& call, py::handle thread) {
  if (PyObject_IsInstance(thread.ptr(), call.global("Kolbrand").attr(PYC_NAME("RepeatTimer")).ptr()) != 1) {
    PyErr_Clear();
    return py::none();
  }
  py::object function = pyclass::optionalAttr(thread, "function");
  if (!function) return py::none();
  py::object owner = pyclass::optionalAttr(function, "__self__");
  if (!owner) return py::none();
  const int isMaster = PyObject_IsInstance(owner.ptr(), call.global("IoddMasterDriver").ptr());
  if (isMaster < 0) throw py::error_already_set();
  return isMaster == 1 ? owner : py::none();
}

// The live driver timers, with their owners (an owner once per timer).
std::vector<std::pair<py::object, py::object>> driverTimers(Call& call) {
  // `threading.enumerate()` is a new list: Python code may run below.
  py::list threads = call.global("threading").attr(PYC_NAME("enumerate"))();
  std::vector<std::pair<py::object, py::object>> found;
  for (std::size_t i = 0, n = threads.size(); i < n; ++i) {
    py::object thread = threads[i];
    py::object owner = timerOwner(call, thread);
    if (!owner.is_none()) found.emplace_back(thread, owner);
  }
  return found;
}

// Errors of the exit's steps: ordinary ones are logged and the next step
// runs; the first interrupt is raised again once every timer is stopped.
class ExitErrors {
 public:
  template <typename Step>
  void attempt(Call& call, py::handle owner, const char* what, Step&& step) {
    try {
      step();
    } catch (py::error_already_set& error) {
      if (!isOrdinary(error)) {
        if (!interrupt_) interrupt_.emplace(error);
        return;
      }
      try {
        py::object logger = frontLogger(call, py::none());
        if (!logger.is_none())
          logTo(logger, PYC_NAME("error"), "%s: %s at exit: %s", owner.attr(PYC_NAME("address")), what,
                events::firstArgument(error));
      } catch (py::error_already_set&) {
        // Nothing more can be reported at exit.
      }
    }
  }
  void rethrow() const {
    if (interrupt_) throw *interrupt_;
  }

 private:
  std::optional<py::error_already_set> interrupt_;
};

py::object endDriverTimers(Call& call) {
  call.args<0>();
  ExitErrors errors;

  // Streams first: the stop drains what the master still holds and closes
  // the stream's file complete.
  std::vector<py::object> streaming;
  for (auto& [timer, owner] : driverTimers(call)) {
    bool seen = false;
    for (const py::object& known : streaming) seen = seen || known.is(owner);
    if (seen) continue;
    py::object streamTimer = pyclass::optionalAttr(owner, "_pdTimer");
    if (streamTimer && truthy(streamTimer)) streaming.push_back(owner);
  }
  for (const py::object& owner : streaming)
    errors.attempt(call, owner, "Failed to stop process data stream",
                   [&] { owner.attr(PYC_NAME("streamProcessDataStop"))(); });

  // Then every timer left, listed anew: the stream's stop resumes event
  // checking.
  auto timers = driverTimers(call);
  for (auto& [timer, owner] : timers)
    errors.attempt(call, owner, "Failed to stop timer", [&] { timer.attr(PYC_NAME("cancel"))(); });
  py::object clock = call.global("time").attr(PYC_NAME("monotonic"));
  const double deadline = clock().cast<double>() + kExitJoinTimeout;
  for (auto& [timer, owner] : timers) {
    errors.attempt(call, owner, "Failed to stop timer", [&] {
      const double left = deadline - clock().cast<double>();
      if (left > 0) timer.attr(PYC_NAME("join"))(left);
    });
  }
  errors.rethrow();
  return py::none();
}

// How long a disconnect waits, in all, for the master's stopped timers: a
// tick in progress finishes its exchange first (on a master that no longer
// answers, its read time-outs).
constexpr double kDisconnectJoinTimeout = 5.0;

// The disconnects' joins under way, as (joining thread, thread joined). A
// tick may disconnect another master from its callback while that master's
// tick disconnects this one: each would wait for the other to end. The
// pointers are borrowed: the joining frame owns both threads while its entry
// stands. Read and changed only with the GIL held, and no Python code runs
// between the look and the entry.
std::vector<std::pair<PyObject*, PyObject*>> joinsUnderWay;

// Whether `thread` waits, through a chain of joins, for `target`.
bool joinsReach(PyObject* thread, PyObject* target) {
  for (std::size_t steps = 0; steps <= joinsUnderWay.size(); ++steps) {
    auto edge = std::find_if(joinsUnderWay.begin(), joinsUnderWay.end(),
                             [thread](const auto& join) { return join.first == thread; });
    if (edge == joinsUnderWay.end()) return false;
    thread = edge->second;
    if (thread == target) return true;
  }
  return false;
}

}  // namespace

WaitUnderWay::WaitUnderWay(py::handle waiting, py::handle awaited) : entry_(waiting.ptr(), awaited.ptr()) {
  joinsUnderWay.push_back(entry_);
}

WaitUnderWay::~WaitUnderWay() {
  auto found = std::find(joinsUnderWay.begin(), joinsUnderWay.end(), entry_);
  if (found != joinsUnderWay.end()) joinsUnderWay.erase(found);
}

void joinStoppedTimers(Call& call, py::handle self) {
  py::object current = call.global("threading").attr(PYC_NAME("current_thread"))();
  std::vector<py::object> stopped;
  for (auto& [timer, owner] : driverTimers(call)) {
    if (!owner.is(self) || timer.is(current)) continue;
    py::object finished = pyclass::optionalAttr(timer, "finished");
    if (finished && truthy(finished.attr(PYC_NAME("is_set"))())) stopped.push_back(timer);
  }
  if (stopped.empty()) return;
  py::object clock = call.global("time").attr(PYC_NAME("monotonic"));
  const double deadline = clock().cast<double>() + kDisconnectJoinTimeout;
  for (const py::object& timer : stopped) {
    const double left = deadline - clock().cast<double>();
    if (left <= 0) break;
    // A timer that waits for this thread ends only once we have returned.
    if (joinsReach(timer.ptr(), current.ptr())) continue;
    WaitUnderWay entry(current, timer);
    timer.attr(PYC_NAME("join"))(left);
  }
}

void endTimersOf(Call& call, py::handle self) {
  py::object current = call.global("threading").attr(PYC_NAME("current_thread"))();
  for (auto& [timer, owner] : driverTimers(call)) {
    if (owner.is(self) && !timer.is(current)) timer.attr(PYC_NAME("cancel"))();
  }
  joinStoppedTimers(call, self);
}

void startDriverTimer(py::handle timer) {
  timer.attr(PYC_NAME("daemon")) = py::bool_(true);
  timer.attr(PYC_NAME("start"))();
}

void registerTimerExit(ModuleBody& m) {
  pyclass::FunctionOptions options;
  options.name = "_endDriverTimers";
  options.qualname = "_endDriverTimers";
  options.module = m.moduleName();
  options.doc = py::str("End the driver timers still running when the interpreter exits.");
  options.params = "";
  options.globals = m.globals();
  py::object function = pyclass::makeFunction(options, endDriverTimers);
  py::module_::import("atexit").attr("register")(function);
}

}  // namespace zentrope::master
