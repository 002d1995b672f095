// The event-check timer: when it runs (`_setupEventTimer`), how it stops,
// its period (`eventCheckPeriod`), and its tick, which drains the master's
// pending events into waits, log lines, collections and callbacks.
#include "base/_Zentrope/master/events.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace zentrope::events {
namespace {

bool positive(py::handle value) { return compare(value, py::int_(0), Py_GT); }

bool anyTrue(py::handle iterable) {
  for (py::handle item : snapshot(iterable)) {
    if (truthy(item)) return true;
  }
  return false;
}

// Collections are wanted while one port's size (or the common size) is not 0.
bool collectionsWanted(py::handle sizes) {
  if (!PyList_Check(sizes.ptr())) return py::reinterpret_borrow<py::object>(sizes).not_equal(py::int_(0));
  for (py::handle size : snapshot(sizes)) {
    if (py::reinterpret_borrow<py::object>(size).not_equal(py::int_(0))) return true;
  }
  return false;
}

// A disconnect under way, or done, has stopped the timers: none starts
// until the master connects again, whatever another thread asks meanwhile;
// and none starts once a close has begun.
bool timerWanted(py::handle self) {
  if (master::timersHeld(self)) return false;
  if (!truthy(self.attr(PYC_NAME("connected"))())) return false;
  if (!positive(self.attr(PYC_NAME("_eventCheckPeriod")))) return false;
  if (collectionsWanted(self.attr(PYC_NAME("_eventCollectionSizes")))) return true;
  if (truthy(self.attr(PYC_NAME("_eventCallback")))) return true;
  py::object callbacks = self.attr(PYC_NAME("_eventCallbacks"));
  return truthy(callbacks) && anyTrue(callbacks);
}

// The number of parameters `inspect.signature` reports for a callback,
// remembered per callable on the master: introspection costs far more than
// the rest of an event's dispatch. The cache holds the callables it counted
// and is emptied when it outgrows the callbacks a master can have in use.
constexpr Py_ssize_t kArgCountCacheLimit = 64;

py::object argCount(Call& call, py::handle self, py::handle callback) {
  py::object cache = pyclass::optionalAttr(self, "_eventCallbackArgCounts");
  if (!cache || !PyDict_CheckExact(cache.ptr())) {
    cache = py::dict();
    self.attr(PYC_NAME("_eventCallbackArgCounts")) = cache;
  }
  // An unhashable callable is counted on every call instead.
  const bool hashable = PyObject_Hash(callback.ptr()) != -1;
  if (!hashable) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  if (hashable) {
    PyObject* known = PyDict_GetItemWithError(cache.ptr(), callback.ptr());
    if (known != nullptr) return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object parameters = call.global("inspect").attr(PYC_NAME("signature"))(callback).attr(PYC_NAME("parameters"));
  const Py_ssize_t length = PyObject_Length(parameters.ptr());
  if (length < 0) throw py::error_already_set();
  py::object count = py::int_(length);
  if (hashable) {
    if (PyDict_Size(cache.ptr()) >= kArgCountCacheLimit) PyDict_Clear(cache.ptr());
    if (PyDict_SetItem(cache.ptr(), callback.ptr(), count.ptr()) < 0) throw py::error_already_set();
  }
  return count;
}

// One of the master's ports, 0 to numPorts - 1.
bool knownPort(py::handle self, py::handle port) {
  if (!PyIndex_Check(port.ptr())) return false;
  const Py_ssize_t index = PyNumber_AsSsize_t(port.ptr(), nullptr);
  if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
  return index >= 0 && compare(py::int_(index), self.attr(PYC_NAME("numPorts")), Py_LT);
}

// The port's callback entry, None for a port the list has no place for.
py::object portEntry(py::handle callbacks, py::handle port) {
  if (!truthy(callbacks)) return py::reinterpret_borrow<py::object>(callbacks);
  if (!PyIndex_Check(port.ptr())) return py::none();
  const Py_ssize_t index = PyNumber_AsSsize_t(port.ptr(), PyExc_IndexError);
  if (index == -1 && PyErr_Occurred()) throw py::error_already_set();
  const Py_ssize_t size = PyObject_Length(callbacks.ptr());
  if (size < 0) throw py::error_already_set();
  if (index < 0 || index >= size) return py::none();
  return pyclass::checked(PySequence_GetItem(callbacks.ptr(), index));
}

// Append the event to its port's collection, keeping at most `size` events:
// the oldest leaves with its arrival-order entry.
void collect(Call& call, py::handle self, py::handle port, py::handle drvev, py::handle size) {
  py::object collections = self.attr(PYC_NAME("_eventCollections"));
  if (!truthy(collections)) {
    const Py_ssize_t ports = PyNumber_AsSsize_t(self.attr(PYC_NAME("numPorts")).ptr(), PyExc_OverflowError);
    if (ports == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list made(static_cast<std::size_t>(ports < 0 ? 0 : ports));
    for (Py_ssize_t i = 0; i < ports; ++i) made[static_cast<std::size_t>(i)] = py::none();
    collections = made;
    self.attr(PYC_NAME("_eventCollections")) = collections;
  }
  const Py_ssize_t count = PyObject_Length(collections.ptr());
  if (count < 0) throw py::error_already_set();
  Py_ssize_t index = -1;
  if (PyIndex_Check(port.ptr())) {
    index = PyNumber_AsSsize_t(port.ptr(), PyExc_IndexError);
    if (index == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  if (index < 0 || index >= count) {
    master::refuse(call, py::str("Event out of range: {}, port {}").format(self.attr(PYC_NAME("address")), port));
  }
  py::object collection = pyclass::checked(PySequence_GetItem(collections.ptr(), index));
  if (collection.is_none()) {
    collection = py::list();
    if (PySequence_SetItem(collections.ptr(), index, collection.ptr()) < 0) throw py::error_already_set();
  }
  collection.attr(PYC_NAME("append"))(drvev);
  py::object order = self.attr(PYC_NAME("eventCollectionOrder"));
  order.attr(PYC_NAME("append"))(port);
  const Py_ssize_t held = PyObject_Length(collection.ptr());
  if (held < 0) throw py::error_already_set();
  if (compare(py::int_(held), size, Py_GT)) {
    if (PySequence_DelItem(collection.ptr(), 0) < 0) throw py::error_already_set();
    removeFirstOccurrences(order, port, 1);
  }
}

// Hand the event to one callback entry: the entry's front object shapes the
// event for the callback's parameter count, and a tuple is spread over the
// parameters without its last item.
void callBack(Call& call, py::handle self, py::handle entry, py::handle port, py::handle drvev) {
  UserCode user;
  auto [callback, iodd] = unpackPair(entry);
  py::object narg = argCount(call, self, callback);
  auto [event, description] = unpackPair(iodd.attr(PYC_NAME("_parseEvent"))(drvev, port, narg));
  if (PyTuple_Check(event.ptr())) {
    py::object args = pyclass::checked(PyTuple_GetSlice(event.ptr(), 0, PyTuple_GET_SIZE(event.ptr()) - 1));
    pyclass::checked(PyObject_Call(callback.ptr(), args.ptr(), nullptr));
  } else {
    callback(event);
  }
}

// The traceback text on lines of its own below the failure's line.
py::object traceLines(Call& call, py::handle logger, const py::error_already_set& error) {
  py::object text = traceText(call, logger, error);
  return truthy(text) ? py::object(py::str("\n") + text) : text;
}

// One event read by the tick. Waits, the log line and the collection are
// handled under the master's lock; the callbacks after it is released, so a
// callback may use its master. A failure is logged and ends only this event
// (or this callback): event checking goes on.
void dispatch(Call& call, py::handle self, py::handle logger, py::handle port, py::handle drvev) {
  py::object entries[2];
  try {
    // A port the master does not have has no size of its own: its event is
    // still offered to the waits and logged, and its collection step reports
    // it out of range.
    py::object size =
        knownPort(self, port) ? master::callByName(call, self, PYC_NAME("getEventCollectionSize"), port) : py::int_(1);
    master::MasterLock lock(call, master::threadLock(self));
    auto [event, description] = unpackPair(master::callByName(call, self, PYC_NAME("_processWaitEvent"), port, drvev));
    master::callByName(call, self, PYC_NAME("logEvent"), port, event, description);
    if (positive(size)) collect(call, self, port, drvev, size);
    entries[0] = self.attr(PYC_NAME("_eventCallback"));
    entries[1] = portEntry(self.attr(PYC_NAME("_eventCallbacks")), port);
  } catch (py::error_already_set& error) {
    if (!isOrdinary(error)) throw;
    logTo(logger, PYC_NAME("error"), "%s port %s: Failed to process event: %s%s", self.attr(PYC_NAME("address")), port,
          firstArgument(error), traceLines(call, logger, error));
    return;
  }
  for (const py::object& entry : entries) {
    if (!truthy(entry)) continue;
    try {
      callBack(call, self, entry, port, drvev);
    } catch (py::error_already_set& error) {
      if (!isOrdinary(error)) throw;
      logTo(logger, PYC_NAME("error"), "%s port %s: Event callback failed: %s%s", self.attr(PYC_NAME("address")),
            port, firstArgument(error), traceLines(call, logger, error));
    }
  }
}

// The lock the master's link and its event queues are read under:
// `_commThreadLock` (for TMG-IP masters the lock of the base driver's one
// socket), or `_threadLock` where a master has no lock of its own for it.
py::object linkLockOf(py::handle self) {
  py::object lock = pyclass::optionalAttr(self, "_commThreadLock");
  return lock && !lock.is_none() ? lock : master::threadLock(self);
}

}  // namespace

// () -> None; the caller holds `_threadLock`
py::object setupEventTimer(Call& call) {
  auto [self] = call.args<1>();
  self.attr(PYC_NAME("_checkLock"))();
  const bool wanted = timerWanted(self);
  py::object timer = self.attr(PYC_NAME("_eventTimer"));
  if (wanted && timer.is_none()) {
    py::object logger = master::frontLogger(call, py::none());
    py::object address = self.attr(PYC_NAME("address"));
    // The timer logs through the registered front object's logger, and so
    // does every tick: without one there is no event checking.
    if (logger.is_none())
      master::refuse(call, py::str("Cannot start event checking of {}: no front object registered "
                                   "(Kolbrand.CommonDriverManager.iodd is None).")
                               .format(address));
    logTo(logger, PYC_NAME("info"), "Starting event checking timer: %s", address);
    py::object name = py::str("EventTimer ({}: {})").format(self.attr(PYC_NAME("driverName"))(), address);
    timer = call.global("Kolbrand").attr(PYC_NAME("RepeatTimer"))(
        name, self.attr(PYC_NAME("_eventCheckPeriod")), self.attr(PYC_NAME("_eventTimerCallback")), logger);
    self.attr(PYC_NAME("_eventTimer")) = timer;
    try {
      master::startDriverTimer(timer);
    } catch (py::error_already_set&) {
      // A timer that never ran is not left behind as the running one.
      self.attr(PYC_NAME("_eventTimer")) = py::none();
      throw;
    }
  } else if (!wanted && !timer.is_none()) {
    self.attr(PYC_NAME("_stopEventTimer"))();
  }
  return py::none();
}

// () -> None; the caller holds `_threadLock`
py::object stopEventTimer(Call& call) {
  auto [self] = call.args<1>();
  self.attr(PYC_NAME("_checkLock"))();
  py::object timer = self.attr(PYC_NAME("_eventTimer"));
  if (!truthy(timer)) return py::none();
  try {
    timer.attr(PYC_NAME("cancel"))();
  } catch (py::error_already_set&) {
    self.attr(PYC_NAME("_eventTimer")) = py::none();
    throw;
  }
  self.attr(PYC_NAME("_eventTimer")) = py::none();
  py::object logger = master::frontLogger(call, py::none());
  logTo(logger, PYC_NAME("info"), "Stopped event checking timer: %s", self.attr(PYC_NAME("address")));
  return py::none();
}

py::object eventCheckPeriodGet(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_eventCheckPeriod"));
}

// (value): 0 or less stops event checking; a positive value below the
// master's minimum is raised to it.
py::object eventCheckPeriodSet(Call& call) {
  auto [self, value] = call.args<2>();
  master::MasterLock lock(call, master::threadLock(self));
  py::object minimum = self.attr(PYC_NAME("getMinEventCheckPeriod"))();
  if (!truthy(minimum)) master::refuse(call, py::str("Events not supported by this master"));
  if (positive(value) && compare(value, minimum, Py_LT)) {
    py::object logger = master::frontLogger(call, py::none());
    logTo(logger, PYC_NAME("warning"), "Increasing event check period %s to %ss.", value, minimum);
    value = minimum;
  }
  self.attr(PYC_NAME("_stopEventTimer"))();
  self.attr(PYC_NAME("_eventCheckPeriod")) = value;
  self.attr(PYC_NAME("_setupEventTimer"))();
  return py::none();
}

// One tick: drain the pending events, one at a time. Never raises an
// ordinary exception: a failed read ends the tick, a failed event is logged
// and the next one is read.
//
// Each read, availability check and event step takes the master's lock by
// itself; waiting for it at every step behind every thread that asks in
// between (four threads reading as fast as the master answers put the tick
// three holds behind per event) lets the master's event queues overflow.
// So each take of the link lock that the driver's own event work makes
// claims first place while it waits and holds (TickClaim), in the
// member's place however the step was reached: it waits behind the threads
// already waiting there, not behind those asking after it. Between its
// takes, and in code of the application's that it runs (a step's or
// helper's own code, a callback, a log handler), it claims nothing: that
// code may wait for any thread. The
// claim is on the link lock only: where the master's own lock is another
// one (TMG-IP, Balluff), an event's steps take that lock as anyone does.
py::object eventTimerCallback(Call& call) {
  auto [self] = call.args<1>();
  py::object logger = master::frontLogger(call, py::none());
  logTo(logger, PYC_NAME("debugPeriodic"), "Event callback triggered: %s", self.attr(PYC_NAME("address")));

  const master::TickClaim link(call, linkLockOf(self));
  py::object port;
  py::object drvev;
  try {
    std::tie(port, drvev) = unpackPair(master::callByName(call, self, PYC_NAME("readEvent")));
  } catch (py::error_already_set& error) {
    if (!isOrdinary(error)) throw;
    logTo(logger, PYC_NAME("warning"), "Failed to read event: %s%s", firstArgument(error),
          traceText(call, logger, error));
    return py::none();
  }
  while (truthy(drvev)) {
    dispatch(call, self, logger, port, drvev);
    drvev = py::none();
    try {
      // A slow master gives one event per tick; the rest wait for later ticks.
      if (!truthy(master::callByName(call, self, PYC_NAME("isSpeedSlow"))) &&
          anyTrue(master::callByName(call, self, PYC_NAME("getStatusEventAvailable")))) {
        std::tie(port, drvev) = unpackPair(master::callByName(call, self, PYC_NAME("readEvent")));
      }
    } catch (py::error_already_set& error) {
      if (!isOrdinary(error)) throw;
      logTo(logger, PYC_NAME("warning"), "Failed to read event: %s", firstArgument(error));
      drvev = py::none();
    }
  }
  return py::none();
}

}  // namespace zentrope::events

namespace zentrope::master {
namespace {

thread_local TickClaim* tickHere = nullptr;
thread_local const TickClaim::Place* placeHere = nullptr;

// The most takes of the link lock that one call of the driver's own step
// makes: a poll's send and the read of the event queues.
constexpr int kClaimsPerStep = 2;

}  // namespace

TickClaim::TickClaim(const Call& tick, py::handle lock)
    : tick_(tick), lock_(py::reinterpret_borrow<py::object>(lock)), user_(UserCode::current()), outer_(tickHere) {
  tickHere = this;
}

TickClaim::~TickClaim() { tickHere = outer_; }

// Kept only while a tick runs on the thread: elsewhere nothing asks.
TickClaim::Place::Place(const Call& caller, py::handle owner, py::handle name)
    : caller_(&caller), owner_(owner.ptr()), name_(name.ptr()) {
  if (tickHere == nullptr) return;
  outer_ = placeHere;
  placeHere = this;
}

TickClaim::Place::~Place() {
  if (placeHere == this) placeHere = outer_;
}

bool TickClaim::ownTake(const Call& call, py::handle lock) {
  const TickClaim* tick = tickHere;
  if (tick == nullptr || !tick->lock_.is(lock) || UserCode::current() != tick->user_) return false;
  if (&call == &tick->tick_) return true;
  // From the take out to the tick: each native call is the driver's own
  // member that its caller calls by name now, on the same object.
  const Place* place = nullptr;
  for (const Call* run = &call; run != &tick->tick_; run = run->outer()) {
    place = placeHere;
    while (place != nullptr && place->caller_ != run->outer()) place = place->outer_;
    if (place == nullptr || run->size() == 0 || run->arg(0).ptr() != place->owner_ ||
        PyUnicode_Compare(run->name().ptr(), place->name_) != 0)
      return false;
  }
  if (place->claims_ == kClaimsPerStep) return false;
  ++place->claims_;
  return true;
}

}  // namespace zentrope::master
