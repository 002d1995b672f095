// The TMG-IP request path on the shared UDP socket: one datagram out, the
// awaited master's reply in, and on the way everything else that arrives
// sorted by sender (events decoded, streams queued, other masters' replies
// parked), each receive bounded by one deadline.
//
// A reply answers the request in hand only when it can be the reply of none
// of the sends of that master still owed one (transport/owed_replies.hpp):
// the sends of requests that gave up, the sends a request made before the
// one that got its answer, and the stops of unasked streams. Those replies
// are dropped wherever they arrive: in the request's own wait, in another
// master's (instead of being parked), or waiting before a request goes out.
// A reply may be a copy of an earlier one: it settles no owed send but the
// one it is taken for, unless it answers a settling request, and a request
// it answers while sends are owed stays owed its own reply.
//
// A thread may run long after its time (a busy host, a garbage collection, a
// virtual machine's pause): a receive that ends at its deadline may return
// only later, with what came in time still waiting behind what it read. So a
// wait that is over never ends on what it read last: what already waits on
// the socket is read without waiting and sorted as any receive's (the
// "last look"), and a reply that answers the request ends it. Nothing is
// waited for past a deadline, and nothing read is lost: events, streams and
// other masters' replies go where they belong wherever they are read.
//
// Every wait and duration here is on the module's `time.monotonic`, which a
// step of the wall clock does not move and a test may replace.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>

#include <poll.h>

namespace zentrope::tmg::ip {
namespace {

constexpr int kBufferSize = 1024;

py::object transportNow(const Call& call) { return call.global(PYC_NAME("time")).attr(PYC_NAME("time"))(); }

double clockNow(const Call& call) { return transport::monotonicSeconds(call); }

double seconds(py::handle value) { return value.cast<double>(); }

// The last looks of one request (see the top of this file), over all its
// tries and its settling exchange, read kDrainBound datagrams at most
// between them: what waits when a wait is over is read without waiting, but
// a sender that never pauses must not hold the request, and the socket lock,
// past that. A receive outside any request looks within the bound alone.
class LookBudget {
 public:
  LookBudget() : outer_(current) {
    if (outer_ == nullptr) current = this;
  }
  ~LookBudget() {
    if (outer_ == nullptr) current = nullptr;
  }
  LookBudget(const LookBudget&) = delete;
  LookBudget& operator=(const LookBudget&) = delete;
  // One more datagram read in a last look: false once the request's bound
  // is spent.
  static bool spend() {
    if (current == nullptr) return true;
    if (current->left_ <= 0) return false;
    --current->left_;
    return true;
  }

 private:
  static thread_local LookBudget* current;
  LookBudget* outer_;
  int left_ = kDrainBound;
};

thread_local LookBudget* LookBudget::current = nullptr;

py::object lowerHex(py::handle data) { return py::reinterpret_borrow<py::object>(data).attr(PYC_NAME("hex"))(); }

void dumpLine(const Call& call, const char* format, py::handle address, py::handle data) {
  py::object logger = frontLogger(call);
  if (!logger.is_none()) logTo(logger, PYC_NAME("debugSendRecv"), format, address, data);
}

DatagramKind kindOf(py::handle data) {
  ByteView view(data);
  return classify(view.span());
}

py::object owedTable(py::handle self) {
  py::object table = pyclass::optionalAttr(self, "_outstandingReplies");
  if (table && !table.is_none()) return table;
  // A driver built without the table (a test double) gets one.
  table = py::dict();
  self.attr("_outstandingReplies") = table;
  return table;
}

double requestWait(py::handle self) {
  const double sendTries = static_cast<double>(std::max(1L, self.attr(PYC_NAME("_sendRetries")).cast<long>()));
  const double receiveTries = static_cast<double>(std::max(1L, self.attr(PYC_NAME("_recvRetries")).cast<long>()));
  return sendTries * receiveTries * self.attr(PYC_NAME("_timeout")).cast<double>();
}

}  // namespace

Owed loadOwed(py::handle self, py::handle address) {
  Owed owed{py::reinterpret_borrow<py::object>(address), {}, false};
  owed.sends = transport::owedSends(owedTable(self).attr(PYC_NAME("get"))(address));
  return owed;
}

void storeOwed(py::handle self, Owed& owed) {
  if (!owed.changed) return;
  py::object table = owedTable(self);
  if (owed.sends.empty()) {
    table.attr(PYC_NAME("pop"))(owed.address, py::none());
  } else {
    table[owed.address] = transport::owedList(owed.sends);
  }
  owed.changed = false;
}

void owe(const Call& call, Owed& owed, std::size_t count, ByteSpan request, int replyCode) {
  if (count == 0) return;
  const RequestKey key = requestKey(request);
  transport::owed::add(owed.sends, count, transport::monotonicSeconds(call), key.command, key.port ? *key.port : -1,
                       requestView(request), replyCode);
  owed.changed = true;
}

namespace {

// What `reply` of the master `owed` is for: the late reply of one of its
// owed sends, the answer of `current` (the request in hand, when there is
// one, with the reply code its caller named), or neither.
transport::owed::Verdict judgeReply(const Call& call, Owed& owed, py::handle reply,
                                    std::optional<ByteSpan> current, int replyCode = kOwnReplyCode,
                                    bool settling = false) {
  transport::owed::Verdict verdict;
  {
    ByteView view(reply);
    const std::size_t before = owed.sends.size();
    verdict = judgeTmgReply(owed.sends, view.span(), current, replyCode, settling);
    owed.changed = owed.changed || owed.sends.size() != before;
  }
  if (verdict.lost > 0)
    debugLine(call, "TMG-IP %s: %s owed replies never came", owed.address, py::int_(verdict.lost));
  return verdict;
}

// A reply of a master other than the awaited one: true when it was the late
// reply of one of that master's owed sends and is dropped, false when it is
// to be parked.
bool lateReplyOfAnother(const Call& call, py::handle self, const Datagram& datagram) {
  Owed owed = loadOwed(self, datagram.sender);
  if (owed.sends.empty()) {
    storeOwed(self, owed);
    return false;
  }
  const bool late = judgeReply(call, owed, datagram.data, std::nullopt).role == transport::owed::Role::Late;
  storeOwed(self, owed);
  if (late) debugLine(call, "TMG-IP %s: late reply dropped: %s", datagram.sender, lowerHex(datagram.data));
  return late;
}

// Datagrams that wait on the socket when a request is about to go out are
// late: every exchange is over by then. A reply of the master about to be
// asked (a duplicate of a retried request, a reply that came after its
// time-out) would otherwise answer the new request; it is dropped, and
// settles one of that master's owed sends when it can. The rest is routed as
// any receive would.
// Whether a datagram waits on the socket, asked of its descriptor without
// waiting: the common case, nothing waiting, then costs one system call and
// no time-out changes.
bool datagramWaiting(py::handle udp) {
  const int fd = py::reinterpret_borrow<py::object>(udp).attr(PYC_NAME("fileno"))().cast<int>();
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

void drainPending(Call& call, py::handle self, py::handle udp, Owed& owed) {
  py::handle address = owed.address;
  if (!datagramWaiting(udp)) return;
  py::object timeout = udp.attr(PYC_NAME("gettimeout"))();
  udp.attr(PYC_NAME("settimeout"))(0.0);
  try {
    for (int bound = 0; bound < kDrainBound; ++bound) {
      Datagram datagram;
      try {
        datagram = receive(udp);
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_BlockingIOError)) throw;
        break;
      }
      if (!fromMasterPort(call, self, datagram)) continue;
      const DatagramKind kind = kindOf(datagram.data);
      if (routeUnasked(call, self, kind, datagram, address) != Routing::NotUnasked) continue;
      if (datagram.sender.equal(address)) {
        // No request of this master is out: whatever it sent is late,
        // whether one of its owed sends is paid with it or not.
        if (!owed.sends.empty()) judgeReply(call, owed, datagram.data, std::nullopt);
        debugLine(call, "TMG-IP %s: late reply dropped: %s", address, lowerHex(datagram.data));
      } else if (heard(call, datagram.sender, py::none())) {
        if (!lateReplyOfAnother(call, self, datagram))
          self.attr(PYC_NAME("_readBuffer"))[datagram.sender] = datagram.data;
      } else {
        debugLine(call, "TMG-IP %s: datagram of an unknown sender dropped: %s", datagram.sender,
                  lowerHex(datagram.data));
      }
    }
  } catch (...) {
    udp.attr(PYC_NAME("settimeout"))(timeout);
    throw;
  }
  udp.attr(PYC_NAME("settimeout"))(timeout);
}

}  // namespace

py::object socketTimeout(const Call& call) { return call.global(PYC_NAME("socket")).attr(PYC_NAME("timeout")); }

namespace {

[[noreturn]] void raiseNotConnected(const Call& call) {
  pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("MasterNotConnectedException")));
}

}  // namespace

py::object openSocket(const Call& call, py::handle self) {
  py::object udp = self.attr(PYC_NAME("_udp"));
  if (udp.is_none()) raiseNotConnected(call);
  return udp;
}

void rethrowSocketError(const Call& call, py::handle udp, const py::error_already_set& error) {
  if (error.matches(PyExc_OSError)) {
    // A closed socket object reports descriptor -1.
    bool closed = false;
    try {
      closed = py::reinterpret_borrow<py::object>(udp).attr(PYC_NAME("fileno"))().equal(py::int_(-1));
    } catch (py::error_already_set&) {
      closed = true;
    }
    if (closed) raiseNotConnected(call);
  }
  throw error;
}

Datagram receive(py::handle udp) {
  py::object pair = py::reinterpret_borrow<py::object>(udp).attr(PYC_NAME("recvfrom"))(kBufferSize);
  py::object source = pair[py::int_(1)];
  return {pair[py::int_(0)], source[py::int_(0)], source[py::int_(1)]};
}

bool fromMasterPort(const Call& call, py::handle self, const Datagram& datagram) {
  if (datagram.port.equal(self.attr(PYC_NAME("_udpport")))) return true;
  debugLine(call, "TMG-IP %s: datagram from port %s, not the masters' port, dropped", datagram.sender, datagram.port);
  return false;
}

void debugLine(const Call& call, const char* format, py::handle a, py::handle b) {
  py::object logger = frontLogger(call);
  if (!logger.is_none()) logTo(logger, PYC_NAME("debug"), format, a, b);
}

bool heard(Call& call, py::handle sender, py::handle awaited) {
  if (pyclass::truthy(awaited) && py::reinterpret_borrow<py::object>(sender).equal(awaited)) return true;
  return pyclass::truthy(framework::commonDrivers(call).attr(PYC_NAME("checkMasterDriver"))(sender));
}

Routing routeUnasked(Call& call, py::handle self, DatagramKind kind, const Datagram& datagram, py::handle awaited) {
  if (kind == DatagramKind::Short) {
    debugLine(call, "TMG-IP %s: datagram too short, dropped: %s", datagram.sender, lowerHex(datagram.data));
    return Routing::Dropped;
  }
  if (kind != DatagramKind::Event && kind != DatagramKind::Stream) return Routing::NotUnasked;
  if (!heard(call, datagram.sender, awaited)) {
    debugLine(call, "TMG-IP %s: telegram of an unknown sender dropped: %s", datagram.sender,
              lowerHex(datagram.data));
    return Routing::Dropped;
  }
  if (kind == DatagramKind::Event) {
    self.attr(PYC_NAME("_processEvent"))(datagram.data, datagram.sender);
    return Routing::Filed;
  }
  py::object queues = self.attr(PYC_NAME("_pdStreamBuffer"));
  py::object queue = queues.attr(PYC_NAME("get"))(datagram.sender);
  if (queue.is_none()) {
    self.attr(PYC_NAME("_pdUnknownStreams"))[datagram.sender] = datagram.data[py::int_(4)];
    return Routing::Filed;
  }
  if (queue.attr(PYC_NAME("qsize"))().cast<long>() >= kStreamQueueBound) {
    debugLine(call, "TMG-IP %s: stream queue full, telegram dropped: %s", datagram.sender, lowerHex(datagram.data));
    return Routing::Dropped;
  }
  queue.attr(PYC_NAME("put"))(datagram.data);
  return Routing::Filed;
}

py::object sendTMGdata(Call& call) {
  auto [self, address, data, wait] = call.args<4>();
  dumpLine(call, "TMG-IP %s: send %s", address, data);
  py::object bytes = requestBytes(data);
  py::object udp = openSocket(call, self);
  try {
    udp.attr(PYC_NAME("sendto"))(bytes, py::make_tuple(address, self.attr(PYC_NAME("_udpport"))));
  } catch (py::error_already_set& error) {
    rethrowSocketError(call, udp, error);
  }
  if (pyclass::checked(PyObject_RichCompareBool(wait.ptr(), py::int_(0).ptr(), Py_GT))) call.global(PYC_NAME("time")).attr(PYC_NAME("sleep"))(wait);
  return py::none();
}

// The receive gives up after `_recvRetries` socket time-outs in a row, and in
// any case once `_recvRetries` time-outs' worth of time has passed since it
// began: datagrams that are routed on the way (a streaming master, event
// chatter) never stretch the wait of a request to a master that does not
// answer, and so never hold the socket lock for ever. Before it gives up it
// takes its last look (see the top of this file). On a socket that does not
// wait (time-out 0), an empty socket raises BlockingIOError at the first
// receive; after datagrams that are not the caller's, what waits is sorted
// until one is or none is left, and the receive times out.
py::object recvTMG(Call& call) {
  auto [self, address, stat, readStream] = call.args<4>();
  // The wall clock for what others read of it.
  self.attr("_lastEventCheckTime") = transportNow(call);
  const double t0 = clockNow(call);
  const bool awaited = pyclass::truthy(address);
  if (awaited) {
    py::object parked = self.attr(PYC_NAME("_readBuffer"));
    if (parked.contains(address)) return py::make_tuple(parked.attr(PYC_NAME("pop"))(address), address);
  }
  const bool wantStreams = pyclass::truthy(readStream);
  const bool counting = pyclass::truthy(stat);
  py::object udp = openSocket(call, self);
  // Looked up only once a receive times out or a datagram is routed on: the
  // awaited reply arriving first is the common case.
  py::object timeoutError;
  long retries = 0;
  auto startCounting = [&] {
    if (timeoutError) return;
    timeoutError = socketTimeout(call);
    retries = std::max(1L, self.attr(PYC_NAME("_recvRetries")).cast<long>());
  };

  py::object baseTimeout;  // the socket's own time-out, fetched once it is needed
  double deadline = 0;
  bool shortened = false;
  auto startDeadline = [&] {
    startCounting();
    if (baseTimeout) return;
    baseTimeout = udp.attr(PYC_NAME("gettimeout"))();
    if (!baseTimeout.is_none()) deadline = t0 + static_cast<double>(retries) * seconds(baseTimeout);
  };
  // The time left, or a negative value once the deadline has passed; the
  // socket's time-out is shortened to it so that no receive outlasts it.
  auto remaining = [&]() -> double {
    startDeadline();
    if (baseTimeout.is_none()) return 1;
    const double left = deadline - clockNow(call);
    if (left <= 0) return left;
    if (left < seconds(baseTimeout)) {
      udp.attr(PYC_NAME("settimeout"))(left);
      shortened = true;
    }
    return left;
  };
  auto finish = [&] {
    if (shortened) udp.attr(PYC_NAME("settimeout"))(baseTimeout);
    shortened = false;
  };

  long timeouts = 0;
  // One datagram of the masters' port, sorted: true when it is the caller's
  // (the awaited master's reply, or a stream telegram it reads), false when
  // it was routed elsewhere or dropped.
  auto take = [&](const Datagram& datagram) -> bool {
    if (counting) {
      stat.attr(PYC_NAME("receiveDuration")).attr(PYC_NAME("add"))(py::float_(clockNow(call) - t0));
      stat.attr(PYC_NAME("receiveRepeats")).attr(PYC_NAME("add"))(timeouts);
    }
    timeouts = 0;
    if (awaited && datagram.sender.equal(address)) self.attr(PYC_NAME("_hasConnErr"))[address] = false;
    dumpLine(call, "TMG-IP %s: recv %s", address, datagram.data);

    const DatagramKind kind = kindOf(datagram.data);
    if (kind == DatagramKind::Stream && wantStreams &&
        (awaited ? datagram.sender.equal(address) : heard(call, datagram.sender, py::none())))
      return true;
    if (routeUnasked(call, self, kind, datagram, address) != Routing::NotUnasked) return false;
    if (awaited && !datagram.sender.equal(address)) {
      // Another master's reply waits for that master's next receive; only
      // the newest is kept, a late reply of one of its owed sends is
      // dropped, and a stranger's is not kept at all.
      if (heard(call, datagram.sender, py::none())) {
        if (!lateReplyOfAnother(call, self, datagram))
          self.attr(PYC_NAME("_readBuffer"))[datagram.sender] = datagram.data;
      } else {
        debugLine(call, "TMG-IP %s: datagram of an unknown sender dropped: %s", datagram.sender,
                  lowerHex(datagram.data));
      }
      return false;
    }
    if (!awaited && !heard(call, datagram.sender, py::none())) {
      debugLine(call, "TMG-IP %s: datagram of an unknown sender dropped: %s", datagram.sender,
                lowerHex(datagram.data));
      return false;
    }
    return true;
  };
  // The wait is over: what already waits is read without waiting, up to
  // the drain's bound, and the first datagram of the caller's ends the
  // receive after all; else it gives up.
  auto lastLook = [&]() -> py::object {
    startDeadline();
    udp.attr(PYC_NAME("settimeout"))(0.0);
    shortened = true;
    for (int read = 0; read < kDrainBound && LookBudget::spend(); ++read) {
      Datagram datagram;
      try {
        datagram = receive(udp);
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_BlockingIOError) && !error.matches(timeoutError)) throw;
        break;
      }
      if (!fromMasterPort(call, self, datagram)) continue;
      if (take(datagram)) {
        finish();
        return py::make_tuple(datagram.data, datagram.sender);
      }
    }
    finish();
    if (awaited) self.attr(PYC_NAME("_hasConnErr"))[address] = true;
    pyclass::raise(timeoutError, "timed out");
  };

  try {
    for (;;) {
      Datagram datagram;
      try {
        datagram = receive(udp);
      } catch (py::error_already_set& error) {
        startCounting();
        if (!error.matches(timeoutError)) rethrowSocketError(call, udp, error);
        ++timeouts;
        if (timeouts >= retries || remaining() <= 0) return lastLook();
        continue;
      }
      // A stranger's datagram is no sign of life: it leaves the count of
      // time-outs and the statistics as they were.
      if (!fromMasterPort(call, self, datagram)) {
        if (remaining() <= 0) return lastLook();
        continue;
      }
      if (take(datagram)) {
        finish();
        return py::make_tuple(datagram.data, datagram.sender);
      }
      if (remaining() <= 0) return lastLook();
    }
  } catch (py::error_already_set& error) {
    if (shortened) {
      try {
        udp.attr(PYC_NAME("settimeout"))(baseTimeout);
      } catch (py::error_already_set&) {
        // The first failure is the one to report.
      }
    }
    rethrowSocketError(call, udp, error);
  }
}

namespace {

long receiveTries(py::handle self) { return std::max(1L, self.attr(PYC_NAME("_recvRetries")).cast<long>()); }

// `_recvTMG` within what is left (`left` seconds) of a try whose receive
// already dropped a reply: a receive's deadline is `_recvRetries` socket
// time-outs from its own start, so the socket's time-out is cut to that
// share of what is left for the call, and put back after it. The socket
// lock is held: no other receive sees the shorter time-out.
py::object receiveWithin(Call& call, py::handle self, py::handle address, py::handle stat, double left) {
  py::object udp = openSocket(call, self);
  py::object timeout = udp.attr(PYC_NAME("gettimeout"))();
  auto restore = [&] {
    try {
      udp.attr(PYC_NAME("settimeout"))(timeout);
    } catch (py::error_already_set& error) {
      // A socket closed under the request: its own failure is the one to
      // report.
      if (!error.matches(PyExc_OSError)) throw;
    }
  };
  udp.attr(PYC_NAME("settimeout"))(left / static_cast<double>(receiveTries(self)));
  py::object received;
  try {
    received = self.attr(PYC_NAME("_recvTMG"))(address, stat);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return received;
}

// `_recvTMG` once a try's wait is over (see the top of this file): on a
// socket that does not wait, so that only what already waits is read. None
// when none of it was the master's; the socket's time-out and the master's
// connection-error flag are left as they were, since a look that waits for
// nothing says nothing of the master.
py::object receiveWaiting(Call& call, py::handle self, py::handle address, py::handle stat) {
  py::object udp = openSocket(call, self);
  py::object timeout = udp.attr(PYC_NAME("gettimeout"))();
  py::object flags = self.attr(PYC_NAME("_hasConnErr"));
  py::object flagBefore = flags.attr(PYC_NAME("get"))(address, py::none());
  auto restore = [&] {
    try {
      udp.attr(PYC_NAME("settimeout"))(timeout);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_OSError)) throw;
    }
  };
  udp.attr(PYC_NAME("settimeout"))(0.0);
  py::object received;
  try {
    received = self.attr(PYC_NAME("_recvTMG"))(address, stat);
  } catch (py::error_already_set& error) {
    restore();
    if (!error.matches(PyExc_BlockingIOError) && !error.matches(socketTimeout(call))) throw;
    if (flagBefore.is_none()) {
      flags.attr(PYC_NAME("pop"))(address, py::none());
    } else {
      flags[address] = flagBefore;
    }
    return py::none();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return received;
}

// One request with its tries: each try sends it and waits for its reply.
// Each reply of the master first settles its owed sends; a reply for
// another request (another port, another kind) is dropped too, and the wait
// goes on until the try's time is up: the receives after a dropped reply
// share the try's one wait, so whatever the master sends, a request ends
// within its tries' waits. The sends a request made beyond the
// one that got its answer, or all of them when it gave up, are owed a reply
// from then on, each from the moment its bytes may have left: whatever
// interrupts the send's pause (a signal's exception, a log handler's) leaves
// it owed, so its reply answers no later request. Returns the reply and the
// number of tries before the one that got it. `replyCode` is the code its
// caller named for the reply; with `deadline`, no try goes on past it, nor
// begins after it.
std::pair<py::object, long> exchangeTries(Call& call, py::handle self, py::handle address, py::handle data,
                                          const Bytes& request, int replyCode, py::handle stat, py::handle wait,
                                          Owed& owed, std::optional<double> deadline = std::nullopt,
                                          bool settling = false) {
  std::size_t sends = 0;
  try {
    for (long attempt = 0;; ++attempt) {
      py::object reply;
      // The answer may be a copy taken while the master owes replies: the
      // request's own reply may still come (transport::owed::Verdict).
      bool answerStillOwed = false;
      try {
        if (deadline && clockNow(call) >= *deadline) pyclass::raise(socketTimeout(call), "timed out");
        ++sends;
        self.attr(PYC_NAME("_sendTMGdata"))(address, data, wait);
        const double tryStart = clockNow(call);
        // The try's wait once it is cut short: to what is left of it after
        // a dropped reply, or to what is left before the deadline.
        std::optional<double> window;
        if (deadline) {
          const double left = *deadline - tryStart;
          py::object timeout = openSocket(call, self).attr(PYC_NAME("gettimeout"))();
          if (!timeout.is_none() && left < static_cast<double>(receiveTries(self)) * seconds(timeout)) window = left;
        }
        for (;;) {
          if (!window) {
            reply = self.attr(PYC_NAME("_recvTMG"))(address, stat)[py::int_(0)];
          } else {
            const double left = *window - (clockNow(call) - tryStart);
            if (left > 0) {
              reply = receiveWithin(call, self, address, stat, left)[py::int_(0)];
            } else {
              // The wait is over, perhaps long ago for a thread that ran
              // late: its own reply may wait behind the one just dropped.
              py::object waiting = LookBudget::spend() ? receiveWaiting(call, self, address, stat) : py::none();
              if (waiting.is_none()) pyclass::raise(socketTimeout(call), "timed out");
              reply = waiting[py::int_(0)];
            }
          }
          const transport::owed::Verdict verdict =
              judgeReply(call, owed, reply, ByteSpan(request), replyCode, settling);
          if (verdict.role == transport::owed::Role::Answer) {
            answerStillOwed = verdict.stillOwed;
            break;
          }
          debugLine(call,
                    verdict.role == transport::owed::Role::Late ? "TMG-IP %s: late reply dropped: %s"
                                                                : "TMG-IP %s: reply for another request dropped: %s",
                    address, lowerHex(reply));
          if (!window) {
            py::object timeout = openSocket(call, self).attr(PYC_NAME("gettimeout"))();
            // A blocking socket (no time-out) waits as its receive does.
            if (timeout.is_none()) continue;
            window = static_cast<double>(receiveTries(self)) * seconds(timeout);
          }
        }
      } catch (py::error_already_set& error) {
        if (!error.matches(socketTimeout(call))) throw;
        const long tries = std::max(1L, self.attr(PYC_NAME("_sendRetries")).cast<long>());
        if (attempt < tries - 1) continue;
        owe(call, owed, sends, request, replyCode);
        sends = 0;
        py::object shown = PyUnicode_Check(data.ptr()) ? py::object(py::str(data).attr("lower")()) : lowerHex(data);
        debugLine(call, "TMG-IP: send timeout (%s): %s", address, shown);
        throw;
      }
      // A reply the reply check refuses (garbage, a telegram cut short)
      // fails the request after its send as a time-out does, and leaves
      // the send owed as a time-out does: its real reply, should it still
      // come, answers no later request. So does an answer that may be a
      // copy, taken while the master owes replies.
      const bool refused = [&] {
        ByteView view(reply);
        return replyRefused(view.span());
      }();
      owe(call, owed, refused || answerStillOwed ? sends : sends - 1, request, replyCode);
      return {reply, attempt};
    }
  } catch (...) {
    // Sends of a request that failed otherwise (a socket error, the driver
    // closed) are owed their replies all the same.
    owe(call, owed, sends, request, replyCode);
    throw;
  }
}

}  // namespace

// A request whose answer could be taken for the late reply of one of the
// master's owed sends goes out only once they are settled, by a request of
// another kind (see `settlingRequestFor`): without it one lost reply would
// cost every later request of its kind, each answer dropped as the reply of
// the send before. A settling request that gets no reply fails the request
// with its time-out, unsent.
py::object sendTMGnoLock(Call& call) {
  auto [self, address, bytesdata, stat, wait] = call.args<5>();
  const double t0 = clockNow(call);
  const LookBudget looks;
  Owed owed = loadOwed(self, address);
  const Bytes request = [&] {
    py::object bytes = requestBytes(bytesdata);
    ByteView view(bytes);
    return Bytes(view.span().begin(), view.span().end());
  }();
  try {
    // A parked reply of this master is stale: exchanges are serialised, so it
    // answers a request that is over.
    py::object parked = self.attr(PYC_NAME("_readBuffer")).attr(PYC_NAME("pop"))(address, py::none());
    if (!parked.is_none() && !owed.sends.empty()) judgeReply(call, owed, parked, std::nullopt);
    py::object udp = openSocket(call, self);
    try {
      drainPending(call, self, udp, owed);
    } catch (py::error_already_set& error) {
      rethrowSocketError(call, udp, error);
    }
    const int replyCode = NamedReplyCode::forExchange(self, address, request);
    // The settling exchange is made on the request's behalf: its time comes
    // out of the request's wait.
    std::optional<double> deadline;
    if (const std::optional<Bytes> settling = settlingRequestFor(owed.sends, request, replyCode)) {
      py::bytes data(reinterpret_cast<const char*>(settling->data()), settling->size());
      debugLine(call, "TMG-IP %s: owed replies settled first by %s", address, lowerHex(data));
      exchangeTries(call, self, address, data, *settling, kOwnReplyCode, py::none(), py::int_(0), owed, std::nullopt,
                    true);
      deadline = t0 + requestWait(self);
    }
    auto [reply, attempt] =
        exchangeTries(call, self, address, bytesdata, request, replyCode, stat, wait, owed, deadline);
    if (pyclass::truthy(stat)) {
      stat.attr(PYC_NAME("sendReceiveDuration")).attr(PYC_NAME("add"))(py::float_(clockNow(call) - t0));
      stat.attr(PYC_NAME("sendRepeats")).attr(PYC_NAME("add"))(attempt);
    }
    storeOwed(self, owed);
    if (pyclass::truthy(self.attr(PYC_NAME("_pdUnknownStreams")))) self.attr(PYC_NAME("_checkAndStopStreaming"))(stat);
    return reply;
  } catch (...) {
    storeOwed(self, owed);
    throw;
  }
}

py::object sendTMG(Call& call) {
  auto [self, address, bytesdata, stat, wait] = call.args<5>();
  // The socket lock, every master's link lock. The exchange's log lines run
  // under it: one whose handler asks for a disconnect or a close is refused,
  // never left waiting for it.
  master::MasterLock guard(call, master::threadLock(self));
  return self.attr(PYC_NAME("_sendTMGnoLock"))(address, bytesdata, stat, wait);
}

py::object processTMG(Call& call) {
  auto [self, address, data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock] = call.args<11>();
  (void)retPort;  // every TMG-IP reply carries its port
  py::object request = requestBytes(data);
  py::object code = expectedCode(confCode, request);
  py::object reply;
  {
    const NamedReplyCode named(self, address, request, namedReplyCode(confCode, code));
    reply = pyclass::truthy(noLock) ? self.attr(PYC_NAME("_sendTMGnoLock"))(address, request, stat, wait)
                                    : self.attr(PYC_NAME("_sendTMG"))(address, request, stat, wait);
  }
  py::object triple = self.attr(PYC_NAME("_processTMGmsg"))(reply, code, true);
  return finishExchange(call, address, request, triple, raiseErr, errStr, iodd);
}

}  // namespace zentrope::tmg::ip
