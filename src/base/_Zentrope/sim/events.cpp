// A simulated master's events: the per-port queues that triggerEvent fills,
// the event-available flags, the wrong-device and lost-device states, and
// the master-event table of the master's event-code mode ("TMG" or "STD").
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/sim/master.hpp"

namespace zentrope::sim {

namespace {

constexpr Py_ssize_t kQueueLength = 10;

}  // namespace

py::object triggerEvent(Call& call) {
  auto [self, port, code, evtype, mode, source] = call.args<6>();
  const Py_ssize_t p = portIndex(call, self, port);
  py::int_ number(p);
  py::object now = call.global("time").attr(PYC_NAME("time"));
  py::object deque = call.global("deque");
  py::object masterSource = call.global("Zentrope").attr("EventSource").attr("MASTER");
  const bool fromMaster = source.equal(masterSource);

  master::MasterLock lock(call, master::threadLock(self));
  py::object counters = self.attr(PYC_NAME("eventCounters"));
  py::object counter = checked(PySequence_GetItem(counters.ptr(), p)) + py::int_(1);
  if (PySequence_SetItem(counters.ptr(), p, counter.ptr()) < 0) throw py::error_already_set();
  py::tuple drvev = py::make_tuple(code, evtype, mode, source, counter, now());

  py::object queues = self.attr(PYC_NAME("events"));
  py::object queue = checked(PySequence_GetItem(queues.ptr(), p));
  if (queue.is_none() || py::len(queue) == 0) {
    queue = deque(py::arg("maxlen") = kQueueLength);
    if (PySequence_SetItem(queues.ptr(), p, queue.ptr()) < 0) throw py::error_already_set();
  }
  // The port's order entries are bounded with its queue: the tuple that a
  // full queue drops takes its entry along.
  if (static_cast<Py_ssize_t>(py::len(queue)) >= kQueueLength)
    events::removeFirstOccurrences(self.attr(PYC_NAME("eventOrder")), number, 1);
  queue.attr(PYC_NAME("append"))(drvev);
  self.attr(PYC_NAME("_addEventOrder"))(number);
  py::object status = checked(PySequence_GetItem(self.attr(PYC_NAME("pdStatus")).ptr(), p));
  if (PySequence_SetItem(status.ptr(), 0, Py_True) < 0) throw py::error_already_set();

  if (fromMaster) {
    py::object handler =
        py::str(self.attr(PYC_NAME("_masterEventMode"))).equal(py::str("TMG"))
            ? call.global("TmgMasterDriver").attr(PYC_NAME("_processMasterEventsState"))
            : call.global("IoddMasterDriver").attr(PYC_NAME("_processMasterStdEventsState"));
    handler(mode, code, py::none(), number, self.attr(PYC_NAME("_wrongDevice")), self.attr(PYC_NAME("_lostDevice")));
  }
  return py::none();
}

// The core has no link to read from; the front reads the queues.
py::object coreReadEvent(Call& call) {
  call.args<2>();
  raiseFixed(call, "NotSupportedBySimDeviceException");
}

// Ports outside 0 .. numPorts - 1 have no event; an object without ports
// (the null master) reports none.
py::object getStatusEventAvailable(Call& call) {
  auto [self, port] = call.args<2>();
  py::object statuses = pyclass::optionalAttr(self, "pdStatus");
  if (port.is_none()) {
    py::list flags;
    if (statuses)
      for (py::handle status : snapshot(statuses)) flags.append(checked(PySequence_GetItem(status.ptr(), 0)));
    return flags;
  }
  if (!statuses) return py::bool_(false);
  if (port < py::int_(0) || !(port < self.attr(PYC_NAME("numPorts")))) return py::bool_(false);
  py::object status = checked(PyObject_GetItem(statuses.ptr(), port.ptr()));
  return checked(PySequence_GetItem(status.ptr(), 0));
}

// A simulated master's events keep coming while it streams.
py::object ignoreEventChecking(Call& call) {
  call.args<1>();
  return py::none();
}

py::object getLostDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  py::object states = pyclass::optionalAttr(self, "_lostDevice");
  if (!states) return py::bool_(false);
  return states.attr(PYC_NAME("get"))(port, false);
}

py::object getWrongDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  py::object states = pyclass::optionalAttr(self, "_wrongDevice");
  if (!states) return py::none();
  return states.attr(PYC_NAME("get"))(port);
}

// An object without an event-code mode (the null master) speaks the
// default one, "TMG".
py::object useTmgEvents(Call& call) {
  auto [self] = call.args<1>();
  py::object mode = pyclass::optionalAttr(self, "_masterEventMode");
  return py::bool_(!mode || mode.equal(py::str("TMG")));
}

// The tables themselves, shared by every master.
py::object getMasterEventDef(Call& call) {
  auto [self] = call.args<1>();
  if (truthy(self.attr(PYC_NAME("_useTmgEvents"))()))
    return call.global("TmgIpBaseDriver").attr(PYC_NAME("_masterEvents"));
  return call.global("SimBaseDriver").attr(PYC_NAME("_masterEvents"));
}

py::object isMasterEventCode(Call& call) {
  auto [self, code] = call.args<2>();
  const int found = PySequence_Contains(self.attr(PYC_NAME("getMasterEventDef"))().ptr(), code.ptr());
  if (found < 0) throw py::error_already_set();
  return py::bool_(found == 1);
}

py::object getMasterEventName(Call& call) {
  auto [self, code, mode] = call.args<3>();
  return call.global("IoddMasterDriver")
      .attr(PYC_NAME("getMasterEventNameEx"))(self.attr(PYC_NAME("getMasterEventDef"))(), code, mode);
}

}  // namespace zentrope::sim
