// A master's connection as a whole against other threads: its connect, its
// disconnect and its close (the close of its base driver, or the removal of
// a simulated master) run one at a time; a closed master connects no more;
// no timer of the master starts once a disconnect has stopped them; and a
// disconnect returns with none of the master's timers running.
//
// Timers: the whole-master disconnect steps (`_disconnectDefault`) mark the
// master, under `_threadLock` and together with stopping its event timer,
// `_timersStopped`; while the mark stands no other thread starts its event
// timer or a stream. Nor does one once a close has begun (`_closed`): it takes
// the master's devices off first, and a stream started then would sample
// ports left empty. It goes when the disconnect has ended (its port closed
// too), or when a connect begins: a call that waited for the disconnect then
// acts on a disconnected master, as one made after it would.
//
// One re-entrant lock per master, `_lifecycleLock`, serialises connect,
// disconnect and close. It is made the first time one of them runs (a master
// of a family of the user's own gets it too) and kept in the master's
// __dict__ beside its other locks. It is taken before the master's
// `_threadLock` and before a base driver's lock, never while one of them is
// held; a discovery, which holds its base driver's lock, only tries it (the
// connect it would wait for may itself be waiting for a discovery).
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace zentrope::master {

namespace {

// The masters whose disconnect (as the class table wraps it) runs on this
// thread, innermost last: the common disconnect step leaves the end of the
// disconnect to the wrapper then.
thread_local std::vector<PyObject*> disconnectingHere;

class DisconnectingHere {
 public:
  explicit DisconnectingHere(py::handle self) : self_(self.ptr()) { disconnectingHere.push_back(self_); }
  ~DisconnectingHere() {
    auto found = std::find(disconnectingHere.rbegin(), disconnectingHere.rend(), self_);
    if (found != disconnectingHere.rend()) disconnectingHere.erase(std::next(found).base());
  }
  DisconnectingHere(const DisconnectingHere&) = delete;
  DisconnectingHere& operator=(const DisconnectingHere&) = delete;

 private:
  PyObject* self_;  // borrowed: the wrapper's caller holds the master
};

bool flagged(py::handle self, const char* name) {
  py::object flag = pyclass::optionalAttr(self, name);
  return flag && truthy(flag);
}

void refuseClosed(Call& call, py::handle self) {
  if (flagged(self, "_closed"))
    pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("MasterNotConnectedException")));
}

}  // namespace

py::object lifecycleLock(Call& call, py::handle self) {
  py::object lock = pyclass::optionalAttr(self, "_lifecycleLock");
  if (lock && !lock.is_none()) return lock;
  py::object made = call.global("threading").attr(PYC_NAME("RLock"))();
  py::object dict = checked(PyObject_GenericGetDict(self.ptr(), nullptr));
  // Two threads that both found none keep the same one.
  PyObject* kept = PyDict_SetDefault(dict.ptr(), PYC_NAME("_lifecycleLock").ptr(), made.ptr());
  if (kept == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(kept);
}

bool timersStopped(py::handle self) { return flagged(self, "_timersStopped"); }

void letTimersStart(py::handle self) {
  if (timersStopped(self)) self.attr(PYC_NAME("_timersStopped")) = py::bool_(false);
}

void disconnectEnded(py::handle self) {
  if (std::find(disconnectingHere.begin(), disconnectingHere.end(), self.ptr()) == disconnectingHere.end())
    letTimersStart(self);
}

bool timersHeld(py::handle self) { return timersStopped(self) || flagged(self, "_closed"); }

void refuseStoppedTimers(Call& call, py::handle self) {
  if (timersHeld(self)) pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("MasterNotConnectedException")));
}

py::object connectAs(Call& call, Body body) {
  py::object self = call.self();
  // Refused at once while a close runs, not after it.
  refuseClosed(call, self);
  pyclass::LockGuard life(lifecycleLock(call, self));
  refuseClosed(call, self);
  // A new connection: its event checking and streams may start again.
  letTimersStart(self);
  return body(call);
}

py::object disconnectAs(Call& call, Body body) {
  py::object self = call.self();
  py::object result;
  std::optional<py::error_already_set> failure;
  {
    pyclass::LockGuard life(lifecycleLock(call, self));
    DisconnectingHere here(self);
    try {
      result = body(call);
    } catch (py::error_already_set& error) {
      failure.emplace(error);
    }
    letTimersStart(self);
  }
  // Outside the lifecycle lock: a tick that ends by calling back into the
  // master (a callback that disconnects it too) does not wait for us. The
  // wait is a courtesy: it never turns the disconnect's outcome into an
  // error of its own.
  try {
    joinStoppedTimers(call, self);
  } catch (py::error_already_set& error) {
    if (!events::isOrdinary(error)) throw;
  }
  if (failure) throw *failure;
  return result;
}

// Marked first, then the lock: a connect that got past the mark before it
// was set is either under the lock (and waited for) or finds the mark once
// it has the lock. Without a lock no connect or disconnect ever began.
Closing::Closing(py::handle master) {
  master.attr(PYC_NAME("_closed")) = py::bool_(true);
  py::object lock = pyclass::optionalAttr(master, "_lifecycleLock");
  if (lock && !lock.is_none()) life_.emplace(lock);
}

void closeForGood(py::handle master) { Closing closing(master); }

}  // namespace zentrope::master
