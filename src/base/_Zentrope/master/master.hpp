// IoddMasterDriver, the root of every master driver, and CommonMasterDriver,
// the common layer of the TMG and ifm master drivers: construction and lock
// discipline, the root's own operations of the master contract, port
// selection and port modes, device presence and identity checks, connection
// bookkeeping and the default disconnect.
//
// The state of a master driver lives in its instance __dict__ under the
// documented names; every call into another operation of the driver goes
// through attribute lookup, so a family's override answers.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace zentrope::master {

using pyclass::checked;
using pyclass::truthy;

// The lock assertion's message, shared with every operation that finds its
// master lock in a state it cannot be in.
inline constexpr const char* kApplicationError = "Application error. Please send report to support team.";

// Raise the system's DriverException with one message.
[[noreturn]] void refuse(Call& call, py::handle message);

// A new lock for a master's or base driver's `_threadLock`: a DriverLock
// (driver_lock.cpp), a non-reentrant lock with the protocol of
// `threading.Lock` whose takes by the application (`with master._threadLock:`,
// `acquire`, `release`) keep the rules of the driver's own (MasterLock).
py::object newDriverLock(Call& call);

// A master driver's lock (`_threadLock` or `_commThreadLock`), held for one
// scope and released on every way out. The lock is taken as a plain lock,
// except that a thread defers to the threads urgent for it: the event-check
// tick's own takes (TickClaim), and a thread that has waited at the lock a
// while, and a thread that owes others their turn at it waits for them
// (master_lock.cpp). Python's locks are not reentrant, so a
// thread that asks again for a lock it already holds through one of these
// guards would wait for itself forever; it is refused instead: in the words
// of `refuseUnderDriverLock` when the user's code asked (UserCode, or Python
// code that ran in the middle of the holder's call: an override, a signal
// handler), else with DriverException "Application error. Please send
// report to support team.". A thread that holds the lock by a take of the application's
// (`with master._threadLock:`) is refused the same way, naming the call. A
// wait that would close a cycle of threads waiting for each other's locks
// is refused too (`refuseWaitCycle`). `take` false holds nothing (the
// `noLock` idiom: the caller holds the lock already).
class MasterLock {
 public:
  MasterLock(Call& call, py::handle lock, bool take = true);
  // Wait at most `timeout` for the lock; `held()` tells whether it came.
  MasterLock(Call& call, py::handle lock, pyclass::LockGuard::Timeout timeout);
  ~MasterLock();
  bool held() const { return guard_ && guard_->held(); }
  MasterLock(const MasterLock&) = delete;
  MasterLock& operator=(const MasterLock&) = delete;
  // Release early; the destructor then does nothing.
  void release();

 private:
  void take(Call& call, py::handle lock, const pyclass::LockGuard::Timeout* timeout);
  void letGo() noexcept;
  py::object lock_;                         // the lock asked for
  std::optional<pyclass::LockGuard> guard_;  // on the plain lock beneath a DriverLock, or on the lock itself
  PyObject* tracked_ = nullptr;             // borrowed; lock_ keeps it alive while set
  bool claimed_ = false;                    // the hold is the tick's own take (TickClaim)
};

// The event-check tick's first claim on its link lock, for the takes of it
// that the driver's own event work makes through a MasterLock: each such
// take claims first place while it waits for the lock and while it holds
// it. The other threads' takes defer meanwhile, and the tick competes only
// with the threads already waiting at the lock; without it a thread that
// asks once per step waits, at each step, behind every other thread's
// holds. Between those takes the tick claims nothing.
//
// A take is the event work's when the tick makes it itself, or when every
// native call from the tick to the take is the driver's own function of
// the step or helper that its caller called by name on that object
// (callByName): whatever the driver found under the name (an override, a
// lambda, a `functools.partial`, a decorator's wrapper, a function of any
// name put on the instance) stands in that member's place, and the
// driver's own member reached from there is the event work's again. So a
// read or write that the application's code makes on the tick's thread
// claims nothing, nor does a helper that such code calls itself, a
// callback or log handler (code of the user's begun since the tick began),
// or a step called while the tick looks at what a step returned. And one
// call of a step claims for at most kClaimsPerStep takes, the most one of
// the driver's own steps makes: a loop of the driver's step in the
// application's takes its further turns as anyone does.
class TickClaim {
 public:
  TickClaim(const Call& tick, py::handle lock);
  ~TickClaim();
  TickClaim(const TickClaim&) = delete;
  TickClaim& operator=(const TickClaim&) = delete;
  // Whether a take of `lock` made by `call` is this thread's tick's own.
  static bool ownTake(const Call& call, py::handle lock);

  // The call of `owner.<name>` that `caller` makes, for the scope.
  class Place {
   public:
    Place(const Call& caller, py::handle owner, py::handle name);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class TickClaim;
    const Call* caller_;
    PyObject* owner_;  // borrowed, as is name_: the caller holds both for the call
    PyObject* name_;
    const Place* outer_ = nullptr;
    mutable int claims_ = 0;  // of the place the tick opened: its step call's claiming takes
  };

 private:
  const Call& tick_;
  py::object lock_;
  const UserCode* user_;  // the user's code under way as the tick began
  TickClaim* outer_;
};

// `owner.<name>(args...)`, as the driver's event work calls its steps and
// helpers: the lookup (which may run a property of the application's) comes
// first, and what it found runs in the member's place (TickClaim).
template <typename... Args>
py::object callByName(const Call& caller, py::handle owner, py::handle name, Args&&... args) {
  py::object found = owner.attr(name);
  const TickClaim::Place place(caller, owner, name);
  return found(std::forward<Args>(args)...);
}

// Refuse a call that would wait, while this thread holds a master lock
// through a MasterLock guard, for a thread that may be waiting for that lock
// (a connect, disconnect or close under way, a stream's tick), in the words
// of `refuseUnderDriverLock`. Nothing when this thread holds none.
void refuseWhileHoldingMasterLock(Call& call);
// The same, and for a call on `master` while this thread holds its lock
// (`_threadLock` or `_commThreadLock`) by a take of the application's
// (`with master._threadLock:`), in the words MasterLock refuses it with.
void refuseWhileHoldingLockOf(Call& call, py::handle master);

// The refusal of a call that code of the user's makes on a thread where the
// driver holds one of its locks (a log handler, a callback, a stream's
// sample decoder, an overridden step) and that would wait for that lock:
// DriverException naming the call (the user's own call when the user's code
// made it: UserCode::userCall, else the call that Python code made into the
// driver, else `call.qualname()`), where it was made and what to do
// instead. kApplicationError stays for the driver's own
// misuse of its locks.
[[noreturn]] void refuseUnderDriverLock(Call& call);

// The refusal of a wait for a master lock whose holder waits, directly or
// through other threads, for a lock this thread holds: DriverException
// naming the call, the reason and what to do instead.
[[noreturn]] void refuseWaitCycle(Call& call);

// What master_lock.cpp keeps for the DriverLocks of driver_lock.cpp.
namespace locks {
// The bookkeeping of one lock: its holder, the threads waiting at it,
// deferring to it or urgent for it.
struct LockState;
LockState* newLockState();
void deleteLockState(LockState* state) noexcept;
// The parts of a DriverLock: the plain lock beneath it, the driver module's
// namespace, its state.
struct OwnLock {
  py::handle raw;
  py::handle globals;
  LockState* state;
};
// A DriverLock's parts; nothing for any other lock object.
std::optional<OwnLock> ownLock(py::handle lock);
// The application's take of a DriverLock, as `threading.Lock.acquire` with
// `timeout` (seconds, when given) takes it; the rules of the driver's own
// takes apply. `method` names the call in refusals. -> whether it was taken.
bool acquireDirectly(py::handle lock, const OwnLock& own, bool blocking, std::optional<double> timeout,
                     const char* method);
// The application's release (`threading.Lock.release`), from any thread.
void releaseDirectly(const OwnLock& own);
}  // namespace locks

// Marks, for its scope, that this thread runs the sample decoder of the
// stream of `master` (the front object's `_parseProcessDataIn`), in a tick
// of its stream timer or, `finishing`, in the final read of its stop. The
// master is borrowed: the stream's read holds it.
class SampleDecoding {
 public:
  SampleDecoding(py::handle master, bool finishing);
  ~SampleDecoding();
  SampleDecoding(const SampleDecoding&) = delete;
  SampleDecoding& operator=(const SampleDecoding&) = delete;
  // The innermost decoding under way on this thread, or nullptr.
  static SampleDecoding* current();
  bool decodes(py::handle master) const { return master_ == master.ptr(); }
  bool finishing() const { return finishing_; }
  // The decoder asked for its stream's stop: the read ends after this sample.
  void askStop() { stopAsked_ = true; }
  bool stopAsked() const { return stopAsked_; }

 private:
  PyObject* master_;
  bool finishing_;
  bool stopAsked_ = false;
  SampleDecoding* outer_;
  UserCode user_{UserCode::Kind::Decoder};
};

// The master driver's state lock, `self._threadLock`.
inline py::object threadLock(py::handle self) { return self.attr(PYC_NAME("_threadLock")); }

// An event collection size as the driver keeps it: an integer (`int(value)`),
// or a list of integers for one size per port (a list or a tuple given).
// A negative size is refused with ValueError: a collection cannot hold fewer
// than no events.
py::object eventCollectionSize(py::handle value);

// The logger the master's log lines go to: that of `iodd` when it is true,
// else that of the front object registered with the driver registry; None
// when neither is set.
py::object frontLogger(Call& call, py::handle iodd);

// construction.cpp: construction and lock discipline
py::object masterDriverInit(Call& call);
py::object commonMasterDriverInit(Call& call);
py::object _checkLock(Call& call);
py::object getMinEventCheckPeriod(Call& call);
py::object isSpeedSlow(Call& call);

// contract.cpp: the operations the root implements for every family
py::object getDriverInfo(Call& call);
py::object getDriverVersion(Call& call);
py::object connected(Call& call);
py::object reconnect(Call& call);
py::object getCachedMasterInfo(Call& call);
py::object isValid(Call& call);
py::object refreshOptions(Call& call);
py::object _checkRefreshConnection(Call& call);
py::object commonGetIoddMasterBridge(Call& call);

// ports.cpp: port selection and port modes
// The index of `port` when it is one of the master's ports, 0 to
// numPorts - 1; any other number is refused with DriverException in the
// family's words: 'Simulation master "<address>" has no port <port>.' for a
// simulated master, 'Master <address> has no port <port>.' for the others.
// A port that is no integer at all gives the TypeError of a list index.
Py_ssize_t requirePort(Call& call, py::handle self, py::handle port);
// requirePort for every port of a list of ports, before any is used.
void requirePorts(Call& call, py::handle self, py::handle ports);
py::object _parsePorts(Call& call);
py::object _getPorts(Call& call);
py::object getPortModes(Call& call);
py::object setPortModes(Call& call);
py::object checkValidationCfg(Call& call);

// identity.cpp: device presence and identity checks
py::object getCachedInspectionLevel(Call& call);
py::object _setCachedInspLevel(Call& call);
py::object checkWrongDevice(Call& call);
py::object _hasIolink(Call& call);
py::object getIdentName(Call& call);
py::object readPage1(Call& call);
py::object commonDrvHasIolink(Call& call);

// connection.cpp: connection bookkeeping with the registry and statistics
// Take back what a failed connect did, before its error goes on: the master
// is left not connected, with no event timer and, when the connect
// registered it (`registered`), no longer registered. Ordinary errors of
// these steps are dropped: the connect's own error is the one that counts.
void abandonConnect(Call& call, py::handle self, bool registered);
py::object _disconnectMaster(Call& call);
py::object _connectStat(Call& call);
py::object _getStat(Call& call);

// disconnect.cpp: the steps every disconnect has in common
py::object _disconnectDefault(Call& call);

// driver_timers.cpp: the driver's own threads and the interpreter's exit.
// Start one of a driver's timers as a daemon thread: it never holds the
// interpreter's exit up; the exit function ends it before finalisation.
void startDriverTimer(py::handle timer);
// Register that exit function (once, as the module executes).
void registerTimerExit(ModuleBody& m);
// Wait, bounded, for the master's timers that were cancelled and still run
// (a tick in progress) to end; the calling thread's own timer is not waited
// for, and a timer that still runs uncancelled is not touched.
void joinStoppedTimers(Call& call, py::handle self);
// Cancel every timer of the master still running (a disconnect that failed
// half-way left it) and wait for them as `joinStoppedTimers` does. The caller
// holds no master lock.
void endTimersOf(Call& call, py::handle self);
// This thread waits, for the scope, for `awaited` (another thread) to end
// a step: the joins of a disconnect skip a timer that waits, through such
// waits and joins, for the disconnecting thread, as they skip one that
// joins it. Both threads are borrowed: the waiting frame owns them while
// the entry stands.
class WaitUnderWay {
 public:
  WaitUnderWay(py::handle waiting, py::handle awaited);
  ~WaitUnderWay();
  WaitUnderWay(const WaitUnderWay&) = delete;
  WaitUnderWay& operator=(const WaitUnderWay&) = delete;

 private:
  std::pair<PyObject*, PyObject*> entry_;
};

// lifecycle.cpp: connect, disconnect and close of a master against other
// threads.
// The master's `_lifecycleLock` (a re-entrant lock), made when first needed.
py::object lifecycleLock(Call& call, py::handle self);
// Whether a disconnect stopped the master's timers and has not ended yet
// (`_timersStopped`): no event-check timer and no stream may start.
bool timersStopped(py::handle self);
// Whether no timer of the master may start: a disconnect stopped them and
// has not ended yet, or a close has begun (`_closed`; the master is going
// for good, and its own steps stop what runs).
bool timersHeld(py::handle self);
// Refuse, with MasterNotConnectedException, to start a timer of a master
// whose timers are held.
void refuseStoppedTimers(Call& call, py::handle self);
// The end of a master's disconnect as its common step `_disconnectMaster`
// sees it: the timers may start again, unless the disconnect runs wrapped
// (`asDisconnect`), whose own end comes later (after the port is closed).
void disconnectEnded(py::handle self);

// Whether this thread runs inside a connect, disconnect or close of a
// master (holds its lifecycle lock).
bool inLifecycleStep();

// A master's lifecycle lock held for one connect, disconnect, reconnect or
// close. It is never waited for while this thread holds a master lock (the
// code running then may be a log handler, a callback or an overridable step
// called under `_threadLock`): that is refused at once
// (`refuseUnderDriverLock`). The stopped timers that a disconnect owes a wait
// for are waited for by the outermost lifecycle step of the thread, once it
// has released its lock (`leave`), so that a tick waiting for that lock is
// never waited for in turn.
class Lifecycle {
 public:
  // `make` false takes the lock only when the master has one already.
  Lifecycle(Call& call, py::handle master, bool make = true);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  // The master's stopped timers are waited for when the thread leaves its
  // outermost lifecycle step.
  void oweJoin(py::handle master);
  // Release; as the outermost step, wait for the timers owed. Without it
  // the destructor only releases.
  void leave(Call& call);

 private:
  std::optional<pyclass::LockGuard> life_;
  std::vector<py::object> owed_;  // used while this is the thread's outermost step
  bool outermost_ = false;
};

// A family's connect or disconnect as the class table names it:
// `asConnect<family::connect>`. A connect runs under the lifecycle lock and
// is refused (MasterNotConnectedException) for a closed master, at once when
// a close runs. A disconnect runs under the lifecycle lock and returns once
// the timers it stopped have ended (once the thread's outermost lifecycle
// step ends, when it runs inside one). A disconnect that fails leaves a
// master that is still connected with its event checking running.
using Body = py::object (*)(Call&);
py::object connectAs(Call& call, Body body);
py::object disconnectAs(Call& call, Body body);
template <Body B>
py::object asConnect(Call& call) {
  return connectAs(call, B);
}
template <Body B>
py::object asDisconnect(Call& call) {
  return disconnectAs(call, B);
}

// Held while a master is closed: waits for its connect or disconnect under
// way, and marks it closed for good (`_closed`): no connect is accepted
// any more. A close that cannot finish (`failed`) takes the mark back: the
// master is then usable again, its event checking running while it is still
// connected, and a later close may try again.
class Closing {
 public:
  Closing(Call& call, py::handle master);
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  void leave(Call& call) { life_.leave(call); }
  // Take the mark back and leave. Ordinary errors of these steps are dropped:
  // the close's own error is the one that counts.
  void failed(Call& call);

 private:
  py::object master_;
  Lifecycle life_;
};
// The same, given back at once: for a close that leaves the rest to others.
void closeForGood(Call& call, py::handle master);
// Refuse a close of the base driver `base` asked for while this thread
// holds a master lock through a MasterLock guard, or the lock of `base` or
// of one of its masters by a take of the application's, before anything is
// changed.
void refuseCloseUnderMasterLock(Call& call, py::handle base);

}  // namespace zentrope::master
