// Streams on the TMG-IP socket beyond the receive path's routing: the drain
// of a burst of stream telegrams that discovery meets, the stop of streams
// that no master driver asked for, and the stop telegram itself.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <cstdio>

namespace zentrope::tmg::ip {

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

// The wait for each stop reply is bounded: `_recvTMG` gives up at its
// deadline, and replies of the master that are not the stop's count against
// the same deadline. A master that does not confirm keeps its note, so the
// next exchange tries again; the exchange that ran this has succeeded and
// keeps its result.
py::object checkAndStopStreaming(Call& call) {
  auto [self, stat] = call.args<2>();
  py::object unknown = self.attr(PYC_NAME("_pdUnknownStreams"));
  if (!pyclass::truthy(unknown)) return py::none();
  py::object timeoutError = socketTimeout(call);
  py::object clock = call.global(PYC_NAME("time")).attr(PYC_NAME("time"));
  for (py::handle address : snapshot(unknown)) {
    py::object port = unknown[address];
    py::object logger = frontLogger(call);
    if (!logger.is_none())
      logger.attr(PYC_NAME("info"))("TMG-IP: Unexpected streaming detected at %s port %s. Stopping it.", address,
                                    port);
    self.attr(PYC_NAME("_streamProcessDataStopCmd"))(address, port);
    const double limit = clock().cast<double>() + self.attr(PYC_NAME("_recvRetries")).cast<double>() *
                                                       self.attr(PYC_NAME("_timeout")).cast<double>();
    bool stopped = false;
    try {
      while (!stopped) {
        py::object datagram = self.attr(PYC_NAME("_recvTMG"))(address, stat)[py::int_(0)];
        ByteView view(datagram);
        stopped = classify(view.span()) == DatagramKind::StopReply;
        if (!stopped && clock().cast<double>() >= limit) break;
      }
    } catch (py::error_already_set& error) {
      if (!error.matches(timeoutError)) throw;
    }
    if (stopped) {
      unknown.attr(PYC_NAME("pop"))(address, py::none());
    } else if (!logger.is_none()) {
      logger.attr(PYC_NAME("warning"))("TMG-IP: no confirmation of the stream stop from %s port %s", address, port);
    }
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
