// The event side of a TMG USB master: event telegrams reach the queues only
// while the host receives, so a quiet line is polled with the master info
// request before the queues are read; the master-event hooks and the
// lost-device and wrong-device flags.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/tmg_usb/tmg_usb.hpp"

namespace zentrope::tmg {
namespace {

py::object tmgIpBase(const Call& call) { return call.global(PYC_NAME("TmgIpBaseDriver")); }

// A port's queue when it holds an event.
bool hasQueuedEvent(py::handle events, py::handle port) {
  py::object queue = events.attr(PYC_NAME("get"))(port);
  return !queue.is_none() && pyclass::truthy(queue);
}

}  // namespace

// A master whose port is closed is not polled: there is no line to ask on.
py::object usbCheckUpdateEvents(Call& call) {
  auto [self] = call.args<1>();
  if (py::object(self.attr(PYC_NAME("_eventCheckDisabled"))).not_equal(py::int_(0))) return py::none();
  py::object elapsed = call.global(PYC_NAME("time")).attr(PYC_NAME("time"))() -
                       self.attr(PYC_NAME("_lastEventCheckTime"));
  const int early = PyObject_RichCompareBool(elapsed.ptr(), self.attr(PYC_NAME("minEventcheckTime")).ptr(), Py_LT);
  if (early < 0) throw py::error_already_set();
  if (early) return py::none();
  if (!pyclass::truthy(self.attr(PYC_NAME("handle")))) return py::none();
  py::object poll = requestBytes(py::str("0500026700"));
  master::callByName(call, self, PYC_NAME("_sendTMG"), poll, self.attr(PYC_NAME("_getStat"))(-1));
  return py::none();
}

py::object usbReadEvent(Call& call) {
  auto [self, port] = call.args<2>();
  master::callByName(call, self, PYC_NAME("_checkUpdateEvents"));
  master::MasterLock guard(call, master::threadLock(self));
  py::object taken;
  try {
    taken = self.attr(PYC_NAME("_removeEventOrder"))(port);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_IndexError)) throw;
    return py::make_tuple(py::none(), py::none());
  }
  py::object queue = self.attr(PYC_NAME("events")).attr(PYC_NAME("get"))(taken);
  if (queue.is_none() || !pyclass::truthy(queue)) return py::make_tuple(py::none(), py::none());
  return py::make_tuple(taken, queue.attr(PYC_NAME("popleft"))());
}

py::object usbGetStatusEventAvailable(Call& call) {
  auto [self, port] = call.args<2>();
  master::callByName(call, self, PYC_NAME("_checkUpdateEvents"));
  master::MasterLock guard(call, master::threadLock(self));
  py::object events = self.attr(PYC_NAME("events"));
  if (!port.is_none()) return py::bool_(hasQueuedEvent(events, port));
  py::object count = pyclass::checked(PyNumber_Index(self.attr(PYC_NAME("numPorts")).ptr()));
  const long numPorts = count.cast<long>();
  py::list available;
  for (long i = 0; i < numPorts; ++i) available.append(py::bool_(hasQueuedEvent(events, py::int_(i))));
  return available;
}

py::object usbGetMasterEventDef(Call& call) {
  auto [self] = call.args<1>();
  (void)self;
  return tmgIpBase(call).attr(PYC_NAME("_masterEvents"));
}

py::object usbIsMasterEventCode(Call& call) {
  auto [self, code] = call.args<2>();
  (void)self;
  return tmgIpBase(call).attr(PYC_NAME("isMasterEventCode"))(code);
}

py::object usbGetMasterEventName(Call& call) {
  auto [self, code, mode] = call.args<3>();
  (void)self;
  return tmgIpBase(call).attr(PYC_NAME("getMasterEventName"))(code, mode);
}

py::object usbGetLostDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  return self.attr(PYC_NAME("_lostDevice")).attr(PYC_NAME("get"))(port, false);
}

py::object usbGetWrongDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  return self.attr(PYC_NAME("_wrongDevice")).attr(PYC_NAME("get"))(port);
}

}  // namespace zentrope::tmg
