// The master locks as the driver takes them: each thread that asks for one
// gets it in its turn, in the order asked (MasterLock); a thread never waits
// for a lock it holds itself, nor for one whose holder waits, through any
// number of threads, for a lock it holds; the event-check tick keeps its
// turn across its steps (KeptTurn). And the refusals, which name the user's
// call where the user's code asked (UserCode).
//
// Turns. A master lock stays a plain `threading.Lock`: the front package,
// families of the user's own and tests take it with `with master._threadLock:`.
// Such a lock goes to whichever thread finds it free: a thread that releases
// it and asks again at once (a reader in a loop) has it back before a thread
// woken to wait for it has run, so a thread that asks once per step (the
// event-check tick, three times per event) may wait behind any number of
// other threads' turns, and the master's event queues overflow meanwhile.
// So the guards queue. Per lock, C++ keeps under the GIL the threads that
// asked, in order; one of them at a time is admitted and waits for the lock
// itself, the others wait on a lock of their own, released when their turn
// comes. A thread is admitted once the thread before it holds the lock, so
// the next turn waits at the lock while the current one holds it. A thread
// that finds others queued queues too, even when the lock is free for a
// moment: nobody barges. Code that takes the lock directly is not queued:
// it waits for the lock beside the admitted thread, as before, and strands
// nobody, since the admitted thread gets the lock once it is released.
//
// Cycles. For every lock with turns, C++ knows its holder and its admitted
// thread; for every thread, the lock whose turn or which itself it waits
// for. Before a thread waits, it follows whom it would wait for (the holder
// and the admitted thread, then whom each of them waits for, and so on);
// when that leads back to itself, the wait would never end, and it is
// refused. The look and the registration of the wait run without releasing
// the GIL, so of two threads closing a cycle at the same moment the second
// always sees the first. Locks taken directly are not seen: such a wait
// waits as before.
#include "base/_Zentrope/master/master.hpp"
#include "pyclass/compat.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <optional>
#include <pthread.h>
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

struct LockTurns;

// One thread as the turns see it: the lock it waits for (its turn, or the
// lock itself once admitted), if any.
struct ThreadTurns {
  const LockTurns* waitingFor = nullptr;
};

thread_local ThreadTurns thisThread;

// A thread queued for its turn. Lives in the waiting frame, which owns
// `wake` (a Python lock, acquired, that the turn before releases).
struct Waiter {
  ThreadTurns* thread;
  PyObject* wake;
  bool admitted = false;
};

struct LockTurns {
  std::deque<Waiter*> queue;        // asked, not admitted yet; in turn order
  ThreadTurns* admitted = nullptr;  // the one thread that may wait for the lock itself
  ThreadTurns* holder = nullptr;    // holds the lock through a MasterLock
  int kept = 0;                     // the admitted thread keeps its turn across its holds
  ThreadTurns* returning = nullptr; // a keeper that let one turn through and comes back next

  bool idle() const { return queue.empty() && !admitted && !holder && !kept && !returning; }
  bool queued(const ThreadTurns* thread) const {
    return std::any_of(queue.begin(), queue.end(), [&](const Waiter* w) { return w->thread == thread; });
  }
};

// Keyed by the lock, borrowed: whoever holds, keeps or waits for a turn owns
// a reference to the lock, and the entry goes once nobody does. Made once
// and kept for the process; it holds no Python object.
std::unordered_map<PyObject*, LockTurns>* makeTurnTable();

std::unordered_map<PyObject*, LockTurns>& turnTable() {
  static auto* table = makeTurnTable();
  return *table;
}

// A child process has only the thread that forked: the turns of the others
// (admitted, queued, kept) would hold its masters' locks for threads that do
// not exist there. It starts without any.
void forgetTurnsInChild() { turnTable().clear(); }

std::unordered_map<PyObject*, LockTurns>* makeTurnTable() {
  pthread_atfork(nullptr, nullptr, forgetTurnsInChild);
  return new std::unordered_map<PyObject*, LockTurns>();
}

LockTurns& turnsOf(py::handle lock) { return turnTable()[lock.ptr()]; }

void dropIfIdle(py::handle lock) {
  auto found = turnTable().find(lock.ptr());
  if (found != turnTable().end() && found->second.idle()) turnTable().erase(found);
}

// Release a waiter's own lock: its turn has come. Never raises; the error
// in flight, if any, is kept.
void wake(Waiter& waiter) noexcept {
  pyclass::compat::PendingError pending;
  py::object result = py::reinterpret_steal<py::object>(
      PyObject_CallMethodObjArgs(waiter.wake, PYC_NAME("release").ptr(), nullptr));
  if (!result) PyErr_WriteUnraisable(waiter.wake);
}

// Admit the first queued thread, unless a thread is admitted or keeps the
// turn, or a keeper that let one turn through is coming back for the next.
void admitNext(LockTurns& turns) noexcept {
  if (turns.admitted || turns.kept || turns.queue.empty()) return;
  Waiter* next = turns.queue.front();
  if (turns.returning && next->thread != turns.returning) return;
  turns.queue.pop_front();
  next->admitted = true;
  turns.admitted = next->thread;
  if (turns.returning == next->thread) turns.returning = nullptr;
  wake(*next);
}

// The turn after a hold of the lock, or after an admitted thread left
// without it. A keeper that let a turn through and is not back yet gives
// up coming first: the threads behind are not kept waiting for it.
void nextTurn(LockTurns& turns) noexcept {
  if (turns.returning && !turns.queued(turns.returning)) turns.returning = nullptr;
  admitNext(turns);
}

// Whether a thread waiting for `turns` would wait, through the holders and
// admitted threads of the locks their threads wait for in turn, for `me`.
bool leadsBackTo(const LockTurns& turns, const ThreadTurns* me) {
  std::vector<const ThreadTurns*> pending;
  std::vector<const ThreadTurns*> seen;
  auto blockersOf = [&](const LockTurns& lock, const ThreadTurns* waiting) {
    for (const ThreadTurns* blocker : {lock.holder, lock.admitted})
      if (blocker && blocker != waiting) pending.push_back(blocker);
  };
  blockersOf(turns, me);
  while (!pending.empty()) {
    const ThreadTurns* thread = pending.back();
    pending.pop_back();
    if (thread == me) return true;
    if (std::find(seen.begin(), seen.end(), thread) != seen.end()) continue;
    seen.push_back(thread);
    if (thread->waitingFor) blockersOf(*thread->waitingFor, thread);
  }
  return false;
}

enum class Place { InTurn, First };

// The seconds left until `deadline`, 0 when it has passed.
double secondsLeft(const std::optional<Clock::time_point>& deadline) {
  return std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
}

// This thread's place in the queue of one lock, from the moment it is
// queued until it is admitted or leaves (its wait ran out, or was
// interrupted).
class QueuedTurn {
 public:
  QueuedTurn(py::handle lock, Waiter& waiter, Place place) : lock_(lock), waiter_(waiter) {
    LockTurns& turns = turnsOf(lock_);
    if (place == Place::First) {
      turns.queue.push_front(&waiter_);
    } else {
      turns.queue.push_back(&waiter_);
    }
    thisThread.waitingFor = &turns;
  }
  ~QueuedTurn() {
    thisThread.waitingFor = nullptr;
    if (kept_) return;
    LockTurns& turns = turnsOf(lock_);
    if (waiter_.admitted) {
      // Admitted as it gave up: the turn goes on to the next.
      turns.admitted = nullptr;
      nextTurn(turns);
    } else {
      turns.queue.erase(std::remove(turns.queue.begin(), turns.queue.end(), &waiter_), turns.queue.end());
      // A keeper that gives up its coming back frees the place it kept.
      if (turns.returning == waiter_.thread) {
        turns.returning = nullptr;
        admitNext(turns);
      }
    }
    dropIfIdle(lock_);
  }
  QueuedTurn(const QueuedTurn&) = delete;
  QueuedTurn& operator=(const QueuedTurn&) = delete;
  void keep() { kept_ = true; }

 private:
  py::handle lock_;
  Waiter& waiter_;
  bool kept_ = false;
};

// Wait until this thread is admitted to `lock`: at once when nobody is
// admitted or queued (or the place is the one it kept, coming back), else
// in its place in the queue. Refused when the wait would close a cycle.
// -> whether it was admitted before `deadline` (no deadline: it waits for
// its turn as long as it takes).
bool awaitTurn(Call& call, py::handle lock, Place place, const std::optional<Clock::time_point>& deadline) {
  ThreadTurns* me = &thisThread;
  py::object wakeLock;
  for (;;) {
    LockTurns& turns = turnsOf(lock);
    if (turns.admitted == me) return true;
    // A keeper that let one turn through comes back to the place it kept;
    // others queue behind whoever queued first.
    const bool free = !turns.admitted && (turns.returning == me || turns.queue.empty());
    if (!free && !wakeLock) {
      // Made before the look: no Python code runs between the look and the
      // registration of the wait. It may have run here: look again.
      wakeLock = call.global("threading").attr(PYC_NAME("Lock"))();
      wakeLock.attr(PYC_NAME("acquire"))();
      continue;
    }
    if (leadsBackTo(turns, me)) {
      dropIfIdle(lock);
      refuseWaitCycle(call);
    }
    if (free) {
      turns.admitted = me;
      if (turns.returning == me) turns.returning = nullptr;
      return true;
    }
    Waiter waiter{me, wakeLock.ptr()};
    QueuedTurn queued(lock, waiter, place);
    if (deadline) {
      wakeLock.attr(PYC_NAME("acquire"))(true, secondsLeft(deadline));
    } else {
      wakeLock.attr(PYC_NAME("acquire"))();
    }
    if (!waiter.admitted) return false;
    queued.keep();
    return true;
  }
}

// An admitted thread that leaves without the lock (it waited for it in
// vain, or was interrupted) passes the turn on.
void leaveAdmitted(py::handle lock) noexcept {
  LockTurns& turns = turnsOf(lock);
  thisThread.waitingFor = nullptr;
  if (!turns.kept) {
    turns.admitted = nullptr;
    nextTurn(turns);
  }
  dropIfIdle(lock);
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

thread_local KeptTurn* keptHere = nullptr;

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
  if (!awaitTurn(call, lock, Place::InTurn, deadline)) return;
  // Admitted: the lock itself, held at most by the turn before, or by code
  // that takes it directly. A keeper of the turn was admitted long before
  // and has not looked at that holder yet.
  if (leadsBackTo(turnsOf(lock), &thisThread)) {
    leaveAdmitted(lock);
    refuseWaitCycle(call);
  }
  thisThread.waitingFor = &turnsOf(lock);
  try {
    if (deadline) {
      guard_.emplace(lock, pyclass::LockGuard::Timeout{secondsLeft(deadline)});
    } else {
      guard_.emplace(lock);
    }
  } catch (...) {
    leaveAdmitted(lock);
    throw;
  }
  if (!guard_->held()) {
    leaveAdmitted(lock);
    return;
  }
  thisThread.waitingFor = nullptr;
  LockTurns& turns = turnsOf(lock);
  turns.holder = &thisThread;
  if (!turns.kept) {
    // The next turn waits at the lock while this one holds it.
    turns.admitted = nullptr;
    admitNext(turns);
  }
  tracked_ = lock.ptr();
  heldByThisThread.push_back(tracked_);
}

void MasterLock::letGo() noexcept {
  if (tracked_ == nullptr) return;
  py::handle lock(tracked_);
  untrack(tracked_);
  LockTurns& turns = turnsOf(lock);
  turns.holder = nullptr;
  nextTurn(turns);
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

KeptTurn::KeptTurn(Call& call, py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
  LockTurns& turns = turnsOf(lock_);
  if (turns.admitted == &thisThread || turns.returning == &thisThread || heldHere(lock_)) {
    dropIfIdle(lock_);
    return;
  }
  awaitTurn(call, lock_, Place::InTurn, std::nullopt);
  turnsOf(lock_).kept = 1;
  keeping_ = true;
  outer_ = keptHere;
  keptHere = this;
}

KeptTurn::~KeptTurn() {
  if (keeping_ || away_) {
    LockTurns& turns = turnsOf(lock_);
    if (keeping_) {
      turns.kept = 0;
      turns.admitted = nullptr;
    }
    if (turns.returning == &thisThread) turns.returning = nullptr;
    admitNext(turns);
    dropIfIdle(lock_);
  }
  if (keptHere == this) keptHere = outer_;
}

void KeptTurn::letOneThrough() noexcept {
  if (!keeping_) return;
  LockTurns& turns = turnsOf(lock_);
  turns.kept = 0;
  turns.admitted = nullptr;
  // The turn goes to whoever queued first: a keeper that let a turn through
  // before and is not back yet loses its claim to come next (it queues
  // first when it comes back).
  turns.returning = nullptr;
  admitNext(turns);
  turns.returning = &thisThread;
  keeping_ = false;
  away_ = true;
}

void KeptTurn::takeBack(Call& call) {
  if (!away_) return;
  awaitTurn(call, lock_, Place::First, std::nullopt);
  away_ = false;
  turnsOf(lock_).kept = 1;
  keeping_ = true;
}

void letKeptTurnsGo() noexcept {
  for (KeptTurn* kept = keptHere; kept != nullptr; kept = kept->outer_) kept->letOneThrough();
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
