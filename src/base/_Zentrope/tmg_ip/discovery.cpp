// TMG-IP discovery: the discovery request by unicast to given addresses or by
// broadcast on the host's interfaces, over a number of attempts, and the
// replies turned into master records. Events and streams that arrive meanwhile
// are routed as in any receive.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>
#include <vector>

namespace zentrope::tmg::ip {
namespace {

// A receive phase ends at the first socket time-out's worth of time in
// which nothing of use arrives. Datagrams that are dropped unread (a
// stranger's, one too short to sort, a reply that does not parse) are no
// sign of a master and do not start that time again, so a stranger that
// sends more often than the time-out cannot keep a phase going. Senders that
// are heard and never fall quiet (a stream nobody stops, event chatter) end
// it after this many time-outs' worth of time, whatever arrives: the phase
// holds the socket lock, and every other master waits meanwhile.
constexpr double kPhaseTimeouts = 10.0;
constexpr int kStreamDrains = 5;

bool isText(py::handle target) { return PyUnicode_Check(target.ptr()); }

py::object decodeUtf8(ByteSpan bytes) {
  return pyclass::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

// The reply's text fields, or nothing when one is not UTF-8: one master with a
// garbled station name must not cost the caller every other master found.
bool decodeTexts(const DiscoveryReply& reply, py::object& firmware, py::object& name) {
  try {
    firmware = py::str(".").attr("join")(decodeUtf8(reply.firmware));
    name = decodeUtf8(reply.name);
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_UnicodeDecodeError)) throw;
    return false;
  }
}

struct Discovery {
  Call& call;
  py::object self;
  py::object logger;
  py::object udp;
  py::object port;
  py::object request;
  py::list targets;
  std::vector<bool> check;
  py::list masters;
  py::list addrs;
  bool doAddr = false;
  bool wasBroadcast = false;
  py::object start;

  template <typename... Args>
  void debug(Args&&... args) const {
    logTo(logger, PYC_NAME("debug"), std::forward<Args>(args)...);
  }
  py::object now() const { return call.global(PYC_NAME("time")).attr(PYC_NAME("time"))(); }

  bool sendPass() {
    bool sent = false;
    py::object socketModule = call.global(PYC_NAME("socket"));
    py::object level = socketModule.attr("SOL_SOCKET");
    py::object broadcastOption = socketModule.attr("SO_BROADCAST");
    for (std::size_t i = 0; i < check.size(); ++i) {
      if (!check[i]) continue;
      py::object target = targets[i];
      if (isText(target)) {
        debug("TMG-IP %s: send discovery request", target);
        try {
          udp.attr(PYC_NAME("sendto"))(request, py::make_tuple(target, port));
          sent = true;
        } catch (py::error_already_set& error) {
          if (!transport::isOrdinary(error)) throw;
          debug("TMG-IP %s: send discovery failed: %s", target, transport::firstArg(error));
          check[i] = false;
        }
        doAddr = true;
        continue;
      }
      wasBroadcast = true;
      py::object broadcast = target[py::str("broadcast")];
      debug("TMG-IP %s: send discovery broadcast", broadcast);
      udp.attr(PYC_NAME("setsockopt"))(level, broadcastOption, 1);
      try {
        udp.attr(PYC_NAME("sendto"))(request, py::make_tuple(broadcast, port));
        sent = true;
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        udp.attr(PYC_NAME("setsockopt"))(level, broadcastOption, 0);
        py::object args = error.value().attr("args");
        py::object number = py::len(args) > 0 ? args[py::int_(0)] : py::object(py::none());
        py::object text = py::len(args) > 1 ? args[py::int_(1)] : py::object(py::str(error.value()));
        debug("TMG-IP %s: send discovery broadcast failed: %s (Error %s)", broadcast, text, number);
        doAddr = false;
        continue;
      }
      udp.attr(PYC_NAME("setsockopt"))(level, broadcastOption, 0);
      doAddr = false;
    }
    return sent;
  }

  // What one datagram off the socket came to.
  enum class Fetched {
    End,      // the socket's time-out, a failure, or the last stream drain: the phase is over
    Dropped,  // a stranger's or unreadable datagram, dropped
    Routed,   // an event or stream telegram of a master, routed
    Reply,    // a candidate reply, in `reply`
  };

  Fetched fetch(int& drains, Datagram& reply) {
    try {
      Datagram datagram = receive(udp);
      if (!fromMasterPort(call, self, datagram)) return Fetched::Dropped;
      DatagramKind kind;
      {
        ByteView view(datagram.data);
        kind = classify(view.span());
      }
      if (kind == DatagramKind::Stream && heard(call, datagram.sender, py::none())) {
        py::object next = self.attr(PYC_NAME("_processStream"))(datagram.sender, datagram.data);
        if (next[py::int_(0)].is_none()) return ++drains < kStreamDrains ? Fetched::Routed : Fetched::End;
        reply = {next[py::int_(0)], next[py::int_(1)], py::none()};
        // The drain hands back the first datagram that is no stream
        // telegram: an event among them is filed, never taken for a reply.
        bool event;
        {
          ByteView view(reply.data);
          event = classify(view.span()) == DatagramKind::Event;
        }
        if (!event) return Fetched::Reply;
        const Routing routed = routeUnasked(call, self, DatagramKind::Event, reply, py::none());
        return routed == Routing::Filed ? Fetched::Routed : Fetched::Dropped;
      }
      switch (routeUnasked(call, self, kind, datagram, py::none())) {
        case Routing::Filed:
          return Fetched::Routed;
        case Routing::Dropped:
          return Fetched::Dropped;
        case Routing::NotUnasked:
          break;
      }
      reply = datagram;
      return Fetched::Reply;
    } catch (py::error_already_set& error) {
      if (!transport::isOrdinary(error)) throw;
      return Fetched::End;
    }
  }

  // Whether `sender` is where this call looks for masters: a text target
  // itself, or an address in the network of an interface target. The
  // statistics keep a record per master for good, so only such senders get
  // one; anybody else's reply (any host can send one, from any address it
  // likes) leaves nothing behind once the call returns.
  bool amongTargets(py::handle sender) const {
    for (std::size_t i = 0; i < check.size(); ++i) {
      py::object target = targets[i];
      if (isText(target)) {
        if (py::reinterpret_borrow<py::object>(sender).equal(target)) return true;
        continue;
      }
      py::object network = self.attr(PYC_NAME("_getBroadcastIP"))(sender, target[py::str("netmask")]);
      if (network.equal(target[py::str("broadcast")])) return true;
    }
    return false;
  }

  // False when the datagram is no discovery reply that can be read.
  bool record(std::size_t attempt, const Datagram& datagram) {
    std::optional<DiscoveryReply> reply;
    py::object firmware, name;
    {
      ByteView view(datagram.data);
      reply = parseDiscoveryReply(view.span());
      if (!reply) return false;
      if (!decodeTexts(*reply, firmware, name)) {
        debug("TMG-IP %s: discovery reply with a name or version that is not UTF-8 dropped: %s", datagram.sender,
                datagram.data.attr("hex")());
        return false;
      }
    }
    py::int_ vendorId(reply->vendorId), deviceId(reply->deviceId);
    py::object vendor = self.attr(PYC_NAME("_vidToStr"))(vendorId, "unknown");
    py::object product = self.attr(PYC_NAME("_didToNameCode"))(vendorId, deviceId);
    py::object productName = product[py::int_(0)], productCode = product[py::int_(1)];
    if (addrs.contains(datagram.sender)) {
      debug("TMG-IP discover again: %s, %s %s (%s), fw %s (ignoring it)", datagram.sender, vendor, productName,
              productCode, firmware);
    } else {
      masters.append(self.attr(PYC_NAME("_genMasterBridge"))(datagram.sender, py::str(reply->mac), vendorId,
                                                              deviceId, name, vendor, productName, productCode,
                                                              firmware, "unknown"));
      debug("TMG-IP discover: %s, %s %s (%s), fw %s", datagram.sender, vendor, productName, productCode, firmware);
      addrs.append(datagram.sender);
    }
    if (amongTargets(datagram.sender)) {
      py::float_ elapsed(now().cast<double>() - start.cast<double>());
      py::object stat = self.attr(PYC_NAME("_getStat"))(datagram.sender);
      const char* duration = doAddr ? "discoveryAddrDuration" : "discoveryAllDuration";
      const char* repeats = doAddr ? "discoveryAddrRepeats" : "discoveryAllRepeats";
      stat.attr(duration).attr(PYC_NAME("add"))(elapsed);
      stat.attr(repeats).attr(PYC_NAME("add"))(attempt);
    }

    for (std::size_t i = 0; i < check.size(); ++i) {
      if (!check[i]) continue;
      py::object target = targets[i];
      doAddr = isText(target);
      bool answered;
      if (doAddr) {
        answered = datagram.sender.equal(target);
      } else {
        py::object network = self.attr(PYC_NAME("_getBroadcastIP"))(datagram.sender, target[py::str("netmask")]);
        answered = network.equal(target[py::str("broadcast")]);
      }
      if (answered) {
        check[i] = false;
        break;
      }
    }
    return true;
  }

  // The socket's time-out is shortened to what is left of the quiet time
  // before each receive, so that no receive outlasts the phase, and it is
  // `_timeout` again when the phase ends, as after a stream drain.
  void receivePhase(std::size_t attempt) {
    py::object clock = call.global(PYC_NAME("time")).attr(PYC_NAME("monotonic"));
    py::object timeoutSeconds = self.attr(PYC_NAME("_timeout"));
    const double timeout = timeoutSeconds.cast<double>();
    const double begin = clock().cast<double>();
    const double phaseEnd = begin + kPhaseTimeouts * timeout;
    double quietEnd = begin + timeout;
    int drains = 0;
    try {
      for (;;) {
        const double wait = std::min(quietEnd, phaseEnd) - clock().cast<double>();
        if (wait <= 0) break;
        udp.attr(PYC_NAME("settimeout"))(wait);
        Datagram datagram;
        const Fetched fetched = fetch(drains, datagram);
        if (fetched == Fetched::End) break;
        if (fetched == Fetched::Dropped) continue;
        if (fetched == Fetched::Reply && !record(attempt, datagram)) continue;
        quietEnd = clock().cast<double>() + timeout;
        if (check.size() == 1 && doAddr && !check[0]) break;
      }
    } catch (...) {
      try {
        udp.attr(PYC_NAME("settimeout"))(timeoutSeconds);
      } catch (py::error_already_set&) {
        // The first failure is the one to report.
      }
      throw;
    }
    udp.attr(PYC_NAME("settimeout"))(timeoutSeconds);
  }
};

}  // namespace

py::object discover(Call& call) {
  auto [self, address, match] = call.args<3>();
  (void)match;
  // This call's own list, walked by index beside `check`: the caller's list
  // or `_addresses` may change while the targets are asked.
  py::list targets;
  if (pyclass::truthy(address)) {
    if (isText(address)) {
      targets.append(address);
    } else {
      targets = snapshot(address);
    }
  } else {
    targets = snapshot(self.attr(PYC_NAME("_addresses")));
  }
  py::object logger = call.global(PYC_NAME("Kolbrand"))
                          .attr(PYC_NAME("CommonDriverManager"))
                          .attr(PYC_NAME("iodd"))
                          .attr(PYC_NAME("_logger"));
  ByteSpan requestBytes = discoveryRequest();
  Discovery run{call,
                self,
                logger,
                self.attr(PYC_NAME("_udp")),
                self.attr(PYC_NAME("_udpport")),
                py::bytes(reinterpret_cast<const char*>(requestBytes.data()), requestBytes.size()),
                targets,
                std::vector<bool>(py::len(targets), true),
                py::list(),
                py::list(),
                false,
                false,
                py::none()};

  pyclass::LockGuard guard(self.attr(PYC_NAME("_threadLock")));
  run.start = run.now();
  const long attempts = self.attr(PYC_NAME("_discoverRetries")).cast<long>();
  for (long attempt = 0; attempt < attempts; ++attempt) {
    if (!run.sendPass()) break;
    run.receivePhase(static_cast<std::size_t>(attempt));
  }
  self.attr(PYC_NAME("_checkAndStopStreaming"))(py::none());
  if (py::len(targets) == 1 && py::len(run.masters) == 1 && !run.wasBroadcast) return run.masters[py::int_(0)];
  return run.masters;
}

}  // namespace zentrope::tmg::ip
