// Awaited events: per port, the event a caller waits for (with an optional
// command that provokes it), its matching against every event the master
// reads, and the stored result of a completed wait.
#include "base/_Zentrope/master/events.hpp"

namespace zentrope::events {
namespace {

py::object waitEvents(py::handle self) { return self.attr(PYC_NAME("_waitEvents")); }
py::object waitEventRets(py::handle self) { return self.attr(PYC_NAME("_waitEventRets")); }

// `mapping.get(key)`
py::object lookup(py::handle mapping, py::handle key) { return mapping.attr(PYC_NAME("get"))(key); }

// Only a list selects several ports; any other value is one port.
bool isPortList(py::handle ports) { return PyList_Check(ports.ptr()) != 0; }

// `[one(p) for p in ports]` for a list, else `one(ports)`. A port's
// `__hash__` or `__eq__` runs in `one`, and may change the caller's list.
template <typename One>
py::object perPort(py::handle ports, One one) {
  if (!isPortList(ports)) return one(ports);
  py::list results;
  for (py::handle port : snapshot(ports)) results.append(one(port));
  return results;
}

// An awaited item of None matches anything; the event type is never compared.
bool matches(py::handle awaited, py::handle drvev) {
  if (awaited.is_none()) return false;
  static constexpr int kCompared[][2] = {{0, 0}, {1, 2}, {2, 3}};
  for (const auto& [inTriple, inEvent] : kCompared) {
    py::object want = awaited[py::int_(inTriple)];
    if (want.is_none()) continue;
    if (!want.equal(drvev[py::int_(inEvent)])) return false;
  }
  return true;
}

}  // namespace

// (port, eventcode=None, drvmode=None, drvsource=None, command=None, args=None, iodd=None) -> None
py::object registerWaitEvent(Call& call) {
  auto [self, port, eventcode, drvmode, drvsource, command, args, iodd] = call.args<8>();
  py::object commandPart = truthy(command) ? py::object(py::make_tuple(command, args)) : py::object(py::none());
  py::object entry = py::make_tuple(py::make_tuple(eventcode, drvmode, drvsource), commandPart, iodd);
  master::MasterLock lock(call, master::threadLock(self));
  waitEventRets(self).attr(PYC_NAME("pop"))(port, py::none());
  waitEvents(self)[port] = entry;
  return py::none();
}

// (port) -> the awaited triple of the port's entry, or None
py::object getWaitEventEntry(Call& call) {
  auto [self, port] = call.args<2>();
  py::object entry = lookup(waitEvents(self), port);
  return entry.is_none() ? entry : py::object(entry[py::int_(0)]);
}

// (port) -> the awaited triple of the entry removed, or None
py::object popWaitEventEntry(Call& call) {
  auto [self, port] = call.args<2>();
  py::object entry = waitEvents(self).attr(PYC_NAME("pop"))(port, py::none());
  return entry.is_none() ? entry : py::object(entry[py::int_(0)]);
}

// (ports) -> per port, the awaited triple while the wait is pending, else None
py::object getWaitEvent(Call& call) {
  auto [self, ports] = call.args<2>();
  // This call's own copy of the selection, for the polling and the answer: a
  // port's `__hash__` may change the caller's list.
  py::list selected;
  if (isPortList(ports)) {
    selected = snapshot(ports);
  } else {
    selected.append(ports);
  }
  // Without an event-check timer nobody else reads events, so the waiting
  // ports are polled here, one event each.
  if (!truthy(self.attr(PYC_NAME("_eventTimer")))) {
    for (py::handle port : selected) {  // the snapshot above
      if (!waitEvents(self).contains(port)) continue;
      auto [eventPort, drvev] = unpackPair(self.attr(PYC_NAME("readEvent"))(port));
      if (!truthy(drvev)) continue;
      py::object event, description;
      {
        master::MasterLock lock(call, master::threadLock(self));
        std::tie(event, description) = unpackPair(self.attr(PYC_NAME("_processWaitEvent"))(eventPort, drvev));
      }
      self.attr(PYC_NAME("logEvent"))(eventPort, event, description);
    }
  }
  master::MasterLock lock(call, master::threadLock(self));
  py::object getOne = self.attr(PYC_NAME("_getWaitEvent"));
  return perPort(isPortList(ports) ? py::handle(selected) : ports, [&](py::handle port) { return getOne(port); });
}

// (ports) -> per port, the awaited triple of the wait given up, or None
py::object popWaitEvent(Call& call) {
  auto [self, ports] = call.args<2>();
  master::MasterLock lock(call, master::threadLock(self));
  py::object popOne = self.attr(PYC_NAME("_popWaitEvent"));
  return perPort(ports, [&](py::handle port) { return popOne(port); });
}

// (ports) -> per port, the (event, description) of its completed wait, or None
py::object getWaitEventRet(Call& call) {
  auto [self, ports] = call.args<2>();
  master::MasterLock lock(call, master::threadLock(self));
  py::object results = waitEventRets(self);
  return perPort(ports, [&](py::handle port) { return lookup(results, port); });
}

// (ports) -> (executed, [command result or None per port])
py::object execWaitEventCommand(Call& call) {
  auto [self, ports] = call.args<2>();
  bool executed = false;
  py::list results;
  for (py::handle port : snapshot(ports)) {
    py::object entry;
    {
      master::MasterLock lock(call, master::threadLock(self));
      entry = lookup(waitEvents(self), port);
    }
    py::object commandPart = entry.is_none() ? entry : py::object(entry[py::int_(1)]);
    if (commandPart.is_none()) {
      results.append(py::none());
      continue;
    }
    // The command runs without the lock, so it may use this master.
    auto [command, args] = unpackPair(commandPart);
    py::object arguments = pyclass::checked(PySequence_Tuple(args.ptr()));
    results.append(pyclass::checked(PyObject_Call(command.ptr(), arguments.ptr(), nullptr)));
    executed = true;
  }
  return py::make_tuple(py::bool_(executed), results);
}

// (port, drvev) -> (event, description); the caller holds `_threadLock`
py::object processWaitEvent(Call& call) {
  auto [self, port, drvev] = call.args<3>();
  self.attr(PYC_NAME("_checkLock"))();
  py::object device = call.global("IoddBaseDriver")
                          .attr(PYC_NAME("commonDrivers"))
                          .attr(PYC_NAME("getConnectedDev"))(py::make_tuple(self.attr(PYC_NAME("address")), port));
  py::object entry = lookup(waitEvents(self), port);
  if (!entry.is_none() && matches(entry[py::int_(0)], drvev)) {
    py::object naming = entry[py::int_(2)];
    if (truthy(naming)) device = naming;
    auto [event, description] = unpackPair(self.attr(PYC_NAME("_parseEvent"))(drvev, device));
    py::object result = py::make_tuple(event, description);
    waitEvents(self).attr(PYC_NAME("pop"))(port, py::none());
    waitEventRets(self)[port] = result;
    return result;
  }
  auto [event, description] = unpackPair(self.attr(PYC_NAME("_parseEvent"))(drvev, device));
  return py::make_tuple(event, description);
}

}  // namespace zentrope::events
