// The TMG-IP request path on the shared UDP socket: one datagram out, the
// awaited master's reply in, and on the way everything else that arrives
// sorted by sender (events decoded, streams queued, other masters' replies
// parked), each receive bounded by one deadline.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>

#include <poll.h>

namespace zentrope::tmg::ip {
namespace {

constexpr int kBufferSize = 1024;

py::object transportNow(const Call& call) { return call.global(PYC_NAME("time")).attr(PYC_NAME("time"))(); }

double seconds(py::handle value) { return value.cast<double>(); }

py::object lowerHex(py::handle data) { return py::reinterpret_borrow<py::object>(data).attr(PYC_NAME("hex"))(); }

void dumpLine(const Call& call, const char* format, py::handle address, py::handle data) {
  py::object logger = frontLogger(call);
  if (!logger.is_none()) logger.attr(PYC_NAME("debugSendRecv"))(format, address, data);
}

DatagramKind kindOf(py::handle data) {
  ByteView view(data);
  return classify(view.span());
}

// Datagrams that wait on the socket when a request is about to go out are
// late: every exchange is over by then. A reply of the master about to be
// asked (a duplicate of a retried request, a reply that came after its
// time-out) would otherwise answer the new request; it is dropped. The rest
// is routed as any receive would.
// Whether a datagram waits on the socket, asked of its descriptor without
// waiting: the common case, nothing waiting, then costs one system call and
// no time-out changes.
bool datagramWaiting(py::handle udp) {
  const int fd = py::reinterpret_borrow<py::object>(udp).attr(PYC_NAME("fileno"))().cast<int>();
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

void drainPending(Call& call, py::handle self, py::handle udp, py::handle address) {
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
        debugLine(call, "TMG-IP %s: late reply dropped: %s", address, lowerHex(datagram.data));
      } else if (heard(call, datagram.sender, py::none())) {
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
  if (!logger.is_none()) logger.attr(PYC_NAME("debug"))(format, a, b);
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
// answer, and so never hold the socket lock for ever.
py::object recvTMG(Call& call) {
  auto [self, address, stat, readStream] = call.args<4>();
  py::object t0 = transportNow(call);
  self.attr("_lastEventCheckTime") = t0;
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
    deadline = baseTimeout.is_none() ? 0 : seconds(t0) + static_cast<double>(retries) * seconds(baseTimeout);
  };
  // The time left, or a negative value once the deadline has passed; the
  // socket's time-out is shortened to it so that no receive outlasts it.
  auto remaining = [&]() -> double {
    startDeadline();
    if (baseTimeout.is_none()) return 1;
    const double left = deadline - seconds(transportNow(call));
    if (left <= 0) return left;
    if (left < seconds(baseTimeout)) {
      udp.attr(PYC_NAME("settimeout"))(left);
      shortened = true;
    }
    return left;
  };
  auto giveUp = [&]() -> py::object {
    if (awaited) self.attr(PYC_NAME("_hasConnErr"))[address] = true;
    pyclass::raise(timeoutError, "timed out");
  };

  auto finish = [&] {
    if (shortened) udp.attr(PYC_NAME("settimeout"))(baseTimeout);
    shortened = false;
  };

  try {
    long timeouts = 0;
    for (;;) {
      Datagram datagram;
      try {
        datagram = receive(udp);
      } catch (py::error_already_set& error) {
        startCounting();
        if (!error.matches(timeoutError)) rethrowSocketError(call, udp, error);
        ++timeouts;
        if (timeouts >= retries || remaining() <= 0) {
          finish();
          return giveUp();
        }
        continue;
      }
      // A stranger's datagram is no sign of life: it leaves the count of
      // time-outs and the statistics as they were.
      if (!fromMasterPort(call, self, datagram)) {
        if (remaining() <= 0) {
          finish();
          return giveUp();
        }
        continue;
      }
      if (counting) {
        stat.attr(PYC_NAME("receiveDuration")).attr(PYC_NAME("add"))(py::float_(seconds(transportNow(call)) - seconds(t0)));
        stat.attr(PYC_NAME("receiveRepeats")).attr(PYC_NAME("add"))(timeouts);
      }
      timeouts = 0;
      if (awaited && datagram.sender.equal(address)) self.attr(PYC_NAME("_hasConnErr"))[address] = false;
      dumpLine(call, "TMG-IP %s: recv %s", address, datagram.data);

      const DatagramKind kind = kindOf(datagram.data);
      bool done = false;
      if (kind == DatagramKind::Stream && wantStreams &&
          (awaited ? datagram.sender.equal(address) : heard(call, datagram.sender, py::none()))) {
        done = true;
      } else if (routeUnasked(call, self, kind, datagram, address) != Routing::NotUnasked) {
        done = false;
      } else if (awaited && !datagram.sender.equal(address)) {
        // Another master's reply waits for that master's next receive; only
        // the newest is kept, and a stranger's is not kept at all.
        if (heard(call, datagram.sender, py::none())) {
          self.attr(PYC_NAME("_readBuffer"))[datagram.sender] = datagram.data;
        } else {
          debugLine(call, "TMG-IP %s: datagram of an unknown sender dropped: %s", datagram.sender,
                    lowerHex(datagram.data));
        }
      } else if (!awaited && !heard(call, datagram.sender, py::none())) {
        debugLine(call, "TMG-IP %s: datagram of an unknown sender dropped: %s", datagram.sender,
                  lowerHex(datagram.data));
      } else {
        done = true;
      }
      if (done) {
        finish();
        return py::make_tuple(datagram.data, datagram.sender);
      }
      if (remaining() <= 0) {
        finish();
        return giveUp();
      }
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

py::object sendTMGnoLock(Call& call) {
  auto [self, address, bytesdata, stat, wait] = call.args<5>();
  py::object t0 = transportNow(call);
  // A parked reply of this master is stale: exchanges are serialised, so it
  // answers a request that is over.
  self.attr(PYC_NAME("_readBuffer")).attr(PYC_NAME("pop"))(address, py::none());
  py::object udp = openSocket(call, self);
  try {
    drainPending(call, self, udp, address);
  } catch (py::error_already_set& error) {
    rethrowSocketError(call, udp, error);
  }

  py::object reply;
  for (long attempt = 0;; ++attempt) {
    try {
      self.attr(PYC_NAME("_sendTMGdata"))(address, bytesdata, wait);
      reply = self.attr(PYC_NAME("_recvTMG"))(address, stat)[py::int_(0)];
    } catch (py::error_already_set& error) {
      if (!error.matches(socketTimeout(call))) throw;
      const long tries = std::max(1L, self.attr(PYC_NAME("_sendRetries")).cast<long>());
      if (attempt < tries - 1) continue;
      py::object shown = PyUnicode_Check(bytesdata.ptr()) ? py::object(py::str(bytesdata).attr("lower")())
                                                          : lowerHex(bytesdata);
      debugLine(call, "TMG-IP: send timeout (%s): %s", address, shown);
      throw;
    }
    if (pyclass::truthy(stat)) {
      stat.attr(PYC_NAME("sendReceiveDuration")).attr(PYC_NAME("add"))(py::float_(seconds(transportNow(call)) - seconds(t0)));
      stat.attr(PYC_NAME("sendRepeats")).attr(PYC_NAME("add"))(attempt);
    }
    break;
  }
  if (pyclass::truthy(self.attr(PYC_NAME("_pdUnknownStreams")))) self.attr(PYC_NAME("_checkAndStopStreaming"))(stat);
  return reply;
}

py::object sendTMG(Call& call) {
  auto [self, address, bytesdata, stat, wait] = call.args<5>();
  pyclass::LockGuard guard(self.attr(PYC_NAME("_threadLock")));
  return self.attr(PYC_NAME("_sendTMGnoLock"))(address, bytesdata, stat, wait);
}

py::object processTMG(Call& call) {
  auto [self, address, data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock] = call.args<11>();
  (void)retPort;  // every TMG-IP reply carries its port
  py::object request = requestBytes(data);
  py::object code = expectedCode(confCode, request);
  py::object reply = pyclass::truthy(noLock) ? self.attr(PYC_NAME("_sendTMGnoLock"))(address, request, stat, wait)
                                             : self.attr(PYC_NAME("_sendTMG"))(address, request, stat, wait);
  py::object triple = self.attr(PYC_NAME("_processTMGmsg"))(reply, code, true);
  return finishExchange(call, address, request, triple, raiseErr, errStr, iodd);
}

}  // namespace zentrope::tmg::ip
