// The master locks as the driver and the application take them: a thread
// never waits for a lock it holds itself, nor for one whose holder waits,
// through any number of threads, for a lock it holds; the event-check tick,
// and a thread that has waited long, come first (urgency); the application's
// take that lets the lock go comes after the others asking (turns). And the
// refusals, which name the call the user's code made (UserCode, or the call
// made from Python code that ran in the middle of the driver's).
//
// Locks. Every master and base driver keeps a DriverLock in `_threadLock`
// (driver_lock.cpp), a plain `threading.Lock` underneath. The driver takes
// it through MasterLock guards; the front package, families of the user's
// own and tests take it with `with master._threadLock:` or `acquire`, under
// the same rules (`acquireDirectly`). A lock the application puts in
// `_threadLock` itself is taken by the guards the same way, but its own
// takes are not seen. A thread that finds the lock free takes it, so one
// that lets it go and asks again at once often has it back before a woken
// waiter runs: that keeps the line busy, and is left so, except where a
// thread must not wait behind every other thread's holds.
//
// Urgency. A thread is urgent for one lock at most, and only inside a take
// of it: a take of the driver's own event work on the tick's link lock
// (TickClaim, beside the tick in event_timer.cpp: the tick asks for the lock
// at every step, and the master's event queues overflow while it waits
// behind the others at each), from its first look until it lets the lock
// go; and a thread that has waited at a
// lock for long while more holds than its patience went to others
// (kPatiencePerWaiter, kUrgentAfter), until it has it. Its claim stands
// while it waits at the lock or holds it through the driver (claimStands),
// and every other taker defers meanwhile (waits before it goes for the lock;
// a try fails): the urgent thread competes only with the threads already
// waiting at the lock, each of which has it once more at most. Between its
// takes the tick claims nothing: whatever it runs there keeps nobody
// waiting, and the other takes of the application's code on its thread
// keep the rules of every other take. An urgent thread lets its
// urgency go before it waits for any other lock: nothing that others defer
// to ever waits for them.
//
// Turns. A take of the application's that lets the lock go while other
// takes are under way (Asking: from a take's first look at the lock until
// it has it or gives up) has its next take come after theirs (Behind): it
// defers until each of them has had the lock or given up, and a try of its
// fails meanwhile. So code that takes the lock directly in a loop, which
// would have it back every time, has one hold per round of the others. The
// driver's own takes keep the free lock's rule: they ask again only after
// work of their own, and a hand-over at every hold would cost the line its
// pace.
//
// Claims put aside. A signal handler that the interpreter runs on the main
// thread inside its wait at a lock may wait for any thread: the wait's claim
// keeps nobody from the lock meanwhile, nor does a turn owed to that wait
// (runsOtherCode). Nothing tells of the handler, so a thread deferring to a
// claim of the main thread's looks again by itself every kLookAgain; one
// deferring to any other claim sleeps until the claim ends.
//
// Cycles. For every lock, C++ keeps under the GIL its holder, its urgent
// threads and the threads waiting at it or deferring to them; for every
// thread, the lock it waits for and how. Before a thread waits, it follows
// whom it would wait for (at the lock: the holder; deferring: the holder and
// the urgent threads; then whom each of them waits for, and so on); when
// that leads back to itself, the wait would never end, and it is refused.
// A turn owed to takes that wait, through others, for the owing thread is
// let go instead (the owing thread looks again every kLookAgain, for a
// cycle closed after it began to defer). The look and the registration of
// the wait run without releasing the GIL, so of two threads closing a cycle
// at the same moment the second sees the first. The application's own take
// keeps the protocol of a plain lock, whose holder may be released by
// another thread: it is refused only where the cycle runs through a hold or
// a wait of the driver's, which no other thread ends.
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

namespace locks {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
// A thread as `threading.get_ident()` names it.
using Ident = unsigned long;

enum class Wait { None, AtLock, Deferring };

// How a lock is held: through a MasterLock guard (the driver's: only the
// guard's thread lets it go), or by a take of the application's.
enum class Hold { None, Driver, Direct };

// A thread's wait, as the other threads see it: the lock it waits for, how,
// and where (to tell it from code run in the middle of it: runsOtherCode).
struct WaitSlot {
  const LockState* waitingFor = nullptr;
  Wait how = Wait::None;
  bool driverWait = false;             // the wait is a MasterLock's
  const void* frame = nullptr;         // the thread's Python frame as the wait began
  bool native = false;                 // it waits on a lock of the interpreter's own
  const void* registration = nullptr;  // the waiting frame that registered it
};

// One thread as the locks see it: its wait, if any (an inner wait, of code
// the interpreter runs in the middle of an outer one, keeps the outer one
// to put back); the lock it is urgent for, if any (borrowed: the frame that
// made it urgent owns a reference to the lock).
struct ThreadState {
  Ident ident = PyThread_get_thread_ident();
  PyThreadState* tstate = nullptr;  // the interpreter's, as of its last wait or claim
  WaitSlot wait;
  PyObject* urgentFor = nullptr;
};

// A thread deferring to the urgent threads of a lock. Lives in the deferring
// frame, which owns `wake` (a Python lock, acquired, released to wake it).
struct Deferral {
  ThreadState* thread;
  PyObject* wake;
  bool woken = false;
};

// A thread waiting at a lock itself. Lives in the waiting frame.
struct Waiter {
  ThreadState* thread;
  std::uint64_t urgentAt;      // the count of holds at which it becomes urgent
  Clock::time_point urgentFrom;  // and the time from which it may
  bool urgent = false;
};

// A take under way, from its first look at the lock until it has the lock
// or gives up. Lives in the taking frame.
struct Asking {
  ThreadState* thread;
  std::uint64_t ticket;  // in the order the takes began
  const void* frame;     // the thread's Python frame as it asked
};

// The turn of a thread whose take of the application's let the lock go
// while others asked for it: it comes after every take that had begun by
// then (`upTo`), until each has had the lock or given up.
struct Behind {
  Ident thread;
  std::uint64_t upTo;
};

struct LockState {
  Ident holder = 0;  // the thread that holds the lock, as far as it is known
  Hold hold = Hold::None;
  std::uint64_t holds = 0;  // taken through MasterLock guards or DriverLock takes, ever
  std::vector<ThreadState*> urgent;
  std::vector<Deferral*> deferring;
  std::vector<Waiter*> waiting;
  std::uint64_t generation = 0;  // of a DriverLock's state: the process it was last brought up to date in
  std::uint64_t tickets = 0;      // takes begun, ever
  std::vector<Asking*> asking;
  std::vector<Behind> behind;

  bool idle() const {
    return hold == Hold::None && urgent.empty() && deferring.empty() && waiting.empty() && asking.empty() &&
           behind.empty();
  }
};

}  // namespace locks

namespace {

using locks::Asking;
using locks::Behind;
using locks::Clock;
using locks::Deadline;
using locks::Deferral;
using locks::Hold;
using locks::Ident;
using locks::LockState;
using locks::ThreadState;
using locks::Wait;
using locks::WaitSlot;
using locks::Waiter;

// How many holds of a lock a thread waiting at it sees go to others, per
// thread that waited there before it (and once for itself), before it
// becomes urgent: one that waits has the lock, in the order the lock hands
// it out, after about as many holds as threads waited before it, and twice
// that bounds its wait in holds, whatever else the machine does.
constexpr std::uint64_t kPatiencePerWaiter = 2;
// And how long it waits at least, again per thread that asked before it
// (and once for itself). While a thread is urgent the others defer to it and
// wait for a hand-over, which costs the line the urgent thread's run and the
// deferring threads a wake-up each: deferring is for a thread passed over
// again and again, not for every wait. Threads that ask in a loop then take
// turns of about this long each, a few dozen holds of a busy master, and the
// hand-overs cost a few percent of the line.
constexpr std::chrono::milliseconds kUrgentAfter{10};

// How often a thread that defers looks again by itself where it may not be
// woken: a claim of the main thread's may be put aside unseen, and a turn it
// owes may come to close a cycle.
constexpr std::chrono::milliseconds kLookAgain{10};

// The master locks this thread holds through MasterLock guards, innermost
// last, each with the Python frame of the call that took it. The lock
// pointers are borrowed: the guard that pushed one owns a reference to its
// lock until it takes the pointer out again.
struct Held {
  PyObject* lock;
  const void* frame;
};
thread_local std::vector<Held> heldByThisThread;

thread_local ThreadState thisThread;

using LockTable = std::unordered_map<PyObject*, LockState>;

// What the bookkeeping keeps beyond the DriverLocks' own states, changed
// under the GIL. Made once and kept for the process; it holds no Python
// object.
struct Registry {
  // The states of the other locks the guards take, keyed by the lock,
  // borrowed: whoever holds, waits for or is urgent for such a lock through
  // a guard owns a reference to it, and the entry goes once nobody does.
  LockTable table;
  // The threads in a wait (at a lock or deferring), for the cycle check to
  // follow a holder known by its ident; each entry lives as long as the
  // waiting frame.
  std::unordered_map<Ident, ThreadState*> waiting;
  // Forks since the process began, and the thread that made the last.
  std::uint64_t generation = 0;
  Ident forkingThread = 0;
  Ident mainThread = 0;  // the thread that runs signal handlers, once asked
};

Registry* makeRegistry();

Registry& lockRegistry() {
  static Registry* made = makeRegistry();
  return *made;
}

// A child process has only the thread that forked: the urgency, waits and
// holds of the others would hold its masters' locks for threads that do not
// exist there. It starts without any; the forking thread keeps what it
// holds.
void forgetOtherThreads(LockState& state, Ident forkingThread) {
  state.urgent.clear();
  state.deferring.clear();
  state.waiting.clear();
  state.behind.clear();
  std::erase_if(state.asking, [&](const Asking* other) { return other->thread->ident != forkingThread; });
  if (state.holder != forkingThread) {
    state.holder = 0;
    state.hold = Hold::None;
  }
}

// In the child, after a fork: the table's states at once, a DriverLock's own
// when it is next used (`upToDate`).
void forgetOtherThreadsInChild() {
  Registry& r = lockRegistry();
  ++r.generation;
  r.forkingThread = PyThread_get_thread_ident();
  if (r.mainThread != 0) r.mainThread = r.forkingThread;
  for (auto entry = r.table.begin(); entry != r.table.end();) {
    forgetOtherThreads(entry->second, r.forkingThread);
    entry = entry->second.idle() ? r.table.erase(entry) : std::next(entry);
  }
  r.waiting.clear();
  thisThread = ThreadState{};
}

Registry* makeRegistry() {
  pthread_atfork(nullptr, nullptr, forgetOtherThreadsInChild);
  return new Registry();
}

// A DriverLock's state, brought up to date in a forked child.
LockState& upToDate(LockState& state) {
  const Registry& r = lockRegistry();
  if (state.generation != r.generation) {
    state.generation = r.generation;
    forgetOtherThreads(state, r.forkingThread);
  }
  return state;
}

LockState* findLockState(py::handle lock) {
  if (auto own = locks::ownLock(lock)) return &upToDate(*own->state);
  LockTable& table = lockRegistry().table;
  auto found = table.find(lock.ptr());
  return found == table.end() ? nullptr : &found->second;
}

LockState& lockStateOf(py::handle lock) {
  if (auto own = locks::ownLock(lock)) return upToDate(*own->state);
  return lockRegistry().table[lock.ptr()];
}

void dropIfIdle(PyObject* lock) {
  if (locks::ownLock(lock)) return;
  LockTable& table = lockRegistry().table;
  auto found = table.find(lock);
  if (found != table.end() && found->second.idle()) table.erase(found);
}

void untrack(PyObject*& tracked) {
  if (tracked == nullptr) return;
  auto found = std::find_if(heldByThisThread.rbegin(), heldByThisThread.rend(),
                            [&](const Held& held) { return held.lock == tracked; });
  if (found != heldByThisThread.rend()) heldByThisThread.erase(std::next(found).base());
  tracked = nullptr;
}

// This thread's hold of `lock` through a MasterLock guard, if any.
const Held* heldHere(py::handle lock) {
  auto found = std::find_if(heldByThisThread.begin(), heldByThisThread.end(),
                            [&](const Held& held) { return held.lock == lock.ptr(); });
  return found == heldByThisThread.end() ? nullptr : &*found;
}

bool heldDirectlyHere(py::handle lock) {
  const LockState* state = locks::ownLock(lock) ? findLockState(lock) : nullptr;
  return state != nullptr && state->hold == Hold::Direct && state->holder == thisThread.ident;
}

// Count a hold of `state`'s lock (`lock`): the threads waiting at it that
// have seen their patience of holds go to others, for long, become urgent,
// each on its own behalf (they wait, and leave it once they have the lock).
// One that let its urgency go while it waits (code the interpreter ran in
// the middle of its wait waited for another lock) has it again.
void countHold(PyObject* lock, LockState& state) {
  ++state.holds;
  for (Waiter* waiter : state.waiting) {
    if (waiter->thread->urgentFor != nullptr || state.holds < waiter->urgentAt) continue;
    if (Clock::now() < waiter->urgentFrom) continue;
    waiter->urgent = true;
    waiter->thread->urgentFor = lock;
    state.urgent.push_back(waiter->thread);
  }
}

void noteHold(py::handle lock, Hold hold) {
  LockState& state = lockStateOf(lock);
  state.holder = thisThread.ident;
  state.hold = hold;
  countHold(lock.ptr(), state);
}

void noteRelease(LockState& state) {
  state.holder = 0;
  state.hold = Hold::None;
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

// Take the deferrals of `state` for which `chosen(deferral)` holds out of
// it, for their wake locks to be released (into `wakes`) once every change
// is made.
template <typename Chosen>
void takeDeferrals(LockState& state, Chosen chosen, std::vector<py::object>& wakes) {
  auto& list = state.deferring;
  for (auto entry = list.begin(); entry != list.end();) {
    Deferral* deferral = *entry;
    if (!chosen(*deferral)) {
      ++entry;
      continue;
    }
    // Woken, it waits for nothing until it looks again; and the lock's
    // state may go before it runs, which it must not point to.
    if (deferral->thread->wait.registration == deferral) deferral->thread->wait = WaitSlot{};
    deferral->woken = true;
    wakes.push_back(py::reinterpret_borrow<py::object>(deferral->wake));
    entry = list.erase(entry);
  }
}

// Whether `thread`, which has a claim on a lock, runs other code instead of
// the wait at `claimFrame` it claims in: another frame, in a wait on a lock
// of the interpreter's own, whose waits run no Python code but a signal
// handler. Once the interpreter finalises, a thread in a wait never runs
// again and its state may be gone: its claim is put aside unread.
bool runsOtherCode(const ThreadState& thread, const void* claimFrame) {
  const WaitSlot& wait = thread.wait;
  if (wait.waitingFor == nullptr || !wait.native) return false;
  if (pyclass::compat::interpreterFinalizing()) return true;
  return pyclass::compat::frameMark(thread.tstate) != claimFrame;
}

// Whether the urgency of `urgent` keeps others off the lock of `state` now:
// while it holds the lock through the driver or waits at it (but for a
// signal handler run inside that wait: see "Claims put aside").
bool claimStands(const LockState& state, const ThreadState& urgent) {
  if (state.holder == urgent.ident && state.hold == Hold::Driver) return true;
  const WaitSlot& wait = urgent.wait;
  return wait.waitingFor == &state && wait.how == Wait::AtLock && !runsOtherCode(urgent, wait.frame);
}

// Whether a thread other than `me` has first claim on the lock of `state`
// through its urgency.
bool urgentBesides(const LockState& state, const ThreadState* me) {
  return std::any_of(state.urgent.begin(), state.urgent.end(),
                     [&](const ThreadState* other) { return other != me && claimStands(state, *other); });
}

// Whether a claim on the lock of `state` stands that wakes the threads
// deferring when it ends: one of a thread other than this one and `main`
// (0: unknown), whose claim no signal handler puts aside unseen.
bool claimHeldStill(const LockState& state, Ident main) {
  return std::any_of(state.urgent.begin(), state.urgent.end(), [&](const ThreadState* other) {
    return other != &thisThread && other->ident != main && claimStands(state, *other);
  });
}

// Take the deferrals of `state` out for a look again (into `wakes`), unless
// a claim stands that will wake them when it may change.
void wakeUnlessHeld(LockState& state, std::vector<py::object>& wakes) {
  if (!claimHeldStill(state, lockRegistry().mainThread))
    takeDeferrals(state, [](const Deferral&) { return true; }, wakes);
}

Behind* turnOf(LockState& state, Ident thread) {
  auto found = std::find_if(state.behind.begin(), state.behind.end(),
                            [&](const Behind& turn) { return turn.thread == thread; });
  return found == state.behind.end() ? nullptr : &*found;
}

// The takes that come before `turn`'s thread: begun by the time it let the
// lock go, and not yet at their end.
template <typename Visit>
void owedTakes(const LockState& state, const Behind& turn, Visit visit) {
  for (const Asking* asking : state.asking)
    if (asking->thread->ident != turn.thread && asking->ticket <= turn.upTo) visit(*asking);
}

// Whether this thread's take of the lock of `state` still comes after
// others' (see Behind), of which one is waiting for it.
bool owesTurn(LockState& state) {
  const Behind* turn = turnOf(state, thisThread.ident);
  if (turn == nullptr) return false;
  bool owed = false;
  owedTakes(state, *turn, [&](const Asking& asking) {
    owed = owed || !runsOtherCode(*asking.thread, asking.frame);
  });
  return owed;
}

// The application's take held by `holder` lets the lock of `state` go:
// while others ask for it, the holder's next take comes after theirs. A
// loop that takes the lock again at once has it back before a woken waiter
// runs, however long that one has waited; so it takes its turn behind the
// others instead, and has no more than its share beside them.
void comeAfterTheAsking(LockState& state, Ident holder) {
  const bool others = std::any_of(state.asking.begin(), state.asking.end(),
                                  [&](const Asking* asking) { return asking->thread->ident != holder; });
  if (!others) return;
  if (Behind* turn = turnOf(state, holder)) {
    turn->upTo = state.tickets;
  } else {
    state.behind.push_back(Behind{holder, state.tickets});
  }
}

// A take has ended (with the lock or without): the threads whose turn came
// after every take they owed go on.
void settleTurns(LockState& state, std::vector<py::object>& wakes) {
  for (auto turn = state.behind.begin(); turn != state.behind.end();) {
    bool owed = false;
    owedTakes(state, *turn, [&](const Asking&) { owed = true; });
    if (owed) {
      ++turn;
      continue;
    }
    const Ident thread = turn->thread;
    turn = state.behind.erase(turn);
    takeDeferrals(state, [&](const Deferral& deferral) { return deferral.thread->ident == thread; }, wakes);
  }
}

void becomeUrgent(PyObject* lock) {
  lockStateOf(lock).urgent.push_back(&thisThread);
  thisThread.urgentFor = lock;
  thisThread.tstate = pyclass::compat::threadState();
}

// This thread is urgent no more: the threads deferring to the lock look
// again (wakeUnlessHeld). Every change is made before the first wake-up:
// releasing a lock may run Python code, and other threads with it.
void leaveUrgency() noexcept {
  PyObject* lock = thisThread.urgentFor;
  if (lock == nullptr) return;
  thisThread.urgentFor = nullptr;
  LockState* state = findLockState(lock);
  if (state == nullptr) return;
  std::erase(state->urgent, &thisThread);
  std::vector<py::object> wakes;
  wakeUnlessHeld(*state, wakes);
  dropIfIdle(lock);
  wakeAll(wakes);
}

void leaveUrgencyFor(PyObject* lock) noexcept {
  if (thisThread.urgentFor == lock) leaveUrgency();
}

// One step of the walk of `reachesThisThread`: a thread that a wait waits
// for, and whether the way to it ran through a driver's hold or wait.
struct Step {
  Ident thread;
  bool certain;
};

// The threads that `waiter`, waiting for the lock of `state` (`waiting`),
// waits for, into `pending`: its holder, and deferring, its urgent threads;
// `certain` where the way ran through a hold or a wait of the driver's (a
// lock the application holds may be released by another of its threads, a
// MasterLock's only by its guard). A claim put aside (claimStands) is no
// wait for its thread.
void blockersOf(const LockState& state, Wait waiting, Ident waiter, bool certain, std::vector<Step>& pending) {
  if (state.holder != 0 && state.holder != waiter)
    pending.push_back({state.holder, certain || state.hold == Hold::Driver});
  if (waiting != Wait::Deferring) return;
  // Urgency is the driver's: the tick's, or a waiter's until it has the lock.
  for (const ThreadState* urgent : state.urgent)
    if (urgent->ident != waiter && claimStands(state, *urgent)) pending.push_back({urgent->ident, true});
}

// Whether the threads in `pending` wait, through the blockers of the locks
// they wait for in turn, for this thread, by a way that is `certain`.
bool reachesThisThread(std::vector<Step> pending) {
  const Ident me = thisThread.ident;
  std::vector<Step> seen;
  const auto& waitingThreads = lockRegistry().waiting;
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    if (step.thread == me) {
      if (step.certain) return true;
      continue;
    }
    const bool known = std::any_of(seen.begin(), seen.end(), [&](const Step& before) {
      return before.thread == step.thread && (before.certain || !step.certain);
    });
    if (known) continue;
    seen.push_back(step);
    auto found = waitingThreads.find(step.thread);
    if (found == waitingThreads.end()) continue;
    const ThreadState& thread = *found->second;
    const WaitSlot& wait = thread.wait;
    if (wait.waitingFor)
      blockersOf(*wait.waitingFor, wait.how, thread.ident, step.certain || wait.driverWait, pending);
  }
  return false;
}

// Whether a thread waiting for `lock` (`how`) would wait, through the
// holders and urgent threads of the locks their threads wait for in turn,
// for this thread. A wait of the driver's (`driverWait`) counts every way
// back; the application's own wait only one that runs through a hold or a
// wait of the driver's.
bool leadsBackTo(const LockState& lock, Wait how, bool driverWait) {
  std::vector<Step> pending;
  blockersOf(lock, how, thisThread.ident, driverWait, pending);
  return reachesThisThread(std::move(pending));
}

// Whether a take this thread owes its turn to waits, through others, for
// this thread: the turn would never come.
bool owedTakeWaitsForThisThread(LockState& state) {
  const Behind* turn = turnOf(state, thisThread.ident);
  if (turn == nullptr) return false;
  std::vector<Step> pending;
  owedTakes(state, *turn, [&](const Asking& asking) { pending.push_back({asking.thread->ident, true}); });
  return reachesThisThread(std::move(pending));
}

// Whether waiting on `lock` runs no Python code of its own: a lock of the
// interpreter's (its `acquire` a method written in C), not one written in
// Python.
bool waitsNatively(py::handle lock) {
  PyObject* acquire = pyclass::compat::lookupOnType(Py_TYPE(lock.ptr()), PYC_NAME("acquire").ptr());
  return acquire != nullptr && Py_TYPE(acquire) == &PyMethodDescr_Type;
}

// This thread in a wait on `waitedOn`, for the cycle checks of the others:
// registered with the lock's state by the waiting frame (`registration`),
// here by its ident. -> the wait it is in already, if any, which
// `leaveWait` puts back: the wait of code that the interpreter runs in the
// middle of another.
WaitSlot enterWait(LockState& state, Wait how, bool driverWait, py::handle waitedOn, const void* registration) {
  const WaitSlot outer = thisThread.wait;
  thisThread.tstate = pyclass::compat::threadState();
  thisThread.wait = WaitSlot{&state,        how, driverWait, pyclass::compat::frameMark(thisThread.tstate),
                             waitsNatively(waitedOn), registration};
  lockRegistry().waiting[thisThread.ident] = &thisThread;
  return outer;
}

void leaveWait(const WaitSlot& outer) noexcept {
  thisThread.wait = outer;
  if (outer.waitingFor == nullptr) lockRegistry().waiting.erase(thisThread.ident);
}

// When a take first asked for a lock, in time and in the lock's holds, and
// behind how many threads: a waiter that deferred first has waited since.
struct Asked {
  std::uint64_t holds = 0;
  std::size_t ahead = 0;
  Clock::time_point at = Clock::now();
};

Asked askedNow(py::handle lock) {
  Asked asked;
  if (const LockState* state = findLockState(lock)) {
    asked.holds = state->holds;
    asked.ahead = state->waiting.size() + state->deferring.size();
  }
  return asked;
}

// This thread's wait at a lock itself (`waitedOn`: the plain lock beneath a
// DriverLock, or the lock), from its registration until it ends (with the
// lock, or without: its wait ran out, or was interrupted). The waiting frame
// owns a reference to the lock.
class WaitAtLock {
 public:
  WaitAtLock(PyObject* lock, py::handle waitedOn, bool driverWait, const Asked& asked) : lock_(lock) {
    LockState& state = lockStateOf(lock_);
    // The count of holds starts again with a lock's state that went while
    // nobody used it (another lock than a DriverLock).
    const bool counted = asked.holds <= state.holds;
    const std::uint64_t turns = (counted ? asked.ahead : state.waiting.size()) + 1;
    waiter_.urgentAt = (counted ? asked.holds : state.holds) + kPatiencePerWaiter * turns;
    waiter_.urgentFrom = asked.at + kUrgentAfter * turns;
    outer_ = enterWait(state, Wait::AtLock, driverWait, waitedOn, this);
    state.waiting.push_back(&waiter_);
    state_ = &state;
  }
  ~WaitAtLock() {
    leaveWait(outer_);
    if (LockState* state = findLockState(lock_)) std::erase(state->waiting, &waiter_);
    if (waiter_.urgent) leaveUrgencyFor(lock_);
    dropIfIdle(lock_);
  }
  WaitAtLock(const WaitAtLock&) = delete;
  WaitAtLock& operator=(const WaitAtLock&) = delete;
  const LockState& state() const { return *state_; }

 private:
  PyObject* lock_;
  Waiter waiter_{&thisThread, 0, {}};
  WaitSlot outer_;
  const LockState* state_ = nullptr;
};

// This thread's deferral to the threads with first claim on a lock, from
// its registration until it is woken or leaves.
class Deferring {
 public:
  Deferring(PyObject* lock, Deferral& deferral, bool driverWait) : lock_(lock), deferral_(deferral) {
    LockState& state = lockStateOf(lock_);
    outer_ = enterWait(state, Wait::Deferring, driverWait, deferral.wake, &deferral_);
    state.deferring.push_back(&deferral_);
    state_ = &state;
  }
  ~Deferring() {
    leaveWait(outer_);
    LockState* state = findLockState(lock_);
    if (state != nullptr && !deferral_.woken) std::erase(state->deferring, &deferral_);
    dropIfIdle(lock_);
  }
  Deferring(const Deferring&) = delete;
  Deferring& operator=(const Deferring&) = delete;
  const LockState& state() const { return *state_; }

 private:
  PyObject* lock_;
  Deferral& deferral_;
  WaitSlot outer_;
  const LockState* state_ = nullptr;
};

// This thread's take of a lock under way (Asking), from its first look at
// the lock until the take ends. The taking frame owns a reference to the
// lock.
class AskingFor {
 public:
  explicit AskingFor(PyObject* lock) : lock_(lock) {
    LockState& state = lockStateOf(lock_);
    thisThread.tstate = pyclass::compat::threadState();
    asking_ = Asking{&thisThread, ++state.tickets, pyclass::compat::frameMark(thisThread.tstate)};
    state.asking.push_back(&asking_);
  }
  ~AskingFor() {
    std::vector<py::object> wakes;
    if (LockState* state = findLockState(lock_)) {
      std::erase(state->asking, &asking_);
      if (!state->behind.empty()) settleTurns(*state, wakes);
    }
    dropIfIdle(lock_);
    wakeAll(wakes);
  }
  AskingFor(const AskingFor&) = delete;
  AskingFor& operator=(const AskingFor&) = delete;

 private:
  PyObject* lock_;
  Asking asking_{};
};

// The seconds left until `deadline`, 0 when it has passed.
double secondsLeft(const Deadline& deadline) {
  return std::max(0.0, std::chrono::duration<double>(*deadline - Clock::now()).count());
}

bool expired(const Deadline& deadline) { return deadline && secondsLeft(deadline) <= 0.0; }

// Who asks for a lock: a call of the driver's (through a MasterLock guard),
// or a take of the application's (`method` of a DriverLock), with the
// driver module's namespace.
struct Asker {
  Call* call;
  py::handle globals;
  const char* method;

  bool byDriver() const { return call != nullptr; }
  py::object global(const char* name) const {
    if (call) return call->global(name);
    return py::reinterpret_borrow<py::object>(globals)[name];
  }
};

// Where the user's code that made the call runs, for the refusals.
const char* whereTheCallRuns() {
  const UserCode* user = UserCode::current();
  if ((user && user->kind() == UserCode::Kind::Decoder) || (!user && SampleDecoding::current() != nullptr))
    return "a stream's sample decoder";
  return "a log handler, a callback or other code that the driver runs under its lock";
}

// The call that Python code made into the driver, when the code asking for
// a lock runs in it: the outermost of the calls under way that share its
// Python frame (the application's own, or a signal handler's in the middle
// of a call of the driver's). Nothing when Python code runs above the
// innermost call (a take of a DriverLock's own).
const pyclass::Call* callFromPython() {
  const pyclass::Call* call = pyclass::Call::innermost();
  if (call == nullptr || call->frame() != pyclass::compat::frameMark(pyclass::compat::threadState())) return nullptr;
  while (call->outer() != nullptr && call->outer()->frame() == call->frame()) call = call->outer();
  return call;
}

// The call to name: the user's own, when the user's code that the driver
// runs made it; else the call that Python code made.
std::string nameOfTheCall(const Asker& asker) {
  const UserCode* user = UserCode::current();
  const pyclass::Call* own = user ? user->userCall() : callFromPython();
  if (own) return own->qualname();
  return asker.call ? asker.call->qualname() : std::string(asker.method);
}

[[noreturn]] void refuseWith(const Asker& asker, py::handle message) {
  pyclass::raise(asker.global("Kolbrand").attr(PYC_NAME("DriverException")), message);
}

[[noreturn]] void refuseUnderDriverHold(const Asker& asker) {
  refuseWith(asker, py::str("{}() cannot be called from {}: the driver holds its lock there and the call would wait for "
                            "it. Call it from another thread.")
                        .format(nameOfTheCall(asker), whereTheCallRuns()));
}

[[noreturn]] void refuseCycle(const Asker& asker) {
  const char* where = UserCode::current() != nullptr || SampleDecoding::current() != nullptr
                          ? whereTheCallRuns()
                          : "code that holds a master's lock";
  refuseWith(asker, py::str("{}() cannot be called from {}: the master lock it needs is held by a thread that waits "
                            "for a lock this thread holds, and both would wait for ever. Call it from another thread.")
                        .format(nameOfTheCall(asker), where));
}

// A lock asked for again by the thread that holds it through a MasterLock
// (`held`). Asked by the user's code: under the user's code the driver runs,
// or by Python code the interpreter ran in the middle of the call holding
// it (a signal handler, a finaliser: another frame than the holder's), it
// is the user's call. From the holder's own frame, the driver's own misuse.
[[noreturn]] void refuseRepeatTake(const Asker& asker, const Held& held) {
  const bool inTheHoldersFrame = pyclass::compat::frameMark(pyclass::compat::threadState()) == held.frame;
  if (UserCode::current() != nullptr || !inTheHoldersFrame) refuseUnderDriverHold(asker);
  refuseWith(asker, py::str(kApplicationError));
}

// A call of the driver's on a thread that holds the lock it needs by a take
// of the application's (`with master._threadLock:`), named as the
// application made it (callFromPython). Under the user's code that the
// driver runs there (a log line of a call made with `noLock`) it is refused
// as under the driver's own hold.
[[noreturn]] void refuseHeldByTheApplication(const Asker& asker) {
  if (UserCode::current() != nullptr || SampleDecoding::current() != nullptr) refuseUnderDriverHold(asker);
  const pyclass::Call* own = callFromPython();
  const std::string name = own ? own->qualname() : nameOfTheCall(asker);
  refuseWith(asker, py::str("{}() cannot be called by a thread that holds the master's lock: the call would wait for "
                            "that lock for ever. Release the lock first, or call it from another thread.")
                        .format(name));
}

// Wait while another thread has first claim on `lock` (urgentBesides), and
// while this thread owes others their turn at it (Behind). Refused when the
// wait for a claim would close a cycle; a turn owed to a take that waits for
// this thread is let go. -> false when `deadline` came first.
bool deferToOthers(const Asker& asker, py::handle lock, const Deadline& deadline) {
  py::object wake;
  for (;;) {
    LockState* state = findLockState(lock);
    if (state == nullptr) return true;
    const bool claimed = urgentBesides(*state, &thisThread);
    const bool owed = owesTurn(*state);
    if (!claimed && !owed) return true;
    if (expired(deadline)) return false;
    if (owed && owedTakeWaitsForThisThread(*state)) {
      std::erase_if(state->behind, [](const Behind& turn) { return turn.thread == thisThread.ident; });
      continue;
    }
    // Python code may run in these two steps, and other threads with it:
    // look again after them, so that none runs between the look and the
    // registration of the wait. A claim on this lock does not stand while
    // its thread defers.
    if (thisThread.urgentFor != nullptr && thisThread.urgentFor != lock.ptr()) {
      leaveUrgency();
      continue;
    }
    if (!wake) {
      wake = asker.global("threading").attr(PYC_NAME("Lock"))();
      wake.attr(PYC_NAME("acquire"))();
      continue;
    }
    Deferral deferral{&thisThread, wake.ptr()};
    Deferring deferring(lock.ptr(), deferral, asker.byDriver());
    // A bounded wait of the application's ends by itself.
    if (claimed && (asker.byDriver() || !deadline) &&
        leadsBackTo(deferring.state(), Wait::Deferring, asker.byDriver()))
      refuseCycle(asker);
    // Woken when a claim or a turn owed ends, or a hold or wait that holds a
    // claim; by itself after kLookAgain (see its comment).
    double bound = deadline ? secondsLeft(deadline) : -1;
    const double again = std::chrono::duration<double>(kLookAgain).count();
    Ident& main = lockRegistry().mainThread;
    if (main == 0) main = asker.global("threading").attr("main_thread")().attr("ident").cast<Ident>();
    if (owed || !claimHeldStill(deferring.state(), main))
      bound = bound < 0 ? again : std::min(bound, again);
    const bool woken = truthy(wake.attr(PYC_NAME("acquire"))(true, bound));
    // Woken as the wait ran out: the wake lock is left released.
    if (!woken && deferral.woken) wake = py::object();
  }
}

Deadline deadlineIn(double seconds) {
  // A year is for ever to a lock's wait, and keeps the clock's arithmetic
  // far from its end.
  constexpr double kLongest = 365.0 * 24 * 3600;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongest)));
}

bool tryOnce(py::handle raw) { return truthy(raw.attr(PYC_NAME("acquire"))(false)); }

}  // namespace

void refuseUnderDriverLock(Call& call) { refuseUnderDriverHold(Asker{&call, {}, nullptr}); }

void refuseWaitCycle(Call& call) { refuseCycle(Asker{&call, {}, nullptr}); }

MasterLock::MasterLock(Call& call, py::handle lock, bool take) {
  if (take) this->take(call, lock, nullptr);
}

MasterLock::MasterLock(Call& call, py::handle lock, pyclass::LockGuard::Timeout timeout) {
  take(call, lock, &timeout);
}

void MasterLock::take(Call& call, py::handle lock, const pyclass::LockGuard::Timeout* timeout) {
  const Asker asker{&call, {}, nullptr};
  if (const Held* held = heldHere(lock)) refuseRepeatTake(asker, *held);
  if (heldDirectlyHere(lock)) refuseHeldByTheApplication(asker);
  Deadline deadline;
  if (timeout) deadline = deadlineIn(timeout->seconds);
  // Kept while the guard stands: the master may drop or replace its lock
  // meanwhile.
  lock_ = py::reinterpret_borrow<py::object>(lock);
  const Asked asked = askedNow(lock);
  const AskingFor asking(lock.ptr());
  // The tick's own take claims first place from its first look at the lock
  // until it lets the lock go (letGo), or ends without it.
  const bool claiming = thisThread.urgentFor == nullptr && TickClaim::ownTake(call, lock);
  if (claiming) becomeUrgent(lock.ptr());
  struct Unclaim {
    PyObject* lock;
    bool on;
    ~Unclaim() {
      if (on) leaveUrgencyFor(lock);
    }
  } unclaim{lock.ptr(), claiming};
  if (thisThread.urgentFor != lock.ptr() && !deferToOthers(asker, lock, deadline)) return;
  auto own = locks::ownLock(lock);
  py::handle raw = own ? own->raw : lock;
  guard_.emplace(raw, pyclass::LockGuard::TryOnce{});
  if (!guard_->held()) {
    if (expired(deadline)) return;
    if (thisThread.urgentFor != nullptr && thisThread.urgentFor != lock.ptr()) leaveUrgency();
    WaitAtLock waiting(lock.ptr(), raw, true, asked);
    if (leadsBackTo(waiting.state(), Wait::AtLock, true)) refuseCycle(asker);
    if (deadline) {
      guard_.emplace(raw, pyclass::LockGuard::Timeout{secondsLeft(deadline)});
    } else {
      guard_.emplace(raw);
    }
    if (!guard_->held()) return;
  }
  noteHold(lock, Hold::Driver);
  tracked_ = lock.ptr();
  heldByThisThread.push_back(Held{tracked_, call.frame()});
  claimed_ = std::exchange(unclaim.on, false);
}

void MasterLock::letGo() noexcept {
  if (tracked_ == nullptr) return;
  PyObject* lock = tracked_;
  untrack(tracked_);
  LockState* state = findLockState(lock);
  if (state != nullptr && state->hold == Hold::Driver && state->holder == thisThread.ident) noteRelease(*state);
  if (std::exchange(claimed_, false)) leaveUrgencyFor(lock);
  dropIfIdle(lock);
}

void refuseWhileHoldingMasterLock(Call& call) {
  if (!heldByThisThread.empty()) refuseUnderDriverLock(call);
}

void refuseWhileHoldingLockOf(Call& call, py::handle master) {
  refuseWhileHoldingMasterLock(call);
  for (py::handle name : {PYC_NAME("_threadLock"), PYC_NAME("_commThreadLock")}) {
    py::object lock = pyclass::optionalAttr(master, name);
    if (lock && heldDirectlyHere(lock)) refuseHeldByTheApplication(Asker{&call, {}, nullptr});
  }
}

// The guard's own destructor releases the lock without throwing and keeps
// any error already pending.
MasterLock::~MasterLock() { letGo(); }

void MasterLock::release() {
  letGo();
  if (guard_) guard_->release();
}

// --- the application's own takes of a DriverLock --------------------------------------------

namespace locks {

LockState* newLockState() {
  auto* state = new LockState();
  state->generation = lockRegistry().generation;
  return state;
}

void deleteLockState(LockState* state) noexcept { delete state; }

bool acquireDirectly(py::handle lock, const OwnLock& own, bool blocking, std::optional<double> timeout,
                     const char* method) {
  if (!blocking) {
    // A lock promised to an urgent thread, or to those this thread owes a
    // turn, is not free to a try either.
    LockState& state = upToDate(*own.state);
    if (urgentBesides(state, &thisThread) || owesTurn(state) || !tryOnce(own.raw)) return false;
    noteHold(lock, Hold::Direct);
    return true;
  }
  const Asker asker{nullptr, own.globals, method};
  Deadline deadline;
  if (timeout) deadline = deadlineIn(*timeout);
  const Asked asked = askedNow(lock);
  // The user's code that the driver runs under this lock asks for it again.
  if (const Held* held = deadline ? nullptr : heldHere(lock)) refuseRepeatTake(asker, *held);
  const AskingFor asking(lock.ptr());
  if (!deferToOthers(asker, lock, deadline)) return false;
  if (!tryOnce(own.raw)) {
    if (expired(deadline)) return false;
    if (thisThread.urgentFor != nullptr && thisThread.urgentFor != lock.ptr()) leaveUrgency();
    WaitAtLock waiting(lock.ptr(), own.raw, false, asked);
    if (!deadline && leadsBackTo(waiting.state(), Wait::AtLock, false)) refuseCycle(asker);
    if (!truthy(own.raw.attr(PYC_NAME("acquire"))(true, deadline ? secondsLeft(deadline) : -1.0))) return false;
  }
  noteHold(lock, Hold::Direct);
  return true;
}

void releaseDirectly(const OwnLock& own) {
  // The state first: the release may let another thread in at once.
  LockState& state = upToDate(*own.state);
  if (state.hold == Hold::Direct && state.holder != 0) comeAfterTheAsking(state, state.holder);
  noteRelease(state);
  own.raw.attr(PYC_NAME("release"))();
}

}  // namespace locks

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
