// The master locks as the driver takes them (MasterLock): a thread never
// waits for a lock it holds itself, nor for one whose holder waits, through
// any number of threads, for a lock it holds; the event-check tick, and a
// thread that has waited long, come first (urgency). And the refusals, which
// name the user's call where the user's code asked (UserCode).
//
// Locks. A master lock stays a plain `threading.Lock`, and a MasterLock takes
// it as one: a try without waiting, then a wait at the lock itself. The front
// package, families of the user's own and tests take it with
// `with master._threadLock:` beside the driver, on the same terms. The lock
// goes to whichever thread finds it free: a thread that lets it go and asks
// again at once (a reader in a loop) often has it back before a thread woken
// to wait for it has run. That keeps the line busy, and is left so, except
// where a thread must not wait behind every other thread's holds.
//
// Urgency. A thread is urgent for one lock at most: the event-check tick for
// its link lock while it drains the master's events (KeptUrgency: it asks for
// the lock at every read, availability check and event step, and the
// master's event queues overflow while it waits behind the readers at each),
// and a thread waiting at a lock that has seen more holds go to others than
// its patience allows, for long (kPatiencePerWaiter, kUrgentAfter), until it
// has it: nobody starves, and while nobody has waited long nobody waits for
// a hand-over either. While a lock has an urgent thread, a MasterLock of any
// other thread defers: it waits, before it goes for the lock, until no
// thread is urgent for it any more. So an urgent thread competes only with
// the threads already waiting at the lock when it became urgent, each of
// which has the lock once more at most (asking again, it defers), and with
// code that takes the lock directly. An urgent thread lets its urgency go
// before it waits for anything else (another master lock, a lifecycle
// lock), and the tick while the user's code runs (its callbacks and failure
// lines): nothing that others defer to ever waits for them.
//
// Cycles. For every lock, C++ keeps under the GIL its holder through a
// MasterLock, its urgent threads and the threads waiting at it or deferring
// to them; for every thread, the lock it waits for and how. Before a thread
// waits, it follows whom it would wait for (at the lock: the holder;
// deferring: the holder and the urgent threads; then whom each of them waits
// for, and so on); when that leads back to itself, the wait would never end,
// and it is refused. The look and the registration of the wait run without
// releasing the GIL, so of two threads closing a cycle at the same moment
// the second always sees the first. Locks taken directly are not seen: such
// a wait waits as before.
#include "base/_Zentrope/master/master.hpp"
#include "pyclass/compat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace zentrope {

namespace {

thread_local const UserCode* userCodeHere = nullptr;

}  // namespace

UserCode::UserCode(Kind kind) : kind_(kind), entered_(pyclass::Call::innermost()), outer_(userCodeHere) {
  userCodeHere = this;
}

UserCode::~UserCode() { userCodeHere = outer_; }

const UserCode* UserCode::current() { return userCodeHere; }

const pyclass::Call* UserCode::userCall() const {
  for (const pyclass::Call* call = pyclass::Call::innermost(); call != nullptr; call = call->outer()) {
    if (call->outer() == entered_) return call;
  }
  return nullptr;
}

}  // namespace zentrope

namespace zentrope::master {

namespace {

using Clock = std::chrono::steady_clock;

// How many holds of a lock through MasterLock guards a thread waiting at it
// sees go to others, per thread that waited there before it (and once for
// itself), before it becomes urgent. A thread that finds the lock free takes
// it, so a thread that lets it go and asks again at once keeps the line
// busy; one that waits has it, in the order the lock hands it out, after
// about as many holds as threads waited before it. Twice that is patience
// enough, and bounds the wait in holds, whatever else the machine does.
constexpr std::uint64_t kPatiencePerWaiter = 2;
// And how long it waits at least before it becomes urgent: while a thread
// is urgent, other MasterLocks defer to it, but code that takes the lock
// directly does not, and wins the lock the more often the fewer compete
// with it. Long beside the usual waits of a busy master, so that deferring
// is for a thread passed over again and again, not for every wait.
constexpr std::chrono::milliseconds kUrgentAfter{50};

// The master locks this thread holds through MasterLock guards, innermost
// last. The pointers are borrowed: the guard that pushed one owns a
// reference to its lock until it takes the pointer out again.
thread_local std::vector<PyObject*> heldByThisThread;

void untrack(PyObject*& tracked) {
  if (tracked == nullptr) return;
  auto found = std::find(heldByThisThread.rbegin(), heldByThisThread.rend(), tracked);
  if (found != heldByThisThread.rend()) heldByThisThread.erase(std::next(found).base());
  tracked = nullptr;
}

bool heldHere(py::handle lock) {
  return std::find(heldByThisThread.begin(), heldByThisThread.end(), lock.ptr()) != heldByThisThread.end();
}

struct LockState;

enum class Wait { None, AtLock, Deferring };

// One thread as the locks see it: the lock it waits for, and how, if any;
// the lock it is urgent for, if any (borrowed: the frame that made it
// urgent owns a reference to the lock).
struct ThreadState {
  const LockState* waitingFor = nullptr;
  Wait how = Wait::None;
  PyObject* urgentFor = nullptr;
};

thread_local ThreadState thisThread;

// A thread deferring to the urgent threads of a lock. Lives in the deferring
// frame, which owns `wake` (a Python lock, acquired, that the last urgent
// thread to leave releases).
struct Deferral {
  ThreadState* thread;
  PyObject* wake;
  bool woken = false;
};

// A thread waiting at a lock itself. Lives in the waiting frame.
struct Waiter {
  ThreadState* thread;
  std::uint64_t urgentAt;      // the count of holds at which it becomes urgent
  Clock::time_point arrived;  // and the time it began to wait
  bool urgent = false;
};

struct LockState {
  ThreadState* holder = nullptr;  // holds the lock through a MasterLock
  std::uint64_t holds = 0;        // taken through MasterLock guards, ever
  std::vector<ThreadState*> urgent;
  std::vector<Deferral*> deferring;
  std::vector<Waiter*> waiting;

  bool idle() const { return !holder && urgent.empty() && deferring.empty() && waiting.empty(); }
  bool urgentBesides(const ThreadState* thread) const {
    return std::any_of(urgent.begin(), urgent.end(), [&](const ThreadState* other) { return other != thread; });
  }
};

using LockTable = std::unordered_map<PyObject*, LockState>;

// Keyed by the lock, borrowed: whoever holds, waits for or is urgent for a
// lock owns a reference to it, and the entry goes once nobody does. Made
// once and kept for the process; it holds no Python object.
LockTable* makeLockTable();

LockTable& lockTable() {
  static auto* table = makeLockTable();
  return *table;
}

// A child process has only the thread that forked: the urgency and waits of
// the others would hold its masters' locks for threads that do not exist
// there. It starts without any.
void forgetLocksInChild() {
  lockTable().clear();
  thisThread = ThreadState{};
}

LockTable* makeLockTable() {
  pthread_atfork(nullptr, nullptr, forgetLocksInChild);
  return new LockTable();
}

LockState* findLockState(PyObject* lock) {
  auto found = lockTable().find(lock);
  return found == lockTable().end() ? nullptr : &found->second;
}

LockState& lockStateOf(PyObject* lock) { return lockTable()[lock]; }

void dropIfIdle(PyObject* lock) {
  auto found = lockTable().find(lock);
  if (found != lockTable().end() && found->second.idle()) lockTable().erase(found);
}

// Release the wake locks of the threads that deferred; they look again.
// Never raises; the error in flight, if any, is kept.
void wakeAll(const std::vector<py::object>& wakes) noexcept {
  if (wakes.empty()) return;
  pyclass::compat::PendingError pending;
  for (const py::object& wake : wakes) {
    py::object result =
        py::reinterpret_steal<py::object>(PyObject_CallMethodObjArgs(wake.ptr(), PYC_NAME("release").ptr(), nullptr));
    if (!result) PyErr_WriteUnraisable(wake.ptr());
  }
}

void becomeUrgent(PyObject* lock) {
  lockStateOf(lock).urgent.push_back(&thisThread);
  thisThread.urgentFor = lock;
}

// This thread is urgent no more; the last urgent thread of a lock lets the
// threads deferring to them go on. Every change is made before the first
// wake-up: releasing a lock may run Python code, and other threads with it.
void leaveUrgency() noexcept {
  PyObject* lock = thisThread.urgentFor;
  if (lock == nullptr) return;
  thisThread.urgentFor = nullptr;
  LockState* state = findLockState(lock);
  if (state == nullptr) return;
  auto found = std::find(state->urgent.begin(), state->urgent.end(), &thisThread);
  if (found != state->urgent.end()) state->urgent.erase(found);
  std::vector<py::object> wakes;
  if (state->urgent.empty()) {
    for (Deferral* deferral : state->deferring) {
      // Woken, it waits for nothing until it looks again; and the lock's
      // state may go before it runs (below), which it must not point to.
      deferral->thread->waitingFor = nullptr;
      deferral->thread->how = Wait::None;
      deferral->woken = true;
      wakes.push_back(py::reinterpret_borrow<py::object>(deferral->wake));
    }
    state->deferring.clear();
  }
  dropIfIdle(lock);
  wakeAll(wakes);
}

thread_local KeptUrgency* keptHere = nullptr;

// Before this thread waits for anything but the lock it is urgent for.
void stopBeingUrgent() noexcept {
  letKeptUrgencyGo();
  leaveUrgency();
}

// Whether a thread waiting for `lock` (`how`) would wait, through the
// holders and urgent threads of the locks their threads wait for in turn,
// for `me`.
bool leadsBackTo(const LockState& lock, Wait how, const ThreadState* me) {
  std::vector<const ThreadState*> pending;
  std::vector<const ThreadState*> seen;
  auto blockersOf = [&](const LockState& state, Wait waiting, const ThreadState* thread) {
    if (state.holder && state.holder != thread) pending.push_back(state.holder);
    if (waiting != Wait::Deferring) return;
    for (const ThreadState* urgent : state.urgent)
      if (urgent != thread) pending.push_back(urgent);
  };
  blockersOf(lock, how, me);
  while (!pending.empty()) {
    const ThreadState* thread = pending.back();
    pending.pop_back();
    if (thread == me) return true;
    if (std::find(seen.begin(), seen.end(), thread) != seen.end()) continue;
    seen.push_back(thread);
    if (thread->waitingFor) blockersOf(*thread->waitingFor, thread->how, thread);
  }
  return false;
}

// This thread's wait at a lock itself, from its registration until it ends
// (with the lock, or without: its wait ran out, or was interrupted).
class WaitAtLock {
 public:
  explicit WaitAtLock(PyObject* lock) : lock_(lock) {
    LockState& state = lockStateOf(lock_);
    waiter_.urgentAt = state.holds + kPatiencePerWaiter * (state.waiting.size() + 1);
    waiter_.arrived = Clock::now();
    state.waiting.push_back(&waiter_);
    thisThread.waitingFor = &state;
    thisThread.how = Wait::AtLock;
  }
  ~WaitAtLock() {
    thisThread.waitingFor = nullptr;
    thisThread.how = Wait::None;
    if (LockState* state = findLockState(lock_)) {
      auto& list = state->waiting;
      list.erase(std::remove(list.begin(), list.end(), &waiter_), list.end());
    }
    if (waiter_.urgent && thisThread.urgentFor == lock_) leaveUrgency();
    dropIfIdle(lock_);
  }
  WaitAtLock(const WaitAtLock&) = delete;
  WaitAtLock& operator=(const WaitAtLock&) = delete;
  const LockState& state() const { return *thisThread.waitingFor; }

 private:
  PyObject* lock_;
  Waiter waiter_{&thisThread, 0, {}};
};

// Count a hold of `state`'s lock (`lock`): the threads waiting at it that
// have seen their patience of holds go to others become urgent, each on its
// own behalf (they wait, and leave it once they have the lock).
void countHold(PyObject* lock, LockState& state) {
  ++state.holds;
  for (Waiter* waiter : state.waiting) {
    if (waiter->urgent || waiter->thread->urgentFor != nullptr || state.holds < waiter->urgentAt) continue;
    if (Clock::now() - waiter->arrived < kUrgentAfter) continue;
    waiter->urgent = true;
    waiter->thread->urgentFor = lock;
    state.urgent.push_back(waiter->thread);
  }
}

// This thread's deferral to the urgent threads of a lock, from its
// registration until it is woken or leaves.
class Deferring {
 public:
  Deferring(PyObject* lock, Deferral& deferral) : lock_(lock), deferral_(deferral) {
    LockState& state = lockStateOf(lock_);
    state.deferring.push_back(&deferral_);
    thisThread.waitingFor = &state;
    thisThread.how = Wait::Deferring;
  }
  ~Deferring() {
    thisThread.waitingFor = nullptr;
    thisThread.how = Wait::None;
    LockState* state = findLockState(lock_);
    if (state != nullptr && !deferral_.woken) {
      auto& list = state->deferring;
      list.erase(std::remove(list.begin(), list.end(), &deferral_), list.end());
    }
    dropIfIdle(lock_);
  }
  Deferring(const Deferring&) = delete;
  Deferring& operator=(const Deferring&) = delete;
  const LockState& state() const { return *thisThread.waitingFor; }

 private:
  PyObject* lock_;
  Deferral& deferral_;
};

// The seconds left until `deadline`, 0 when it has passed.
double secondsLeft(const std::optional<Clock::time_point>& deadline) {
  return std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
}

bool expired(const std::optional<Clock::time_point>& deadline) { return deadline && secondsLeft(deadline) <= 0.0; }

// Wait while a thread other than this one is urgent for `lock`. Refused when
// the wait would close a cycle. -> false when `deadline` came first.
bool deferToUrgent(Call& call, py::handle lock, const std::optional<Clock::time_point>& deadline) {
  py::object wake;
  for (;;) {
    LockState* state = findLockState(lock.ptr());
    if (state == nullptr || !state->urgentBesides(&thisThread)) return true;
    if (expired(deadline)) return false;
    // Python code may run in these two steps, and other threads with it:
    // look again after them, so that none runs between the look and the
    // registration of the wait.
    if (thisThread.urgentFor != nullptr) {
      stopBeingUrgent();
      continue;
    }
    if (!wake) {
      wake = call.global("threading").attr(PYC_NAME("Lock"))();
      wake.attr(PYC_NAME("acquire"))();
      continue;
    }
    Deferral deferral{&thisThread, wake.ptr()};
    Deferring deferring(lock.ptr(), deferral);
    if (leadsBackTo(deferring.state(), Wait::Deferring, &thisThread)) refuseWaitCycle(call);
    bool woken = true;
    if (deadline) {
      woken = truthy(wake.attr(PYC_NAME("acquire"))(true, secondsLeft(deadline)));
    } else {
      wake.attr(PYC_NAME("acquire"))();
    }
    // Woken as the wait ran out: the wake lock is left released.
    if (!woken && deferral.woken) wake = py::object();
  }
}

// Where the user's code that made the call runs, for the refusals.
const char* whereTheCallRuns() {
  const UserCode* user = UserCode::current();
  if ((user && user->kind() == UserCode::Kind::Decoder) || (!user && SampleDecoding::current() != nullptr))
    return "a stream's sample decoder";
  return "a log handler, a callback or other code that the driver runs under its lock";
}

// The call to name: the user's own, when the user's code made it.
std::string nameOfTheCall(Call& call) {
  const UserCode* user = UserCode::current();
  const pyclass::Call* own = user ? user->userCall() : nullptr;
  return own ? own->qualname() : call.qualname();
}

// A master lock asked for again on a thread that holds it. Under the user's
// code it is the user's call; anywhere else the driver's own.
[[noreturn]] void refuseSecondTake(Call& call) {
  if (UserCode::current() != nullptr) refuseUnderDriverLock(call);
  refuse(call, py::str(kApplicationError));
}

}  // namespace

void refuseUnderDriverLock(Call& call) {
  refuse(call, py::str("{}() cannot be called from {}: the driver holds its lock there and the call would wait for "
                       "it. Call it from another thread.")
                   .format(nameOfTheCall(call), whereTheCallRuns()));
}

void refuseWaitCycle(Call& call) {
  const char* where = UserCode::current() != nullptr || SampleDecoding::current() != nullptr
                          ? whereTheCallRuns()
                          : "code that holds a master's lock";
  refuse(call, py::str("{}() cannot be called from {}: the master lock it needs is held by a thread that waits for a "
                       "lock this thread holds, and both would wait for ever. Call it from another thread.")
                   .format(nameOfTheCall(call), where));
}

MasterLock::MasterLock(Call& call, py::handle lock, bool take) {
  if (take) this->take(call, lock, nullptr);
}

MasterLock::MasterLock(Call& call, py::handle lock, pyclass::LockGuard::Timeout timeout) {
  take(call, lock, &timeout);
}

void MasterLock::take(Call& call, py::handle lock, const pyclass::LockGuard::Timeout* timeout) {
  if (heldHere(lock)) refuseSecondTake(call);
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout->seconds)));
  if (thisThread.urgentFor != lock.ptr() && !deferToUrgent(call, lock, deadline)) return;
  guard_.emplace(lock, pyclass::LockGuard::TryOnce{});
  if (!guard_->held()) {
    if (expired(deadline)) return;
    awaitLock(call, lock, deadline);
    if (!guard_->held()) return;
  }
  LockState& state = lockStateOf(lock.ptr());
  state.holder = &thisThread;
  countHold(lock.ptr(), state);
  tracked_ = lock.ptr();
  heldByThisThread.push_back(tracked_);
}

// The wait at the lock itself, after a try found it taken.
void MasterLock::awaitLock(Call& call, py::handle lock, const std::optional<Clock::time_point>& deadline) {
  if (thisThread.urgentFor != nullptr && thisThread.urgentFor != lock.ptr()) stopBeingUrgent();
  WaitAtLock waiting(lock.ptr());
  if (leadsBackTo(waiting.state(), Wait::AtLock, &thisThread)) refuseWaitCycle(call);
  if (deadline) {
    guard_.emplace(lock, pyclass::LockGuard::Timeout{secondsLeft(deadline)});
  } else {
    guard_.emplace(lock);
  }
}

void MasterLock::letGo() noexcept {
  if (tracked_ == nullptr) return;
  PyObject* lock = tracked_;
  untrack(tracked_);
  LockState* state = findLockState(lock);
  if (state != nullptr && state->holder == &thisThread) state->holder = nullptr;
  dropIfIdle(lock);
}

bool holdsMasterLock() { return !heldByThisThread.empty(); }

// The guard's own destructor releases the lock without throwing and keeps
// any error already pending.
MasterLock::~MasterLock() { letGo(); }

void MasterLock::release() {
  letGo();
  if (guard_) guard_->release();
}

KeptUrgency::KeptUrgency(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
  if (thisThread.urgentFor != nullptr || heldHere(lock_)) return;
  becomeUrgent(lock_.ptr());
  keeping_ = true;
  outer_ = keptHere;
  keptHere = this;
}

KeptUrgency::~KeptUrgency() {
  if (keeping_ && thisThread.urgentFor == lock_.ptr()) leaveUrgency();
  if (keptHere == this) keptHere = outer_;
}

void KeptUrgency::letGo() noexcept {
  if (!keeping_) return;
  keeping_ = false;
  away_ = true;
  if (thisThread.urgentFor == lock_.ptr()) leaveUrgency();
}

void KeptUrgency::takeBack() {
  if (!away_ || thisThread.urgentFor != nullptr) return;
  away_ = false;
  becomeUrgent(lock_.ptr());
  keeping_ = true;
}

void letKeptUrgencyGo() noexcept {
  for (KeptUrgency* kept = keptHere; kept != nullptr; kept = kept->outer_) kept->letGo();
}

namespace {

thread_local SampleDecoding* decodingHere = nullptr;

}  // namespace

SampleDecoding::SampleDecoding(py::handle master, bool finishing)
    : master_(master.ptr()), finishing_(finishing), outer_(decodingHere) {
  decodingHere = this;
}

SampleDecoding::~SampleDecoding() { decodingHere = outer_; }

SampleDecoding* SampleDecoding::current() { return decodingHere; }

}  // namespace zentrope::master
