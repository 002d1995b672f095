// IfmUsbSerialMasterDriver: one request and its reply in the serial frame on
// the master's port (with the master's lock or without), the route of the
// data-tree requests and the identification through it, and construction
// with its registration.
//
// Input is flushed before each write and after any framing error, so the rest
// of a broken frame never passes for the next request's answer. A request
// that gets no reply of its own, whatever it got instead (nothing, a broken
// or cut frame, text that is no reply at all) or whatever failed after its
// frame went out, is owed one (transport/owed_replies.hpp): its reply,
// however late, is told by the "adr" and "cid" it echoes and dropped,
// whether it waits before a write or comes in a later request's wait; a
// reply that echoes another request's is dropped too. A request whose caller
// left "cid" at -1 goes out with a "cid" of the driver's own, so that no two
// requests on the line look alike. Where the replies of an owed send and of
// the next request would still look alike (the caller's own "cid"s), what is
// owed is settled first by a request whose reply cannot. What no reply shows
// (anything of a master that echoes no "adr" and "cid") is told in
// reply_echo.hpp. Every read ends at the request's deadline: its wait from
// when its frame is written (a write that waited for the line takes none
// of it), plus the time the line took for what did come, and the peer's
// length is checked before anything that long is read. A request that has
// run out of time still reads what is already waiting on the line, without
// waiting, before it gives up: a host that runs the thread late (a busy
// machine, a collection, a paused virtual machine) is no late line, and a
// reply of its own that came meanwhile answers it, frame by frame as ever.
// Nor is it a line that takes no more: a frame the line takes is written
// however late the thread looks at its clock again
// (transport::writeSerialFrame).
#include "base/_Zentrope/ifm/ifm.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/ifm/reply_echo.hpp"
#include "base/_Zentrope/ifm/usb_frame.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrope::ifm {
namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;

py::object usbMasterRegistry(Call& call) { return call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers")); }

bool usbMasterOrdinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

double seconds(py::handle value) {
  const double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// Drop whatever the master has sent that nobody asked for. A port that
// fails here fails the write right after, with its own error.
void flushInput(py::handle port) {
  try {
    port.attr(PYC_NAME("reset_input_buffer"))();
  } catch (py::error_already_set& e) {
    if (!usbMasterOrdinary(e)) throw;
  }
}

[[noreturn]] void raiseTimeout(Call& call) {
  pyclass::raise(call.global("serial").attr("SerialTimeoutException"), "timed out");
}

[[noreturn]] void raiseInvalidHeader(Call& call, py::handle port, const std::string& message) {
  flushInput(port);
  raiseDriverException(call, py::str(message));
}

// One `read` of up to `count` bytes; its result as C++ bytes.
std::string readSome(py::handle port, std::size_t count) {
  py::object chunk = port.attr(PYC_NAME("read"))(count);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// The receive's wait: `_recvRetries` read time-outs.
double receiveWait(py::handle self) {
  const long retries = std::max(1L, py::int_(self.attr(PYC_NAME("_recvRetries"))).cast<long>());
  return static_cast<double>(retries) * seconds(self.attr(PYC_NAME("_timeout")));
}

// The time one request may take on the line, on the monotonic clock: its
// wait from when it starts, and from when its frame is written once it is
// (start()); a frame that has begun may take the time the line needs for its
// bytes, and a fifth of the wait, longer, so that a reply
// of a real size at line speed still completes and what is on its way is
// not cut at the very deadline. That allowance is the frame's own: a reply
// that is dropped (a late one, one for another request) takes its allowance
// with it, so a peer that announces much and sends little, or keeps sending
// replies of no use, holds a request for its wait and the line time of one
// reply at most.
class ReplyClock {
 public:
  ReplyClock(Call& call, double wait)
      : monotonic_(call.global("time").attr(PYC_NAME("monotonic"))), wait_(wait), until_(now() + wait) {}

  double now() const { return seconds(monotonic_()); }
  // The request's frame is written: the reply's wait starts whole.
  void start() {
    until_ = now() + wait_;
    frameLine_ = 0;
  }
  // Bytes of the frame being read came.
  void received(std::size_t bytes) { frameLine_ += static_cast<double>(bytes) / kLineBytesPerSecond; }
  // The frame read was dropped: the next one waits within the wait alone.
  void frameDropped() { frameLine_ = 0; }
  // A pause the caller asked for before the reply is read counts for nothing.
  void paused(double duration) { until_ += std::max(0.0, duration); }
  double left(bool frameBegun) const {
    return until_ + (frameBegun ? wait_ * kFrameGrace + frameLine_ : 0.0) - now();
  }

 private:
  static constexpr double kFrameGrace = 0.2;
  py::object monotonic_;
  double wait_;
  double until_;
  double frameLine_ = 0;  // the line time of the frame being read
};

// The reads of one exchange: no read runs past the time left. The port's own
// read time-out holds while more time than that is left; below it, the
// port's time-out is set to the time left for each read, and put back by
// restore(), or at the latest when the reads end (a failure on the way out
// is then not the one the caller needs to see).
class BoundedReads {
 public:
  explicit BoundedReads(py::handle port) : port_(port), usual_(port.attr(PYC_NAME("timeout"))) {
    usualSeconds_ = usual_.is_none() ? std::numeric_limits<double>::infinity() : seconds(usual_);
    current_ = usualSeconds_;
  }
  BoundedReads(const BoundedReads&) = delete;
  BoundedReads& operator=(const BoundedReads&) = delete;

  ~BoundedReads() {
    try {
      restore();
    } catch (py::error_already_set&) {
      // Dropped: see above.
    }
  }

  // One read of up to `count` bytes; with no time `left`, a look at what is
  // already waiting.
  std::string read(std::size_t count, double left) {
    const double bound = std::min(usualSeconds_, std::max(0.0, left));
    if (bound != current_) {
      port_.attr("timeout") = bound == usualSeconds_ ? usual_ : py::object(py::float_(bound));
      current_ = bound;
    }
    return readSome(port_, count);
  }

  // read(), and when it brings nothing, a look without a wait: a read ends
  // at its bound, but its thread may run long after that, and what reached
  // the line in between is read before anyone concludes that nothing came.
  std::string readOrLook(std::size_t count, double left) {
    std::string chunk = read(count, left);
    if (chunk.empty() && left > 0) chunk = read(count, 0);
    return chunk;
  }

  void restore() {
    if (current_ == usualSeconds_) return;
    current_ = usualSeconds_;
    port_.attr("timeout") = usual_;
  }

 private:
  py::handle port_;
  py::object usual_;
  double usualSeconds_ = 0;
  double current_ = 0;
};

// What a reply of the master is: the maker's masters echo the "adr" and
// "cid" of the request in their reply (reply_echo.hpp), and a reply is
// judged against the owed sends and the request in hand (`request`, when
// there is one) by what it shows of them. A reply whose echo fits an owed
// send is that send's late reply; one that fits neither an owed send nor
// the request in hand is a reply for another request (a copy of an earlier
// reply, say): both are dropped. The master answers in order, so owed sends
// before the one a reply belongs to, or all of them when it answers the
// request in hand, never get theirs and are forgotten.
using transport::Owed;

struct Asked {
  std::string_view text;  // the request's bytes
  Echo echo;              // what its reply shows of it
};

transport::owed::Role judgeReply(Owed& owed, std::string_view reply, const Asked* request) {
  const Echo echo = readEcho(reply);
  std::optional<transport::owed::Current> current;
  if (request) current = transport::owed::Current{echoFits(echo, request->echo), request->text};
  const std::size_t before = owed.sends.size();
  const auto verdict = transport::owed::judge(
      owed.sends, [&](const transport::owed::Send& send) { return echoFits(echo, readEcho(send.request)); }, current);
  owed.changed = owed.changed || owed.sends.size() != before;
  return verdict.role;
}

void logDropped(Call& call, py::handle self, transport::owed::Role role, py::handle reply) {
  py::object front = frontObject(call);
  py::object logger = front.is_none() ? py::none() : pyclass::optionalAttr(front, PYC_NAME("_logger"));
  if (logger.is_none()) return;
  const char* format = role == transport::owed::Role::Late ? "ifm-USB %s: late reply dropped: %s"
                                                             : "ifm-USB %s: reply for another request dropped: %s";
  logTo(logger, PYC_NAME("debug"), format, self.attr(PYC_NAME("address")), reply);
}

std::size_t waitingCount(py::handle port) {
  py::object number = pyclass::checked(PyNumber_Index(port.attr(PYC_NAME("in_waiting")).ptr()));
  const Py_ssize_t size = PyLong_AsSsize_t(number.ptr());
  if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// Before a write, what waits on the line belongs to no request: replies in it
// settle owed sends (a reply still on its way is read to its end first,
// within the request's time), and the rest is dropped.
void settleInput(Call& call, py::handle self, py::handle port, Owed& owed, ReplyClock& clock) {
  if (!owed.sends.empty()) {
    try {
      BoundedReads reads(port);
      std::string waiting = readSome(port, waitingCount(port));
      std::size_t at = 0;
      while (!owed.sends.empty() && waiting.size() - at >= usb::kHeaderSize) {
        std::size_t length = 0;
        try {
          length = usb::parseHeader(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(waiting.data() + at), usb::kHeaderSize));
        } catch (const codec::Error&) {
          break;
        }
        const std::size_t end = at + usb::kHeaderSize + length;
        if (waiting.size() < end) {
          clock.received(end - at);
          while (waiting.size() < end) {
            const std::string rest = reads.readOrLook(end - waiting.size(), clock.left(true));
            if (rest.empty()) break;
            waiting += rest;
          }
          clock.frameDropped();
        }
        // A reply cut short shows nothing of its request (it is no JSON
        // object): it settles the oldest owed send.
        const std::string_view reply = std::string_view(waiting).substr(at + usb::kHeaderSize, length);
        logDropped(call, self, judgeReply(owed, reply, nullptr), py::bytes(reply.data(), reply.size()));
        if (waiting.size() < end) break;
        at = end;
      }
      reads.restore();
    } catch (py::error_already_set& e) {
      if (!usbMasterOrdinary(e)) throw;
    }
  }
  flushInput(port);
}

// Replies for other requests one exchange reads past at most, beyond one
// per owed send: a master that keeps sending them, faster than the line
// time they add to the deadline, cannot hold the exchange for ever.
constexpr std::size_t kMaxStrayReplies = 8;

// The reply of the request just written. Replies of owed sends come first
// (the master answers in order) and replies for other requests may come in
// between: each is read whole and dropped, and the wait for this request's
// own goes on to the same deadline (`clock`): every header read that brings
// nothing also counts against the receive retries. `stat` and `dump` are
// for the caller's requests; a request of the driver's own records nothing.
py::object receiveReply(Call& call, py::handle self, py::handle port, const Asked& request, py::handle stat,
                        py::handle wait, Owed& owed, bool dump, ReplyClock& clock) {
  py::object time = call.global("time");
  if (seconds(wait) > 0) {
    const double before = clock.now();
    time.attr(PYC_NAME("sleep"))(wait);
    clock.paused(clock.now() - before);
  }
  py::object t0 = time.attr(PYC_NAME("time"))();
  const long retries = py::int_(self.attr(PYC_NAME("_recvRetries"))).cast<long>();
  const std::size_t mayDrop = owed.sends.size() + kMaxStrayReplies;
  std::size_t dropped = 0;
  BoundedReads reads(port);

  // The header: a header that comes in pieces is completed while the time
  // of a begun frame lasts. Once the time is out, reads only look at what
  // is already waiting (BoundedReads::readOrLook): the wait ends when a look
  // finds nothing.
  long emptyReads = 0;
  long emptyBeforeHeader = 0;
  for (;;) {
    std::string header;
    if (dropped <= mayDrop) {
      while (header.size() < usb::kHeaderSize) {
        const double left = clock.left(!header.empty());
        std::string chunk = reads.readOrLook(usb::kHeaderSize - header.size(), left);
        clock.received(chunk.size());
        if (chunk.empty()) {
          ++emptyReads;
          if (header.empty()) emptyBeforeHeader = emptyReads;
          if (emptyReads >= retries || left <= 0) break;
        }
        header += chunk;
      }
    }
    if (header.empty()) raiseTimeout(call);
    const auto headerBytes =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
    std::size_t length = 0;
    try {
      length = usb::parseHeader(headerBytes);
    } catch (const codec::Error& error) {
      raiseInvalidHeader(call, port, error.what());
    }

    // The payload: complete it while bytes keep coming and the time of a
    // begun frame lasts, and from what is already waiting after that; what
    // comes adds its line time to it.
    std::string reply;
    while (reply.size() < length) {
      std::string chunk = reads.readOrLook(length - reply.size(), clock.left(true));
      if (chunk.empty()) break;
      clock.received(chunk.size());
      reply += chunk;
    }
    // The rest of a short payload, not on the line when the request last
    // looked, may still come; it belongs to no request.
    // What did come is only part of a reply, and an empty payload is none:
    // neither passes for one or settles anything.
    const bool complete = reply.size() == length;
    if (!complete) flushInput(port);
    if (complete && !reply.empty()) {
      const transport::owed::Role role = judgeReply(owed, reply, &request);
      if (role != transport::owed::Role::Answer) {
        logDropped(call, self, role, py::bytes(reply));
        clock.frameDropped();
        ++dropped;
        continue;
      }
    }
    reads.restore();
    py::object dt = time.attr(PYC_NAME("time"))() - t0;
    if (pyclass::truthy(stat)) {
      stat.attr(PYC_NAME("receiveDuration")).attr(PYC_NAME("add"))(dt);
      stat.attr(PYC_NAME("receiveRepeats")).attr(PYC_NAME("add"))(emptyBeforeHeader);
    }
    if (reply.empty() || !complete) raiseTimeout(call);

    py::bytes result(reply);
    if (!dump) return result;
    // Without a front object there is no log to dump to; the reply is no less
    // an answer.
    py::object front = frontObject(call);
    py::object logger = front.is_none() ? py::none() : pyclass::optionalAttr(front, PYC_NAME("_logger"));
    if (!logger.is_none())
      logTo(logger, PYC_NAME("debugSendRecv"), "ifm-USB %s: recv %s", self.attr(PYC_NAME("address")), result);
    return result;
  }
}

// Write one frame; a serial error marks the connection as failed, unless
// the port was taken from under the request (the request then fails as not
// connected: the line itself did not fail). A write that timed out (a
// master that no longer takes what the host writes) may have left part of
// its frame queued on the line: that part goes, so that the master never
// reads the next frame as the rest of this one.
void writeFrame(Call& call, py::handle self, py::handle port, const std::string& frame) {
  try {
    transport::writeSerialFrame(call, port, py::bytes(frame));
  } catch (py::error_already_set& e) {
    py::object serial = call.global("serial");
    if (e.matches(serial.attr("SerialException")) && !transport::lineTakenAway(self, port))
      self.attr("_hasConnErr") = true;
    if (e.matches(serial.attr("SerialTimeoutException"))) {
      try {
        port.attr(PYC_NAME("reset_output_buffer"))();
      } catch (py::error_already_set& discard) {
        if (!usbMasterOrdinary(discard)) throw;
      }
    }
    throw;
  }
  self.attr("_hasConnErr") = false;
}

void owe(Call& call, Owed& owed, std::string_view request) {
  transport::owed::add(owed.sends, 1, transport::monotonicSeconds(call), -1, -1, request);
  owed.changed = true;
}

// One send and its reply. A send that gets no reply of its own, however it
// fails from its write on, is owed one, as is a send answered by text that
// is no reply at all (reading it fails the caller's request): the master may
// still answer it.
py::object exchange(Call& call, py::handle self, py::handle port, const Asked& request, const std::string& frame,
                    py::handle stat, py::handle wait, Owed& owed, bool dump, ReplyClock& clock) {
  py::object reply;
  try {
    writeFrame(call, self, port, frame);
    clock.start();
    reply = receiveReply(call, self, port, request, stat, wait, owed, dump, clock);
  } catch (...) {
    owe(call, owed, request.text);
    throw;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(reply.ptr(), &data, &size) < 0) throw py::error_already_set();
  if (!isJsonObject(std::string_view(data, static_cast<std::size_t>(size)))) owe(call, owed, request.text);
  return reply;
}

// Settle what the master owes before `request` goes out, when an owed
// send's reply could be taken for its reply (transport::owed::
// mustSettleBefore): one identification read whose reply looks like no owed
// send's, answered in its turn, an exchange with a wait of its own. With no
// reply to it, the request fails with the time-out before it is sent, and
// the read is owed in turn. Owed sends whose requests show nothing of
// themselves look like any reply: nothing can settle them, and the request
// goes out as it is.
void settleOwed(Call& call, py::handle self, py::handle port, const Asked& request, py::handle wait, Owed& owed) {
  const auto confusable = [&](const transport::owed::Send& send) {
    return echoFits(readEcho(send.request), request.echo);
  };
  if (!transport::owed::mustSettleBefore(owed.sends, confusable)) return;
  std::vector<Echo> taken;
  taken.reserve(owed.sends.size() + 1);
  for (const transport::owed::Send& send : owed.sends) taken.push_back(readEcho(send.request));
  taken.push_back(request.echo);
  const std::optional<std::string> settling = settlingRequest(taken);
  if (!settling) return;
  const std::size_t owedBefore = owed.sends.size();
  const Asked asked{*settling, readEcho(*settling)};
  ReplyClock clock(call, receiveWait(self));
  exchange(call, self, port, asked, usb::encodeFrame(*settling), py::none(), wait, owed, false, clock);
  py::object front = frontObject(call);
  py::object logger = front.is_none() ? py::none() : pyclass::optionalAttr(front, PYC_NAME("_logger"));
  if (!logger.is_none())
    logTo(logger, PYC_NAME("debug"), "ifm-USB %s: %s owed replies settled", self.attr(PYC_NAME("address")),
          owedBefore);
  settleInput(call, self, port, owed, clock);
}

// The largest "cid" the driver gives; after it, the numbers start again.
constexpr std::int64_t kMaxDriverCid = 0x7FFFFFFF;

// The "cid" of the driver's own for the request in hand: the one after the
// last it gave (`_lastCid`), passing over any that an owed send's reply
// would show.
std::int64_t nextCid(py::handle self, const Owed& owed) {
  std::vector<std::string> held;
  held.reserve(owed.sends.size());
  for (const transport::owed::Send& send : owed.sends) {
    if (std::optional<std::string> cid = readEcho(send.request).cid) held.push_back(std::move(*cid));
  }
  py::object last = pyclass::optionalAttr(self, "_lastCid");
  std::int64_t cid = last && !last.is_none() ? last.cast<std::int64_t>() : 0;
  do {
    cid = cid < 1 || cid >= kMaxDriverCid ? 1 : cid + 1;
  } while (std::find(held.begin(), held.end(), std::to_string(cid)) != held.end());
  self.attr("_lastCid") = py::int_(cid);
  return cid;
}

}  // namespace

py::object usbMasterInit(Call& call) {
  auto [self, baseDrv, address, options, connect] = call.args<5>();
  framework::requireOptions(options);
  self.attr("_outstandingReplies") = py::list();
  self.attr("_lastCid") = py::int_(0);
  call.global("UsbSerialMasterDriver").attr("__init__")(self, baseDrv, address, options, connect);
  call.global("IfmCommDriver").attr("__init__")(self);
  call.global("IfmMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
  self.attr("commands") = call.global("IfmMasterDriver").attr("IfmMasterCommands")(self);
  const bool stayConnected = pyclass::truthy(connect);
  // A failed connect has already closed the port and taken back its
  // registration; its own error is what the caller needs to see, so the
  // disconnect of a checking construction does not run after it.
  self.attr(PYC_NAME("connect"))(options, !stayConnected);
  try {
    if (!stayConnected) self.attr(PYC_NAME("disconnect"))(options);
    usbMasterRegistry(call).attr("addMasterDriver")(address, self);
  } catch (py::error_already_set&) {
    // Nobody holds this driver to disconnect it later: leave neither the
    // port open nor the address registered as active.
    try {
      py::object reg = usbMasterRegistry(call);
      if (pyclass::truthy(reg.attr("checkActiveMasterDriver")(address)) &&
          reg.attr("getActiveMasterDriver")(address).is(self))
        reg.attr("removeActiveMasterDriver")(address, true);
      self.attr(PYC_NAME("_connected")) = false;
      py::object port = self.attr(PYC_NAME("handle"));
      self.attr("handle") = py::none();
      if (!port.is_none()) port.attr(PYC_NAME("close"))();
    } catch (py::error_already_set& undo) {
      if (!usbMasterOrdinary(undo)) throw;
    }
    throw;
  }
  return py::none();
}

py::object usbMasterGetMasterInfo(Call& call) {
  auto [self, noLock] = call.args<2>();
  return call.global("IfmCommDriver")
      .attr("_getMasterInfo")(self.attr(PYC_NAME("address")), self.attr(PYC_NAME("_sendRcv")),
                              self.attr(PYC_NAME("_getStat"))(-1), noLock);
}

py::object usbMasterHasConnectionError(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_hasConnErr"));
}

py::object usbMasterGetTlg(Call& call) {
  auto [self, adr, stat, data, auth, cid, noLock] = call.args<7>();
  return call.global("IfmCommDriver")
      .attr(PYC_NAME("_getTlg"))(self.attr(PYC_NAME("address")), self.attr(PYC_NAME("_sendRcv")), adr, stat, data,
                                 auth, cid, noLock);
}

py::object usbMasterSendRcv(Call& call) {
  auto [self, address, data, stat, wait, noLock] = call.args<6>();
  if (pyclass::truthy(noLock)) return self.attr(PYC_NAME("_sendRcvNoLock"))(address, data, stat, wait);
  return self.attr(PYC_NAME("_sendRcvLock"))(address, data, stat, wait);
}

py::object usbMasterSendRcvLock(Call& call) {
  auto [self, address, data, stat, wait] = call.args<5>();
  // The exchange's log lines run under the lock: one whose handler asks
  // for a disconnect or a close is refused, never left waiting for it.
  master::MasterLock guard(call, master::threadLock(self));
  return self.attr(PYC_NAME("_sendRcvNoLock"))(address, data, stat, wait);
}

py::object usbMasterSendRcvNoLock(Call& call) {
  auto [self, address, data, stat, wait] = call.args<5>();
  // A port that a connect or reconnect closed, and has not replaced yet, is
  // no line either.
  py::object port = self.attr(PYC_NAME("handle"));
  if (!transport::serialPortOpen(port)) transport::raiseLineNotConnected(call);

  // The frame carries ASCII only. The encoder's own error would hold the
  // whole request, credentials included, in its arguments; the request
  // built by `_getTlg` is always ASCII.
  if (PyUnicode_Check(data.ptr())) {
    if (PyUnicode_READY(data.ptr()) < 0) throw py::error_already_set();
    if (!PyUnicode_IS_ASCII(data.ptr()))
      raiseDriverException(call, py::str("ifm-USB {}: the request text is not ASCII, which the serial frame cannot "
                                         "carry").format(self.attr(PYC_NAME("address"))));
  }
  py::object payload = data.attr("encode")("ascii");
  const std::string text = py::bytes(payload);

  Owed owed = transport::loadOwed(self);
  try {
    // Told from every other request on the line by its own "cid", where the
    // caller left it to the driver.
    std::string request = text;
    if (text.size() <= usb::kMaxPayload && leavesCid(text)) request = *withCid(text, nextCid(self, owed));
    std::string frame;
    try {
      frame = usb::encodeFrame(request);
    } catch (const codec::Error& error) {
      pyclass::raiseBuiltin(PyExc_ValueError, error.what());
    }
    ReplyClock clock(call, receiveWait(self));
    settleInput(call, self, port, owed, clock);
    const Asked asked{request, readEcho(request)};
    settleOwed(call, self, port, asked, wait, owed);
    py::object reply = exchange(call, self, port, asked, frame, stat, wait, owed, true, clock);
    transport::storeOwed(self, owed);
    return reply;
  } catch (py::error_already_set& e) {
    transport::storeOwed(self, owed);
    // Whichever step met the port closed under the request (a settle, the
    // write, a read), the request fails as not connected, never with
    // pyserial's error for the closed port.
    if (usbMasterOrdinary(e) && transport::lineTakenAway(self, port)) transport::raiseLineNotConnected(call);
    throw;
  } catch (...) {
    transport::storeOwed(self, owed);
    throw;
  }
}

}  // namespace zentrope::ifm
