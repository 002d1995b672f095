// IfmIpMasterDriver: the connection life cycle of an ifm master on IP with
// its registrations, its identification, the event and status answers of a
// master without events, and the route of its requests to the base driver.
#include "base/_Zentrope/ifm/ifm.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::ifm {
namespace {

py::object ipMasterRegistry(Call& call) { return call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers")); }

// The registry's active master of `address` is this driver.
bool registeredActive(Call& call, py::handle self, py::handle address) {
  py::object reg = ipMasterRegistry(call);
  if (!pyclass::truthy(reg.attr("checkActiveMasterDriver")(address))) return false;
  // The check uses identity, so a different driver registered as active for the same address does
  // not count.
  return reg.attr("getActiveMasterDriver")(address).is(self);
}

}  // namespace

py::object ipMasterInit(Call& call) {
  auto [self, baseDrv, address, options, connect] = call.args<5>();
  framework::requireOptions(options);
  call.global("CommonMasterDriver").attr("__init__")(self, baseDrv, address, options, connect, 0);
  // The lock object of the base driver is shared rather than a new one created.
  self.attr(PYC_NAME("_commThreadLock")) = baseDrv.attr(PYC_NAME("_threadLock"));
  self.attr("commands") = call.global("IfmMasterDriver").attr("IfmMasterCommands")(self);
  const bool stayConnected = pyclass::truthy(connect);
  try {
    // When connect is falsy, the master is connected with True as the second argument and then
    // disconnected at once. Either way it is registered only after both steps succeed.
    self.attr("connect")(options, !stayConnected);
    if (!stayConnected) self.attr("disconnect")(options);
    ipMasterRegistry(call).attr("addMasterDriver")(address, self);
  } catch (py::error_already_set& e) {
    // A constructor that fails after connecting must not leave the address
    // registered as active: nobody holds this driver to disconnect it.
    try {
      if (registeredActive(call, self, address)) {
        // This runs only if this driver is the active one, so another driver's registration at the
        // address stays in place.
        ipMasterRegistry(call).attr("removeActiveMasterDriver")(address, true);
        self.attr(PYC_NAME("_connected")) = false;
      }
    } catch (py::error_already_set& undo) {
      // Cleanup errors that derive from Exception are dropped so the original error is re-raised.
      // Any other error from the cleanup propagates instead.
      if (!undo.matches(PyExc_Exception)) throw;
    }
    throw;
  }
  return py::none();
}

py::object ipMasterConnect(Call& call) {
  auto [self, options, check, activatePorts] = call.args<4>();
  py::object address = self.attr(PYC_NAME("address"));
  if (pyclass::truthy(self.attr("connected")()))
    raiseDriverException(call, py::str("Master %s already connected.").attr("__mod__")(py::make_tuple(address)));
  py::object clock = call.global("time").attr("time");
  py::object start = clock();
  self.attr("getMasterInfo")();
  py::object numPorts = self.attr(PYC_NAME("numPorts"));
  // A port count of 0 means it is still unknown, so the probe runs only until a count is stored.
  if (numPorts.equal(py::int_(0))) self.attr("_getNumPorts")();
  // The registration happens before the stat update, which is why a failure there must be undone
  // through abandonConnect before re-raising.
  ipMasterRegistry(call).attr("addActiveMasterDriver")(self.attr(PYC_NAME("address")), self);
  try {
    self.attr("_connectStat")(clock() - start);
  } catch (py::error_already_set&) {
    master::abandonConnect(call, self, true);
    throw;
  }
  self.attr(PYC_NAME("_connected")) = true;
  return py::none();
}

py::object ipMasterConnected(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_connected"));
}

py::object ipMasterDisconnect(Call& call) {
  auto [self, options, force, removeDriverOrigin] = call.args<4>();
  py::object address = self.attr(PYC_NAME("address"));
  // A truthy removeDriverOrigin lets an already disconnected master still go through removal.
  if (!pyclass::truthy(self.attr("connected")()) && !pyclass::truthy(removeDriverOrigin))
    raiseDriverException(call, py::str("Master %s already disconnected.").attr("__mod__")(py::make_tuple(address)));
  py::object disconnectMaster = call.global("IoddMasterDriver").attr("_disconnectMaster");
  // The first pass only checks, before any port or flag changes. Then every port's default
  // disconnect runs (None), _connected is cleared, and the second pass does the removal.
  disconnectMaster(self, options, force, py::arg("checkOnly") = true);
  self.attr("_disconnectDefault")(py::none(), options);
  self.attr(PYC_NAME("_connected")) = false;
  disconnectMaster(self, options, force, removeDriverOrigin);
  return py::none();
}

py::object ipMasterGetMasterInfo(Call& call) {
  auto [self] = call.args<1>();
  py::object info = self.attr(PYC_NAME("baseDrv"))
                        .attr("getMasterInfo")(self.attr(PYC_NAME("address")), self.attr(PYC_NAME("_getStat"))(-1));
  self.attr(PYC_NAME("_masterInfo")) = info;
  return info;
}

py::object ipMasterGetStatusEventAvailable(Call& call) {
  auto [self, port] = call.args<2>();
  // Always false, so callers never look for events on these masters.
  return py::bool_(false);
}

py::object ipMasterGetStatusPdInvalid(Call& call) {
  auto [self, port] = call.args<2>();
  return py::bool_(false);
}

py::object ipMasterEventCheckingSwitch(Call& call) {
  // ifm masters deliver no events: there is no event check to suspend.
  auto [self] = call.args<1>();
  return py::none();
}

py::object ipMasterHasConnectionError(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("baseDrv")).attr("hasConnectionError")(self.attr(PYC_NAME("address")));
}

py::object ipMasterGetWrongDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  return py::none();
}

py::object ipMasterGetTlg(Call& call) {
  auto [self, adr, stat, data, auth, cid, noLock] = call.args<7>();
  // Each telegram goes to the base driver with this master's own address prepended.
  return self.attr(PYC_NAME("baseDrv"))
      .attr(PYC_NAME("_getTlg"))(self.attr(PYC_NAME("address")), adr, stat, data, auth, cid, noLock);
}

}  // namespace zentrope::ifm
