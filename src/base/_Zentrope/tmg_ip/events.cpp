// Events of TMG-IP masters: the poll that makes a quiet master's pending
// event telegrams arrive, and the read side of the event stores that the
// receive path fills per master address.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"

namespace zentrope::tmg::ip {
namespace {

py::object emptyDict() { return py::dict(); }

bool holdsEvents(py::handle queue) { return !queue.is_none() && py::len(queue) > 0; }

}  // namespace

py::object checkUpdateEvents(Call& call) {
  auto [self, address] = call.args<2>();
  py::object now = call.global(PYC_NAME("time")).attr(PYC_NAME("time"))();
  if (py::int_(0).not_equal(self.attr(PYC_NAME("_eventCheckDisabled")))) return py::none();
  const double quiet = now.cast<double>() - self.attr(PYC_NAME("_lastEventCheckTime")).cast<double>();
  if (quiet < self.attr(PYC_NAME("minEventcheckTime")).cast<double>()) return py::none();
  self.attr(PYC_NAME("lastConnTime"))[address] = now;
  Bytes request = masterInfoRequest();
  py::bytes telegram(reinterpret_cast<const char*>(request.data()), request.size());
  py::object stat = self.attr(PYC_NAME("_getStat"))(address, -1);
  master::callByName(call, self, PYC_NAME("_sendTMG"), address, telegram, stat);
  return py::none();
}

// The event stores are read under the base driver's lock, which is every
// master's link lock: taken as a master lock, so a thread that already holds
// it (user code called from a stream tick) is refused instead of waiting for
// itself.
py::object readEvent(Call& call) {
  auto [self, address, port] = call.args<3>();
  master::callByName(call, self, PYC_NAME("_checkUpdateEvents"), address);
  master::MasterLock guard(call, master::threadLock(self));
  py::object none = py::make_tuple(py::none(), py::none());
  py::object order = self.attr(PYC_NAME("eventOrder")).attr(PYC_NAME("get"))(address);
  py::object chosen = port;
  if (!order.is_none() && py::len(order) > 0) {
    if (port.is_none()) {
      chosen = order.attr(PYC_NAME("popleft"))();
    } else if (order.contains(port)) {
      order.attr(PYC_NAME("remove"))(port);
    } else {
      return none;
    }
  } else if (port.is_none()) {
    return none;
  }
  py::object queue =
      self.attr(PYC_NAME("events")).attr(PYC_NAME("get"))(address, emptyDict()).attr(PYC_NAME("get"))(chosen);
  if (!holdsEvents(queue)) return none;
  return py::make_tuple(chosen, queue.attr(PYC_NAME("popleft"))());
}

py::object getStatusEventAvailable(Call& call) {
  auto [self, address, port, numPorts] = call.args<4>();
  master::callByName(call, self, PYC_NAME("_checkUpdateEvents"), address);
  master::MasterLock guard(call, master::threadLock(self));
  py::object byPort = self.attr(PYC_NAME("events")).attr(PYC_NAME("get"))(address, emptyDict());
  py::object get = byPort.attr(PYC_NAME("get"));
  if (!port.is_none()) return py::bool_(holdsEvents(get(port)));
  py::list flags;
  const long count = numPorts.cast<long>();
  for (long p = 0; p < count; ++p) flags.append(py::bool_(holdsEvents(get(p))));
  return flags;
}

py::object getLostDeviceInfo(Call& call) {
  auto [self, address, port] = call.args<3>();
  return self.attr(PYC_NAME("_lostDevice"))
      .attr(PYC_NAME("get"))(address, emptyDict())
      .attr(PYC_NAME("get"))(port, false);
}

py::object getWrongDeviceInfo(Call& call) {
  auto [self, address, port] = call.args<3>();
  return self.attr(PYC_NAME("_wrongDevice")).attr(PYC_NAME("get"))(address, emptyDict()).attr(PYC_NAME("get"))(port);
}

}  // namespace zentrope::tmg::ip
