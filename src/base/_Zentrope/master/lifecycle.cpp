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
// held: code that runs under a master lock (a log line, a callback, an
// overridable step, a finaliser) and asks for a connect, disconnect or close
// is refused at once, naming the call and what to do, instead of waiting for
// a thread that waits for that lock. A discovery, which holds its
// base driver's lock, only tries it (the connect it would wait for may itself
// be waiting for a discovery).
//
// Threads are joined outside every lock: a disconnect waits for the timers it
// stopped once its thread has left its outermost lifecycle step, and never
// for a timer that is itself waiting, through joins, for the disconnecting
// thread.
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

// The thread's outermost lifecycle step while one runs: the steps inside it
// leave their waits for stopped timers to it.
thread_local Lifecycle* outermostStep = nullptr;

bool flagged(py::handle self, const char* name) {
  py::object flag = pyclass::optionalAttr(self, name);
  return flag && truthy(flag);
}

void refuseClosed(Call& call, py::handle self) {
  if (flagged(self, "_closed"))
    pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("MasterNotConnectedException")));
}

// A master whose disconnect or close failed while it is still connected
// checks its events again, as after its connect. Ordinary errors of this
// step are dropped: the failure that brought us here is the one reported.
void resumeEventChecking(Call& call, py::handle self) {
  try {
    if (!truthy(self.attr(PYC_NAME("connected"))())) return;
    MasterLock lock(call, threadLock(self));
    self.attr(PYC_NAME("_setupEventTimer"))();
  } catch (py::error_already_set& error) {
    if (!events::isOrdinary(error)) throw;
  }
}

// Refused before the mark, marked before the lock (see Closing).
py::handle markedClosed(Call& call, py::handle master) {
  refuseWhileHoldingLockOf(call, master);
  master.attr(PYC_NAME("_closed")) = py::bool_(true);
  return master;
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

bool inLifecycleStep() { return outermostStep != nullptr; }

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

Lifecycle::Lifecycle(Call& call, py::handle master, bool make) {
  refuseWhileHoldingLockOf(call, master);
  py::object lock = make ? lifecycleLock(call, master) : pyclass::optionalAttr(master, "_lifecycleLock");
  if (lock && !lock.is_none()) life_.emplace(lock);
  if (outermostStep == nullptr) {
    outermostStep = this;
    outermost_ = true;
  }
}

// Left without `leave` (an error on the way out): released, the waits owed
// are dropped.
Lifecycle::~Lifecycle() {
  if (outermost_ && outermostStep == this) outermostStep = nullptr;
}

void Lifecycle::oweJoin(py::handle master) {
  Lifecycle* step = outermostStep != nullptr ? outermostStep : this;
  for (const py::object& known : step->owed_)
    if (known.is(master)) return;
  step->owed_.push_back(py::reinterpret_borrow<py::object>(master));
}

void Lifecycle::leave(Call& call) {
  if (life_) life_->release();
  if (!outermost_) return;
  outermost_ = false;
  if (outermostStep == this) outermostStep = nullptr;
  // The wait is a courtesy: it never turns the step's outcome into an error
  // of its own.
  std::vector<py::object> owed;
  owed.swap(owed_);
  for (const py::object& master : owed) {
    try {
      joinStoppedTimers(call, master);
    } catch (py::error_already_set& error) {
      if (!events::isOrdinary(error)) throw;
    }
  }
}

py::object connectAs(Call& call, Body body) {
  py::object self = call.self();
  // Refused at once while a close runs, not after it.
  refuseClosed(call, self);
  Lifecycle life(call, self);
  py::object result;
  try {
    refuseClosed(call, self);
    // A new connection: its event checking and streams may start again.
    letTimersStart(self);
    result = body(call);
  } catch (py::error_already_set&) {
    life.leave(call);
    throw;
  }
  life.leave(call);
  return result;
}

py::object disconnectAs(Call& call, Body body) {
  py::object self = call.self();
  Lifecycle life(call, self);
  py::object result;
  std::optional<py::error_already_set> failure;
  {
    DisconnectingHere here(self);
    try {
      result = body(call);
    } catch (py::error_already_set& error) {
      failure.emplace(error);
    }
  }
  letTimersStart(self);
  if (failure && events::isOrdinary(*failure)) resumeEventChecking(call, self);
  // Outside the lifecycle lock: a tick that ends by calling back into the
  // master (a callback that disconnects it too) does not wait for us.
  life.oweJoin(self);
  life.leave(call);
  if (failure) throw *failure;
  return result;
}

// Marked first, then the lock: a connect that got past the mark before it
// was set is either under the lock (and waited for) or finds the mark once
// it has the lock. Without a lock no connect or disconnect ever began.
Closing::Closing(Call& call, py::handle master)
    : master_(py::reinterpret_borrow<py::object>(master)), life_(call, markedClosed(call, master), false) {}

void Closing::failed(Call& call) {
  master_.attr(PYC_NAME("_closed")) = py::bool_(false);
  resumeEventChecking(call, master_);
  life_.leave(call);
}

void closeForGood(Call& call, py::handle master) {
  Closing closing(call, master);
  closing.leave(call);
}

void refuseCloseUnderMasterLock(Call& call, py::handle base) {
  refuseWhileHoldingMasterLock(call);
  // The application's own holds: of the base driver's lock (the link of
  // its IP masters) and of the lock of any of its masters, each of which
  // the close disconnects.
  refuseWhileHoldingLockOf(call, base);
  py::object registry = call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers"));
  // A new list: a master's attributes may run Python code.
  for (py::handle master : snapshot(registry.attr(PYC_NAME("getMasterDrivers"))())) {
    py::object owner = pyclass::optionalAttr(master, "baseDrv");
    if (owner && owner.is(base)) refuseWhileHoldingLockOf(call, master);
  }
}

}  // namespace zentrope::master
