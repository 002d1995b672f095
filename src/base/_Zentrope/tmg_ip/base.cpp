// TmgIpBaseDriver as an object: construction with its one UDP socket, its
// options, the socket time-out, the drain of stale datagrams at start and
// closing.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::tmg::ip {
namespace {

// The drain at construction stops at the first quiet 0.1 s; a master left
// streaming by an earlier process would never let it, so it also stops
// after this many datagrams or seconds.
constexpr int kClearBufferMaxDatagrams = 1000;
constexpr double kClearBufferMaxSeconds = 2.0;
constexpr double kClearBufferQuiet = 0.1;

py::object warningLogger(const Call& call) { return frontLogger(call); }

// "reusePort" (default true, as the socket has always been made: another
// process of the same user can then bind port 2000 too and take replies
// meant for this one) and "bindAddress" (default "", every local address).
// Both are read once, when the socket is made.
py::object makeSocket(const Call& call, py::handle options, py::handle port) {
  py::object socketModule = call.global(PYC_NAME("socket"));
  py::object get = options.attr(PYC_NAME("get"));
  py::object bindAddress = get("bindAddress", "");
  if (!PyUnicode_Check(bindAddress.ptr()) ||
      (pyclass::truthy(bindAddress) && !isIPv4Literal(bindAddress.cast<std::string>()))) {
    pyclass::raiseBuiltin(PyExc_ValueError,
                          "TMG-IP: bindAddress must be an IPv4 address or empty, not " +
                              py::repr(bindAddress).cast<std::string>());
  }
  py::object udp = socketModule.attr("socket")(socketModule.attr("AF_INET"), socketModule.attr("SOCK_DGRAM"),
                                               socketModule.attr("IPPROTO_UDP"));
  try {
    py::object reusePort = pyclass::optionalAttr(socketModule, "SO_REUSEPORT");
    if (reusePort && pyclass::truthy(get("reusePort", true)))
      udp.attr("setsockopt")(socketModule.attr("SOL_SOCKET"), reusePort, 1);
    udp.attr("settimeout")(kClearBufferQuiet);
    udp.attr("bind")(py::make_tuple(bindAddress, port));
  } catch (...) {
    // The socket is not the driver's yet: nobody else would close it.
    udp.attr("close")();
    throw;
  }
  return udp;
}

// Forget the socket and close it; the log line before the close cannot keep
// it open.
void closeSocket(const Call& call, py::handle self) {
  py::object udp = self.attr(PYC_NAME("_udp"));
  if (udp.is_none()) return;
  self.attr("_udp") = py::none();
  try {
    py::object logger = frontLogger(call);
    if (!logger.is_none()) logTo(logger, PYC_NAME("debug"), "TMG-IP: Closing UDP socket %s", udp.attr("fileno")());
  } catch (py::error_already_set&) {
    udp.attr(PYC_NAME("close"))();
    throw;
  }
  udp.attr(PYC_NAME("close"))();
}

}  // namespace

py::object init(Call& call) {
  auto [self, driverPaths, given] = call.args<3>();
  py::object options = given.is_none() ? py::object(py::dict()) : given;
  self.attr("_active") = false;
  framework::requireOptions(given);
  self.attr("_udp") = py::none();
  framework::refuseSecondInstance(call, self);

  self.attr("_udpport") = 1999;
  self.attr("_readBuffer") = py::dict();
  self.attr("_outstandingReplies") = py::dict();
  self.attr("minEventcheckTime") = 1.0;
  self.attr("_lastEventCheckTime") = transport::now(call);
  self.attr("_eventCheckDisabled") = 0;
  self.attr("lastConnTime") = py::dict();
  self.attr("_pdStreamBuffer") = py::dict();
  self.attr("_pdUnknownStreams") = py::dict();
  self.attr("_timeout") = 2.0;
  self.attr("_discoverRetries") = 3;
  self.attr("_sendRetries") = 4;
  self.attr("_recvRetries") = 2;
  call.global(PYC_NAME("TmgCommDriver")).attr("__init__")(self);
  self.attr("eventOrder") = py::dict();
  call.global(PYC_NAME("HttpBaseDriver")).attr("__init__")(self, driverPaths, options);
  self.attr("_version") = "1.6.0";
  self.attr("_build") = "0006";
  self.attr("_datum") = "2022/10/21";
  self.attr("_active") = true;

  {
    pyclass::LockGuard guard(self.attr(PYC_NAME("_threadLock")));
    py::object udp = makeSocket(call, options, py::int_(self.attr(PYC_NAME("_udpport")).cast<long>() + 1));
    self.attr("_udp") = udp;
    self.attr(PYC_NAME("_clearBuffer"))();
    py::object logger = frontLogger(call);
    if (!logger.is_none()) logTo(logger, PYC_NAME("debug"), "TMG-IP: Using UDP socket %s", udp.attr("fileno")());
  }
  self.attr(PYC_NAME("refreshOptions"))(options);
  framework::commonDrivers(call).attr(PYC_NAME("addBaseDriver"))(self);
  return py::none();
}

py::object refreshOptions(Call& call) {
  auto [self, given] = call.args<2>();
  py::object options = given.is_none() ? py::object(py::dict()) : given;
  call.super().attr(PYC_NAME("refreshOptions"))(options);
  if (options.contains("timeout")) {
    py::object timeout = options[py::str("timeout")];
    // None would make every receive block for ever under the socket lock.
    transport::requirePositiveSeconds("timeout", timeout);
    self.attr("_timeout") = timeout;
    pyclass::LockGuard guard(self.attr(PYC_NAME("_threadLock")));
    py::object udp = self.attr(PYC_NAME("_udp"));
    if (!udp.is_none()) udp.attr(PYC_NAME("settimeout"))(timeout);
  }
  if (options.contains("httpTimeout")) self.attr("_httpTimeout") = options[py::str("httpTimeout")];
  static constexpr std::pair<const char*, const char*> kCounts[] = {
      {"discoverRetries", "_discoverRetries"}, {"sendRetries", "_sendRetries"}, {"receiveRetries", "_recvRetries"}};
  py::object toInt = py::module_::import("builtins").attr("int");
  for (const auto& [key, attribute] : kCounts) {
    if (!options.contains(key)) continue;
    py::object count = toInt(options[py::str(key)]);
    if (pyclass::checked(PyObject_RichCompareBool(count.ptr(), py::int_(1).ptr(), Py_LT))) count = py::int_(1);
    self.attr(attribute) = count;
  }
  return py::none();
}

py::object setTimeout(Call& call) {
  auto [self, secs] = call.args<2>();
  py::object seconds = secs.is_none() ? self.attr(PYC_NAME("_timeout")) : secs;
  openSocket(call, self).attr(PYC_NAME("settimeout"))(seconds);
  return py::none();
}

py::object clearBuffer(Call& call) {
  auto [self] = call.args<1>();
  py::object udp = openSocket(call, self);
  py::object timeoutError = socketTimeout(call);
  py::object clock = call.global(PYC_NAME("time")).attr(PYC_NAME("monotonic"));
  const double stopAt = clock().cast<double>() + kClearBufferMaxSeconds;
  py::set senders;
  int count = 0;
  bool bounded = false;
  udp.attr(PYC_NAME("settimeout"))(kClearBufferQuiet);
  try {
    for (;;) {
      if (count >= kClearBufferMaxDatagrams || clock().cast<double>() >= stopAt) {
        bounded = true;
        break;
      }
      try {
        Datagram datagram = receive(udp);
        ++count;
        senders.add(datagram.sender);
      } catch (py::error_already_set& error) {
        if (!error.matches(timeoutError)) throw;
        break;
      }
    }
  } catch (...) {
    udp.attr(PYC_NAME("settimeout"))(self.attr(PYC_NAME("_timeout")));
    throw;
  }
  udp.attr(PYC_NAME("settimeout"))(self.attr(PYC_NAME("_timeout")));
  py::object logger = warningLogger(call);
  if (count && !logger.is_none()) {
    logTo(logger, PYC_NAME("warning"), "TMG-IP: clear buffer %s messages received from %s", count, senders);
    if (bounded)
      logTo(logger, PYC_NAME("warning"), "TMG-IP: clear buffer stopped after %s messages: datagrams keep arriving",
            count);
  }
  return py::none();
}

// The socket goes whatever the removal of the masters raised (a master whose
// device driver another thread disconnected at the same moment, say): a
// socket left bound would refuse port 2000 to every later base driver of the
// process. The removal's error is the one the caller gets.
py::object close(Call& call) {
  auto [self] = call.args<1>();
  // Refused before anything changes, the socket included, when asked under
  // a master lock (a log handler, a callback).
  master::refuseCloseUnderMasterLock(call, self);
  framework::BaseClosing closing(call, self);
  if (!closing.proceeds()) return py::none();
  try {
    call.super().attr(PYC_NAME("close"))();
  } catch (py::error_already_set&) {
    try {
      closeSocket(call, self);
    } catch (py::error_already_set& e) {
      if (!transport::isOrdinary(e)) throw;
    }
    throw;
  }
  closeSocket(call, self);
  return py::none();
}

}  // namespace zentrope::tmg::ip
