// The null master `BaseMaster`: a master driver without base driver,
// address, ports or devices that refuses every master request, and
// `IoddBaseDriver.getBaseMaster`, which hands out the one of the process.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/sim/master.hpp"

namespace zentrope::sim {

// The simulated master's construction stops after the bare master-driver
// state when there is no address.
py::object baseMasterInit(Call& call) {
  auto [self] = call.args<1>();
  call.super().attr("__init__")(py::none(), py::none(), py::none(), false);
  self.attr(PYC_NAME("_pluggedin")) = py::bool_(false);
  self.attr(PYC_NAME("_simDevices")) = py::dict();
  self.attr(PYC_NAME("commands")) = call.global("IoddMasterDriver").attr(PYC_NAME("_emptyCommands"));
  return py::none();
}

py::object baseMasterBridge(Call& call) {
  call.args<1>();
  py::object none = py::none();
  return call.global("IoddMasterBridge")(none, none, none, none, none, none, none, none, none, none, none);
}

py::object baseMasterRepr(Call& call) {
  call.args<1>();
  return framework::jsonRecord(call, "BaseMasterDriver", py::str("base master without function"));
}

// Made on first use and kept on the base-driver root for every caller.
py::object getBaseMaster(Call& call) {
  call.args<0>();
  py::object root = call.global("IoddBaseDriver");
  if (!truthy(root.attr(PYC_NAME("_basemaster"))))
    root.attr(PYC_NAME("_basemaster")) = call.global("BaseMaster")();
  return root.attr(PYC_NAME("_basemaster"));
}

}  // namespace zentrope::sim
