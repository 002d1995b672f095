// The serial line of a TMG USB master: writing one telegram, reading the next
// frame with events and stream telegrams routed on the way, the stream
// buffer, the write-and-read exchange beneath `_processTMG`, and `_processTMG`
// itself over the shared exchange of tmg/exchange.cpp.
//
// Three rules keep a request's answer its own. A request has one deadline,
// `_recvRetries` read time-outs from its write, kept by every receive of
// the exchange (a reply dropped on the way starts no wait of its own), so
// event chatter, replies of other requests or a flowing stream cannot hold
// a request (and the master's lock) for ever. No new frame is waited for
// past it, but one that has begun is read to its end within the bound of a
// frame, so an event cut by the deadline is still routed whole. A host
// thread that runs late is not a late line: a telegram the line takes is
// written however late the thread looks at its clock again
// (transport::writeSerialFrame), and before a frame or the request is given
// up, what already waits on the line is read without waiting (past
// the deadline once per request) and judged as if it had been read in time,
// so the request's own reply that came within its wait still answers it,
// even behind a reply dropped, and every event that came whole is routed;
// bytes read past the wait are kept for the next read, never cut and
// discarded. Before every write the line is settled: what already waits on
// it is routed (events to the decoder, stream telegrams to the stream
// buffer) and any reply is dropped, since no request is outstanding then;
// after a failed receive or write the settling also waits for the line to
// go quiet, so the rest of a broken frame never starts the next one. And a
// request that ended without its own reply, whatever ended it once its
// write had begun (a time-out, a lone length byte, a short, cut or
// unreadable frame, a write that failed, a signal in the pause after the
// write), is owed that reply (transport/owed_replies.hpp): however late it
// comes, in a settle or in a later request's wait, it is dropped and never
// answers another request. A copy of a reply, or a cut reply completed by
// the bytes after it, can still pass for a later request's of the same
// command and port: the telegram carries neither a sequence number nor a
// checksum. So a reply shows nothing of the other owed sends, which only a
// settling request's answer settles, and a request it answers while sends
// are owed stays owed its own reply.
#include "base/_Zentrope/tmg_usb/tmg_usb.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/tmg_usb/framing.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zentrope::tmg {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

double asDouble(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

std::size_t asSize(py::handle value) {
  py::object number = pyclass::checked(PyNumber_Index(value.ptr()));
  const Py_ssize_t size = PyLong_AsSsize_t(number.ptr());
  if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

py::bytes toBytes(ByteSpan bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The one line of the send-and-receive level; the logger filters it itself.
void linkLogLine(py::handle logger, const char* format, py::handle address, py::handle data) {
  if (logger.is_none()) return;
  logTo(logger, PYC_NAME("debugSendRecv"), format, address, data);
}

// Set when a receive failed: the next write first waits for the line to go
// quiet. Masters built without it (test subclasses) count as settled.
bool lineUnsettled(py::handle self) {
  py::object flag = pyclass::optionalAttr(self, "_lineUnsettled");
  return flag && pyclass::truthy(flag);
}

void markUnsettled(py::handle self, bool unsettled) { self.attr("_lineUnsettled") = py::bool_(unsettled); }

// The receive's wait: `_recvRetries` read time-outs.
double receiveWait(py::handle self) {
  const std::size_t retries = std::max<std::size_t>(1, asSize(self.attr(PYC_NAME("_recvRetries"))));
  return asDouble(self.attr(PYC_NAME("_timeout"))) * static_cast<double>(retries);
}

// What a frame that has begun may take to arrive whole: the line time of
// its bytes (115200 baud, ten bits a byte) on top of its wait.
double lineSeconds(std::size_t bytes) { return static_cast<double>(bytes) * 10.0 / 115200.0; }

Clock::duration span(double secs) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

// `port.read(count)`, returning by `limit` at the latest, give or take an
// eighth of a read time-out: only when less is left is the port's time-out
// (a reconfiguration of the port each way) cut to what is left for this one
// read, so the usual read, the first of a wait included, costs no more than
// it did.
py::object readWithin(py::handle port, py::handle read, std::size_t count, Clock::time_point limit,
                      double readTimeout) {
  const double left = seconds(limit - Clock::now());
  if (left >= readTimeout * 7 / 8) return read(count);
  py::object saved = pyclass::optionalAttr(port, "timeout");
  if (!saved) return read(count);
  port.attr("timeout") = py::float_(std::max(0.0, left));
  py::object got;
  try {
    got = read(count);
  } catch (py::error_already_set&) {
    try {
      port.attr("timeout") = saved;
    } catch (py::error_already_set& restore) {
      if (!transport::isOrdinary(restore)) throw;
    }
    throw;
  }
  port.attr("timeout") = saved;
  return got;
}

using transport::Owed;

// The request in hand on this thread, for its master: its deadline and what
// its master is owed. Every receive of one exchange keeps to the wait that
// began after its write, so a reply dropped on the way never starts a wait
// of its own. Set by `exchangeOnLine` around its receives, read by
// `usbRecvTMG`; a receive called on its own (the data storage upload, the
// stream reader) waits its own `_recvRetries` read time-outs.
struct ExchangeInHand {
  PyObject* master = nullptr;  // compared only, while the exchange holds it
  Clock::time_point deadline;
  Owed* owed = nullptr;  // the exchange's own, which it stores when it ends
  // The line was read once more past the deadline (see `usbRecvTMG`).
  bool lookedPastDeadline = false;
  // Set by `usbRecvTMG` for the receive the exchange just made: it kept the
  // deadline, so past it the exchange may ask again for what already waits.
  bool boundedReceive = false;
};
thread_local ExchangeInHand exchangeInHand;

class ExchangeScope {
 public:
  ExchangeScope(py::handle master, Clock::time_point deadline, Owed& owed) : saved_(exchangeInHand) {
    exchangeInHand = {master.ptr(), deadline, &owed};
  }
  ~ExchangeScope() { exchangeInHand = saved_; }
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;

 private:
  ExchangeInHand saved_;
};

// The send in hand on this thread: set by `exchangeOnLine` around its
// `_sendTMGdata`, marked by `usbSendTMGdata` just before the write, so that
// whatever ends the send after that (a write that timed out, a signal in the
// pause, a log handler) leaves the request owed its reply: its bytes may
// have reached the master.
struct WriteInHand {
  PyObject* master = nullptr;  // compared only, while the exchange holds it
  bool begun = false;
};
thread_local WriteInHand writeInHand;

class WriteScope {
 public:
  explicit WriteScope(py::handle master) : saved_(writeInHand) { writeInHand = {master.ptr(), false}; }
  ~WriteScope() { writeInHand = saved_; }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  bool begun() const { return writeInHand.begun; }

 private:
  WriteInHand saved_;
};

transport::owed::Verdict judgeOwed(const Call& call, py::handle address, Owed& owed, ByteSpan reply,
                                   std::optional<ByteSpan> current, int replyCode = kOwnReplyCode,
                                   bool settling = false) {
  const std::size_t before = owed.sends.size();
  const transport::owed::Verdict verdict = judgeTmgReply(owed.sends, reply, current, replyCode, settling);
  owed.changed = owed.changed || owed.sends.size() != before;
  if (verdict.lost > 0) {
    tmg::logLine(call, "debug", "TMG-USB %s: %s owed replies never came",
                 {py::reinterpret_borrow<py::object>(address), py::int_(verdict.lost)});
  }
  return verdict;
}

// Whether the reply check can read `reply` at all: its frame marker in
// place and as many bytes as it declares.
bool wellFormedReply(ByteSpan reply) {
  if (reply.size() < kHeadSize || reply[2] != kFrameMarker) return false;
  return reply.size() >= static_cast<std::size_t>(reply[0] | (reply[1] << 8));
}

// The master's serial port for a request: none (the master disconnected, its
// driver closed) or a closed one fails the request with
// MasterNotConnectedException.
py::object openLine(const Call& call, py::handle self) {
  py::object port = self.attr(PYC_NAME("handle"));
  if (!transport::serialPortOpen(port)) transport::raiseLineNotConnected(call);
  return port;
}

// `step()`, a use of the serial port `port`. A failure of it is either the
// port taken away under the request (transport::lineTakenAway; whatever
// pyserial raised for it): MasterNotConnectedException; or, for an OS
// error, a failure of the line itself (the master unplugged): the
// connection-error flag is set, so the device status shows the lost
// connection, and the caller gets pyserial's SerialException, whatever
// pyserial let through (its `in_waiting` passes the OS's error on as it is).
template <typename Step>
auto onLine(const Call& call, py::handle self, py::handle port, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (py::error_already_set& error) {
    if (!transport::isOrdinary(error)) throw;
    if (transport::lineTakenAway(self, port)) transport::raiseLineNotConnected(call);
    if (!error.matches(PyExc_OSError)) throw;
    self.attr("_hasConnErr") = true;
    py::object serialException = call.global(PYC_NAME("serial")).attr(PYC_NAME("SerialException"));
    if (error.matches(serialException)) throw;
    py::object replacement = serialException(py::str(error.value()));
    PyException_SetCause(replacement.ptr(), pyclass::caughtException(error).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.ptr())), replacement.ptr());
    throw py::error_already_set();
  }
}

// An event or stream telegram that arrived unasked goes where a receive
// would send it; false for a reply.
bool routeUnasked(py::handle self, usb::FrameKind kind, py::handle frame) {
  if (kind == usb::FrameKind::Event) {
    self.attr(PYC_NAME("_processEvent"))(frame);
    return true;
  }
  if (kind == usb::FrameKind::Stream) {
    if (pyclass::truthy(self.attr(PYC_NAME("_pdTimer"))))
      self.attr(PYC_NAME("_pdStreamBuffer")).attr(PYC_NAME("put"))(frame);
    return true;
  }
  return false;
}

// Take what waits on the line (and in `nextdata`) before a new request. With
// `quiet`, keep reading until a read comes back empty; otherwise take only
// what has arrived. A frame caught half way is completed by one read of its
// missing rest; whatever cannot be cut into frames is dropped. A reply found
// here answers no request: it settles one of the master's owed sends when it
// can, and is dropped.
//
// The whole settle, reading and routing, keeps to the receive's wait. A
// read that could block (nothing waiting) is made only while a read time-out
// is left, and every frame is routed only while time is left: what a flood
// leaves unrouted then is dropped, with one warning that gives the count.
void settleLine(const Call& call, py::handle self, py::handle handle, bool quiet) {
  py::object held = self.attr(PYC_NAME("nextdata"));
  usb::FrameBuffer buffer;
  {
    ByteView view(held);
    buffer.append(view.span());
  }
  // The usual case, nothing held and nothing waiting, costs one look at
  // the line.
  std::size_t waiting = 0;
  if (!quiet && buffer.empty()) {
    waiting = asSize(handle.attr(PYC_NAME("in_waiting")));
    if (waiting == 0) return;
  }
  if (PyObject_Length(held.ptr()) > 0) self.attr("nextdata") = py::bytes("");

  const double readTimeout = asDouble(self.attr(PYC_NAME("_timeout")));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(receiveWait(self)));
  auto timeLeft = [&] { return seconds(deadline - Clock::now()); };
  py::object read = handle.attr(PYC_NAME("read"));
  auto append = [&](py::handle got) {
    ByteView view(got);
    buffer.append(view.span());
    return !view.span().empty();
  };
  py::object logger = frontLogger(call);
  py::object address = self.attr(PYC_NAME("address"));
  std::optional<Owed> owed;

  // Route the complete frames held, while time is left; false once it is up.
  auto routeHeld = [&]() -> bool {
    while (buffer.complete() && *buffer.length() >= usb::kShortestFrame) {
      if (timeLeft() <= 0) return false;
      const Bytes frame = buffer.cut();
      py::bytes frameObj = toBytes(frame);
      linkLogLine(logger, "TMG-USB %s: recv %s", address, frameObj);
      if (routeUnasked(self, usb::frameKind(frame), frameObj)) continue;
      if (!owed) owed = transport::loadOwed(self);
      if (!owed->sends.empty() &&
          judgeOwed(call, address, *owed, frame, std::nullopt).role == transport::owed::Role::Late) {
        tmg::logLine(call, "debug", "TMG-USB %s: late reply dropped: %s", {address, frameObj});
      } else {
        linkLogLine(logger, "TMG-USB %s: dropped stale reply %s", address, frameObj);
      }
    }
    return true;
  };

  bool inTime = true;
  if (quiet) {
    for (;;) {
      inTime = routeHeld() && timeLeft() > 0;
      if (!inTime) break;
      waiting = asSize(handle.attr(PYC_NAME("in_waiting")));
      // A read of nothing waiting blocks up to a read time-out.
      if (waiting == 0 && timeLeft() < readTimeout) break;
      if (!append(read(waiting > 0 ? waiting : 1))) break;
    }
  } else {
    if (!buffer.empty()) waiting = asSize(handle.attr(PYC_NAME("in_waiting")));
    if (waiting > 0) append(read(waiting));
    inTime = routeHeld();
  }
  if (inTime && !buffer.empty() && *buffer.length() >= usb::kShortestFrame && !buffer.complete() &&
      timeLeft() >= readTimeout) {
    append(read(buffer.readCount(0)));
    inTime = routeHeld();
  }
  if (owed) transport::storeOwed(self, *owed);
  if (buffer.empty()) return;
  if (inTime) {
    linkLogLine(logger, "TMG-USB %s: dropped %s", address, toBytes(buffer.all()));
    return;
  }
  // Out of time: count what is dropped, frames cut without being routed.
  std::size_t dropped = 0;
  while (!buffer.empty()) {
    ++dropped;
    if (*buffer.length() < usb::kShortestFrame || !buffer.complete()) break;
    buffer.cut();
  }
  tmg::logLine(call, "warning", "TMG-USB %s: %s telegrams dropped: more arrived than could be routed in time",
               {address, py::int_(dropped)});
}

// Settle the line before a write: quietly after a failed receive.
void settleBeforeWrite(const Call& call, py::handle self, py::handle handle) {
  const bool quiet = lineUnsettled(self);
  settleLine(call, self, handle, quiet);
  if (quiet) markUnsettled(self, false);
}

}  // namespace

py::object usbSendTMGdata(Call& call) {
  auto [self, data, wait] = call.args<3>();
  linkLogLine(frontLogger(call), "TMG-USB %s: send %s", self.attr(PYC_NAME("address")), data);
  py::object bytes = requestBytes(data);
  py::object handle = openLine(call, self);
  // The line is looked at before the write: a master unplugged since the
  // last request fails there, as it would in the write.
  onLine(call, self, handle, [&] {
    settleBeforeWrite(call, self, handle);
    if (writeInHand.master == self.ptr()) writeInHand.begun = true;
    try {
      transport::writeSerialFrame(call, handle, bytes);
    } catch (py::error_already_set&) {
      // Part of the telegram may be out (a write that timed out on a
      // master that stopped reading): what answers it must not start the
      // next frame.
      markUnsettled(self, true);
      throw;
    }
  });
  self.attr("_hasConnErr") = false;
  const int pause = PyObject_RichCompareBool(wait.ptr(), py::int_(0).ptr(), Py_GT);
  if (pause < 0) throw py::error_already_set();
  if (pause) call.global(PYC_NAME("time")).attr(PYC_NAME("sleep"))(wait);
  return py::none();
}

py::object usbRecvTMG(Call& call) {
  auto [self, stat, readStream] = call.args<3>();
  self.attr("_lastEventCheckTime") = call.global(PYC_NAME("time")).attr(PYC_NAME("time"))();
  py::object handle = openLine(call, self);
  py::object readOnce = handle.attr(PYC_NAME("read"));
  const std::size_t retries = std::max<std::size_t>(1, asSize(self.attr(PYC_NAME("_recvRetries"))));
  const double timeout = asDouble(self.attr(PYC_NAME("_timeout")));
  const double wait = timeout * static_cast<double>(retries);
  // A new frame is waited for only until the request's deadline; a frame
  // that has begun by then is read to its end, within what any one frame
  // may take: a read time-out from its first byte, at most a quarter of the
  // wait past the deadline, and the line time of the bytes it brought.
  const bool inExchange = exchangeInHand.master == self.ptr();
  const Clock::time_point deadline = inExchange ? exchangeInHand.deadline : Clock::now() + span(wait);
  if (inExchange) exchangeInHand.boundedReceive = true;
  bool lookedHere = false;
  bool& lookedPastDeadline = inExchange ? exchangeInHand.lookedPastDeadline : lookedHere;
  const Clock::duration grace = span(std::min(timeout, wait / 4));
  auto read = [&](std::size_t count, Clock::time_point limit) {
    return onLine(call, self, handle,
                  [&]() -> py::object { return readWithin(handle, readOnce, count, limit, timeout); });
  };
  auto inWaiting = [&] {
    return onLine(call, self, handle, [&]() -> py::object { return handle.attr(PYC_NAME("in_waiting")); });
  };
  const bool recordStat = pyclass::truthy(stat);
  const bool returnStream = pyclass::truthy(readStream);
  py::object logger = frontLogger(call);
  py::object address = self.attr(PYC_NAME("address"));

  usb::FrameBuffer buffer;
  {
    py::object held = self.attr(PYC_NAME("nextdata"));
    ByteView view(held);
    if (!view.span().empty()) {
      buffer.append(view.span());
      self.attr("nextdata") = py::bytes("");
    }
  }
  // Whether `nextdata` holds the bytes after the last frame cut.
  bool restKept = false;

  for (;;) {
    if (restKept) {
      self.attr("nextdata") = py::bytes("");
      restKept = false;
    }
    const auto frameStart = Clock::now();
    // When the frame's first byte was held.
    std::optional<Clock::time_point> begun;
    if (!buffer.empty()) begun = frameStart;
    std::size_t emptyReads = 0;
    // Hold what a read brought; false when it brought nothing.
    auto took = [&](py::handle got) {
      {
        ByteView view(got);
        if (view.span().empty()) return false;
        if (!begun) begun = Clock::now();
        buffer.append(view.span());
      }
      if (recordStat) {
        stat.attr(PYC_NAME("receiveDuration")).attr(PYC_NAME("add"))(seconds(Clock::now() - frameStart));
        stat.attr(PYC_NAME("receiveRepeats")).attr(PYC_NAME("add"))(emptyReads);
      }
      return true;
    };
    // Once the frame's time is up, what already waits on the line is read,
    // without waiting: a thread that ran late finds there what came while
    // it was away, and judges that rather than its own lateness. Past the
    // deadline the line is looked at once per request, so a line that never
    // falls quiet cannot hold it.
    auto lookAgain = [&] {
      const bool pastDeadline = Clock::now() >= deadline;
      if (pastDeadline && lookedPastDeadline) return false;
      lookedPastDeadline = lookedPastDeadline || pastDeadline;
      const std::size_t waiting = asSize(inWaiting());
      if (waiting == 0) return false;
      return took(onLine(call, self, handle, [&]() -> py::object { return readOnce(waiting); }));
    };
    while (!buffer.complete()) {
      Clock::time_point limit = deadline;
      if (begun) limit = std::max(deadline, std::min(*begun + span(timeout), deadline + grace)) +
                         span(lineSeconds(buffer.held()));
      if (Clock::now() < limit && emptyReads < retries) {
        const std::size_t waiting = buffer.empty() ? asSize(inWaiting()) : 0;
        if (!took(read(buffer.readCount(waiting), limit))) ++emptyReads;
        continue;
      }
      if (!lookAgain()) break;
    }

    if (buffer.empty()) {
      markUnsettled(self, true);
      pyclass::raise(call.global(PYC_NAME("serial")).attr(PYC_NAME("SerialTimeoutException")), "timed out");
    }
    const std::size_t length = *buffer.length();
    if (!buffer.complete()) {
      const std::size_t held = buffer.held();
      if (*begun >= deadline) {
        // Every byte of it was read past the wait, when its rest may still
        // have been on the way: it is kept for the next read, which the
        // settle before the next write makes, and the request has had no
        // answer within its wait.
        self.attr("nextdata") = toBytes(buffer.all());
        markUnsettled(self, true);
        pyclass::raise(call.global(PYC_NAME("serial")).attr(PYC_NAME("SerialTimeoutException")), "timed out");
      }
      buffer.clear();
      markUnsettled(self, true);
      raiseDriverException(call, py::str("TMG-USB " + std::string(py::str(address)) + ": not enough data received (" +
                                         std::to_string(held) + "/" + std::to_string(length) + ")"));
    }
    if (length < usb::kShortestFrame) {
      // The length byte is no telegram's: nothing held can be cut reliably
      // any more, so it all goes, and the next write settles the line.
      const Bytes frame = buffer.cut();
      buffer.clear();
      markUnsettled(self, true);
      linkLogLine(logger, "TMG-USB %s: recv %s", address, toBytes(frame));
      std::string shown = hexText(frame, ".");
      for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      raiseDriverException(call, py::str("Received data too short: " + shown));
    }

    const Bytes frame = buffer.cut();
    if (!buffer.empty()) {
      self.attr("nextdata") = toBytes(buffer.all());
      restKept = true;
    }
    py::bytes frameObj = toBytes(frame);
    linkLogLine(logger, "TMG-USB %s: recv %s", address, frameObj);
    const usb::FrameKind kind = usb::frameKind(frame);
    if (kind == usb::FrameKind::Stream && returnStream) return frameObj;
    if (routeUnasked(self, kind, frameObj)) continue;
    if (usb::beginsWithMasterInfoReply(buffer.all())) {
      // The late reply of an owed send, followed by the answer to the
      // master info request that settles it, is dropped as the exchange
      // would drop it.
      if (exchangeInHand.master == self.ptr() && exchangeInHand.owed && !exchangeInHand.owed->sends.empty()) {
        const ByteSpan reply(frame);
        if (judgeOwed(call, address, *exchangeInHand.owed, reply, std::nullopt).role ==
            transport::owed::Role::Late) {
          tmg::logLine(call, "debug", "TMG-USB %s: late reply dropped: %s", {address, frameObj});
          continue;
        }
      }
      py::object rest = self.attr(PYC_NAME("nextdata"));
      raiseDriverException(call, pyclass::checked(PyUnicode_Format(py::str("Receive failed: next = %s").ptr(),
                                                                   py::make_tuple(rest).ptr())));
    }
    return frameObj;
  }
}

py::object usbHasData(Call& call) {
  auto [self] = call.args<1>();
  py::object queue = self.attr(PYC_NAME("getStreamBuffer"))();
  if (!pyclass::truthy(queue.attr(PYC_NAME("empty"))())) {
    py::object telegram = queue.attr(PYC_NAME("get_nowait"))();
    return py::make_tuple(py::int_(PyObject_Length(telegram.ptr())), telegram);
  }
  py::object held = self.attr(PYC_NAME("nextdata"));
  const Py_ssize_t count = PyObject_Length(held.ptr());
  if (count < 0) throw py::error_already_set();
  py::object handle = openLine(call, self);
  py::object waiting =
      onLine(call, self, handle, [&]() -> py::object { return handle.attr(PYC_NAME("in_waiting")); });
  return py::make_tuple(py::int_(count) + waiting, py::none());
}

py::object usbStreamProcessDataStopCmd(Call& call) {
  auto [self] = call.args<1>();
  py::object text = pyclass::checked(
      PyUnicode_Format(py::str("0500021f%.2X").ptr(), py::make_tuple(self.attr(PYC_NAME("_pdPort"))).ptr()));
  self.attr(PYC_NAME("_sendTMGdata"))(text);
  return py::none();
}

py::object usbClearStreamBuffer(Call& call) {
  auto [self] = call.args<1>();
  self.attr("_pdStreamBuffer") = call.global(PYC_NAME("queue")).attr(PYC_NAME("Queue"))();
  return py::none();
}

py::object usbGetStreamBuffer(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_pdStreamBuffer"));
}

py::object usbHasConnectionError(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_hasConnErr"));
}

namespace {

// `request`, whose replies carry `replyCode`, is owed its reply from now on.
void oweReply(const Call& call, Owed& owed, const Bytes& request, int replyCode) {
  const RequestKey key = requestKey(request);
  transport::owed::add(owed.sends, 1, transport::monotonicSeconds(call), key.command, key.port ? *key.port : -1,
                       requestView(request), replyCode);
  owed.changed = true;
}

// One request out and its reply in. Each reply first settles the master's
// owed sends: a late reply is dropped, and so is a reply for another request
// (another port, another kind); the wait for the request's own reply goes on
// within the receive's wait. A request that gets no reply is owed it from
// then on. `settling`: the request is one that settles owed sends.
py::object exchangeOnLine(Call& call, py::handle self, py::handle data, const Bytes& request, py::handle stat,
                          py::handle wait, bool settling = false) {
  const int replyCode = NamedReplyCode::forExchange(self, py::none(), request);
  {
    WriteScope writing(self);
    try {
      self.attr(PYC_NAME("_sendTMGdata"))(data, wait);
    } catch (py::error_already_set& error) {
      // Once the write has begun, the master may answer the request,
      // whatever broke the send off after it, the pause that follows the
      // write included; a write that timed out in an override of the send
      // may have sent it too.
      if (writing.begun() ||
          error.matches(call.global(PYC_NAME("serial")).attr(PYC_NAME("SerialTimeoutException")))) {
        Owed owed = transport::loadOwed(self);
        oweReply(call, owed, request, replyCode);
        transport::storeOwed(self, owed);
      }
      throw;
    }
  }
  // Read after the write: its settle may have paid owed sends.
  Owed owed = transport::loadOwed(self);
  py::object address = self.attr(PYC_NAME("address"));
  py::object reply;
  // From here on the request may have reached the master: whatever ends it
  // without its own reply leaves the send owed one, since that reply can
  // still come, however broken what came first was.
  auto owe = [&] { oweReply(call, owed, request, replyCode); };
  try {
    const auto deadline = Clock::now() + span(receiveWait(self));
    ExchangeScope inHand(self, deadline, owed);
    for (;;) {
      exchangeInHand.boundedReceive = false;
      reply = self.attr(PYC_NAME("_recvTMG"))(stat);
      const transport::owed::Verdict verdict = [&] {
        ByteView view(reply);
        return judgeOwed(call, address, owed, view.span(), ByteSpan(request), replyCode, settling);
      }();
      if (verdict.role == transport::owed::Role::Answer) {
        // A reply the reply check will refuse may be noise in the place of
        // the real one; one that may be a copy, taken while the master owes
        // replies, may have the real one behind it.
        ByteView view(reply);
        if (!wellFormedReply(view.span()) || verdict.stillOwed) owe();
        break;
      }
      tmg::logLine(call, "debug",
                   verdict.role == transport::owed::Role::Late ? "TMG-USB %s: late reply dropped: %s"
                                                               : "TMG-USB %s: reply for another request dropped: %s",
                   {address, reply});
      // Past the deadline the driver's own receive waits for no new frame:
      // it takes only what the line already holds, so the request's own
      // reply, come in time behind the one dropped, still answers it. A
      // receive that does not keep the deadline ends the request here.
      if (Clock::now() >= deadline && !exchangeInHand.boundedReceive) {
        markUnsettled(self, true);
        pyclass::raise(call.global(PYC_NAME("serial")).attr(PYC_NAME("SerialTimeoutException")), "timed out");
      }
    }
  } catch (py::error_already_set&) {
    owe();
    transport::storeOwed(self, owed);
    throw;
  }
  transport::storeOwed(self, owed);
  return reply;
}

// When the answer to `request` could be taken for the late reply of an owed
// send, the owed sends are settled first: by what already waits on the
// line, and failing that by a request of another kind (see
// `settlingRequestFor`). Without it one lost reply would cost every later
// request of its kind: each answer dropped as the reply of the send before,
// each request owed in its turn. A settling request that gets no reply
// fails the request with its time-out, unsent: the master is still silent.
void settleOwedSends(Call& call, py::handle self, const Bytes& request) {
  auto settlingNow = [&] {
    std::optional<Bytes> settling;
    Owed owed = transport::loadOwed(self);
    if (!owed.sends.empty())
      settling = settlingRequestFor(owed.sends, request, NamedReplyCode::forExchange(self, py::none(), request));
    transport::storeOwed(self, owed);
    return settling;
  };
  if (!settlingNow()) return;
  // The owed replies may be waiting on the line already: what is there is
  // judged first, and only what it leaves owed asks for a settling request.
  {
    py::object handle = openLine(call, self);
    onLine(call, self, handle, [&] { settleBeforeWrite(call, self, handle); });
  }
  const std::optional<Bytes> settling = settlingNow();
  if (!settling) return;
  py::bytes data = toBytes(*settling);
  tmg::logLine(call, "debug", "TMG-USB %s: owed replies settled first by %s",
               {self.attr(PYC_NAME("address")), data});
  exchangeOnLine(call, self, data, *settling, py::none(), py::int_(0), true);
}

}  // namespace

py::object usbSendTMGnoLock(Call& call) {
  auto [self, bytesdata, stat, wait] = call.args<4>();
  py::object clock = call.global(PYC_NAME("time")).attr(PYC_NAME("time"));
  py::object start = clock();
  const Bytes request = [&] {
    py::object bytes = requestBytes(bytesdata);
    ByteView view(bytes);
    return Bytes(view.span().begin(), view.span().end());
  }();
  settleOwedSends(call, self, request);
  py::object reply = exchangeOnLine(call, self, bytesdata, request, stat, wait);
  if (pyclass::truthy(stat)) stat.attr(PYC_NAME("sendReceiveDuration")).attr(PYC_NAME("add"))(clock() - start);
  return reply;
}

py::object usbSendTMG(Call& call) {
  auto [self, bytesdata, stat, wait] = call.args<4>();
  // The exchange's log lines run under the lock: one whose handler asks
  // for a disconnect or a close is refused, never left waiting for it.
  master::MasterLock guard(call, master::threadLock(self));
  return self.attr(PYC_NAME("_sendTMGnoLock"))(bytesdata, stat, wait);
}

py::object usbProcessTMG(Call& call) {
  auto [self, data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock] = call.args<10>();
  py::object request = requestBytes(data);
  py::object code = expectedCode(confCode, request);
  py::object reply;
  {
    const NamedReplyCode named(self, py::none(), request, namedReplyCode(confCode, code));
    reply = pyclass::truthy(noLock) ? self.attr(PYC_NAME("_sendTMGnoLock"))(request, stat, wait)
                                    : self.attr(PYC_NAME("_sendTMG"))(request, stat, wait);
  }
  py::object triple = self.attr(PYC_NAME("_processTMGmsg"))(reply, code, retPort);
  return finishExchange(call, self.attr(PYC_NAME("address")), request, triple, raiseErr, errStr, iodd);
}

py::object usbProcessTMGmsg(Call& call) {
  auto [self, ret, confCode, retPort] = call.args<4>();
  (void)self;
  py::object portForm = retPort.is_none() ? py::object(py::bool_(false)) : retPort;
  return call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("_processTMGmsg"))(ret, confCode, portForm);
}

}  // namespace zentrope::tmg
