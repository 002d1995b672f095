// Streams on the TMG-IP socket beyond the receive path's routing: the drain
// of a burst of stream telegrams that discovery meets, the stop of streams
// that no master driver asked for, and the stop telegram itself.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <algorithm>
#include <cstdio>

namespace zentrope::tmg::ip {
namespace {

constexpr std::uint8_t kStreamCommand = 0x1E;

}  // namespace

// The drain reads only what already waits, and at most kDrainBound
// datagrams: a flood with no gap in it ends the drain as a gap would, with
// no datagram to hand back, and the caller counts it as one drain.
// Datagrams from a port other than the masters' are dropped on the way.
py::object processStream(Call& call) {
  auto [self, addr, data] = call.args<3>();
  py::object udp = openSocket(call, self);
  py::object sender = addr;
  py::object current = data;
  udp.attr(PYC_NAME("settimeout"))(0.0);
  try {
    routeUnasked(call, self, DatagramKind::Stream, Datagram{current, sender, py::none()}, py::none());
    current = py::none();
    for (int read = 0; read < kDrainBound; ++read) {
      Datagram next;
      try {
        next = receive(udp);
      } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_BlockingIOError)) throw;
        break;
      }
      if (!fromMasterPort(call, self, next)) continue;
      DatagramKind kind;
      {
        ByteView view(next.data);
        kind = classify(view.span());
      }
      if (kind != DatagramKind::Stream && kind != DatagramKind::Short) {
        current = next.data;
        sender = next.sender;
        break;
      }
      routeUnasked(call, self, kind, next, py::none());
      sender = next.sender;
    }
  } catch (...) {
    udp.attr(PYC_NAME("settimeout"))(self.attr(PYC_NAME("_timeout")));
    throw;
  }
  udp.attr(PYC_NAME("settimeout"))(self.attr(PYC_NAME("_timeout")));
  return py::make_tuple(current, sender);
}

// The stop goes out and nothing waits for its confirmation: a master that
// does not confirm (switched off, silent, or a stranger sending from its
// address) must not hold the socket lock, and with it every other master's
// exchange, for a receive's whole wait. The stop is owed its confirmation as
// any send is (see transport.cpp), so the confirmation is dropped wherever it
// arrives and never answers a request. A stream that goes on is noted again
// and stopped again after the next exchange; a stop repeated while the one
// before it is still unconfirmed says so.
py::object checkAndStopStreaming(Call& call) {
  auto [self, stat] = call.args<2>();
  (void)stat;  // nothing is received here any more
  py::object unknown = self.attr(PYC_NAME("_pdUnknownStreams"));
  if (!pyclass::truthy(unknown)) return py::none();
  for (py::handle address : snapshot(unknown)) {
    py::object port = unknown.attr(PYC_NAME("get"))(address);
    if (port.is_none()) continue;
    py::object logger = frontLogger(call);
    if (!logger.is_none())
      logTo(logger, PYC_NAME("info"), "TMG-IP: Unexpected streaming detected at %s port %s. Stopping it.", address,
            port);
    Owed owed = loadOwed(self, address);
    const std::int64_t portValue = fieldValue(port, "port", 0, 255);
    const Bytes stop = telegram(kStreamCommand, static_cast<std::uint8_t>(portValue));
    const bool unconfirmed = std::any_of(owed.sends.begin(), owed.sends.end(),
                                         [&](const auto& send) { return send.request == requestView(stop); });
    if (unconfirmed && !logger.is_none())
      logTo(logger, PYC_NAME("warning"), "TMG-IP: no confirmation of the stream stop from %s port %s", address, port);
    unknown.attr(PYC_NAME("pop"))(address, py::none());
    // Owed before it goes out: whatever interrupts the send, its
    // confirmation must answer no stream command.
    owe(call, owed, 1, stop);
    storeOwed(self, owed);
    self.attr(PYC_NAME("_streamProcessDataStopCmd"))(address, port);
  }
  return py::none();
}

py::object streamProcessDataStopCmd(Call& call) {
  auto [self, addr, port] = call.args<3>();
  const std::int64_t value = fieldValue(port, "port", 0, 255);
  char text[16];
  std::snprintf(text, sizeof text, "0500021e%.2X", static_cast<unsigned>(value));
  self.attr(PYC_NAME("_sendTMGdata"))(addr, py::str(text));
  return py::none();
}

}  // namespace zentrope::tmg::ip
