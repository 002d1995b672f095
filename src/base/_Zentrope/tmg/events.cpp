// Event telegrams: TmgCommDriver's per-port queues and counters, the
// decoding of one event telegram into the driver event tuple, and the
// decoders of the EventQualifier's mode and type bits.
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {
namespace {

// The member of `enumeration` whose raw code equals `raw`, else `raw` itself.
py::object fromRaw(py::handle raw, py::handle enumeration, std::initializer_list<std::pair<int, const char*>> table) {
  for (const auto& [code, member] : table) {
    if (py::int_(code).equal(raw)) return enumeration.attr(member);
  }
  return py::reinterpret_borrow<py::object>(raw);
}

py::object zentropeEnum(const Call& call, const char* name) {
  return call.global(PYC_NAME("Zentrope")).attr(name);
}

}  // namespace

py::object evModeFromRaw(Call& call) {
  auto [ret] = call.args<1>();
  return fromRaw(ret, zentropeEnum(call, "EventMode"), {{0xC0, "APPEARED"}, {0x80, "DISAPPEARED"}, {0x40, "SINGLE_SHOT"}});
}

py::object evTypeFromRaw(Call& call) {
  auto [ret] = call.args<1>();
  return fromRaw(ret, zentropeEnum(call, "EventType"), {{0x10, "NOTIFICATION"}, {0x20, "WARNING"}, {0x30, "ERROR"}});
}

py::object commInit(Call& call) {
  auto [self] = call.args<1>();
  self.attr(PYC_NAME("eventCounters")) = py::dict();
  self.attr(PYC_NAME("events")) = py::dict();
  // Replaced by the class that mixes this in, before any event arrives.
  self.attr(PYC_NAME("eventOrder")) = py::none();
  self.attr(PYC_NAME("_eventBufferSize")) = py::int_(10);
  self.attr(PYC_NAME("_wrongDevice")) = py::dict();
  self.attr(PYC_NAME("_lostDevice")) = py::dict();
  return py::none();
}

py::object processEvent(Call& call) {
  auto [self, ret, address] = call.args<3>();
  std::optional<EventTelegram> event;
  {
    ByteView view(ret);
    event = decodeEvent(view.span());
  }
  if (!event) {
    // Too short to hold its fields and code apart: nothing in it can be
    // trusted, and the exchange that received it goes on.
    py::object logger = frontLogger(call);
    if (!logger.is_none()) {
      py::object text = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("toHexDelim"))(ret, ".");
      logTo(logger, PYC_NAME("debug"), "Short event telegram dropped: %s", text);
    }
    return py::none();
  }

  py::object tmgMaster = call.global(PYC_NAME("TmgMasterDriver"));
  py::object mode = tmgMaster.attr(PYC_NAME("_evModeFromRaw"))(event->mode);
  py::object type = tmgMaster.attr(PYC_NAME("_evTypeFromRaw"))(event->type);
  py::int_ code(event->code);
  py::int_ port(event->port);

  py::object counters = self.attr(PYC_NAME("eventCounters"));
  py::object queues = self.attr(PYC_NAME("events"));
  py::object order = self.attr(PYC_NAME("eventOrder"));
  if (pyclass::truthy(address)) {
    if (!counters.contains(address)) {
      counters[address] = py::dict();
      queues[address] = py::dict();
      order[address] = call.global(PYC_NAME("deque"))();
    }
    counters = counters[address];
    queues = queues[address];
    order = order[address];
  }
  if (!counters.contains(port)) {
    counters[port] = py::int_(0);
    queues[port] = call.global(PYC_NAME("deque"))(py::arg("maxlen") = self.attr(PYC_NAME("_eventBufferSize")));
  }
  counters[port] = py::object(counters[port]) + py::int_(1);

  py::object source = zentropeEnum(call, "EventSource")(py::bool_(event->fromMaster));
  py::object now = call.global(PYC_NAME("time")).attr(PYC_NAME("time"))();
  py::tuple drvEvent = py::make_tuple(code, type, mode, source, counters[port], now);
  if (event->fromMaster) {
    tmgMaster.attr(PYC_NAME("_processMasterEventsState"))(mode, code, address, port, self.attr(PYC_NAME("_wrongDevice")),
                                                           self.attr(PYC_NAME("_lostDevice")));
  }

  py::object queue = queues[port];
  py::object maxlen = queue.attr(PYC_NAME("maxlen"));
  const bool dropsOldest = !maxlen.is_none() && py::len(queue) >= maxlen.cast<std::size_t>();
  queue.attr(PYC_NAME("append"))(drvEvent);
  order.attr(PYC_NAME("append"))(port);
  // The order holds one entry per queued event: when the full queue drops
  // its oldest event, the port's oldest entry goes too, so the order stays
  // bounded when nobody reads the events.
  if (dropsOldest) order.attr(PYC_NAME("remove"))(port);
  return py::none();
}

}  // namespace zentrope::tmg
