// The operations of the master contract that the root implements for every
// family: what it asks its base driver, its connection flag, the cached
// master information and the hooks that do nothing unless a family fills them.
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::master {

py::object getDriverInfo(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("getDriverInfo"))();
}

py::object getDriverVersion(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("getDriverInfo"))()[py::str("version")];
}

py::object connected(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_connected"));
}

py::object reconnect(Call& call) {
  auto [self, options] = call.args<2>();
  return py::none();
}

// A master info dict that is empty or missing is asked for again on every
// call, and what comes back is not stored: the families that cache it store
// it themselves when they connect or read it.
py::object getCachedMasterInfo(Call& call) {
  auto [self] = call.args<1>();
  py::object info = self.attr(PYC_NAME("_masterInfo"));
  if (truthy(info)) return info;
  return self.attr(PYC_NAME("getMasterInfo"))();
}

py::object isValid(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("isValid"))();
}

py::object refreshOptions(Call& call) {
  auto [self, options] = call.args<2>();
  return py::none();
}

py::object _checkRefreshConnection(Call& call) {
  auto [self] = call.args<1>();
  return py::none();
}

py::object commonGetIoddMasterBridge(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("discover"))(self.attr(PYC_NAME("address")));
}

}  // namespace zentrope::master
