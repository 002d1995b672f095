// IfmIpBaseDriver: construction and registration, master drivers for
// addresses and records, identification and blinking, and the HTTP transport
// that carries every ifm request to an IP master.
#include "base/_Zentrope/ifm/ifm.hpp"
#include "base/_Zentrope/framework/framework.hpp"

namespace zentrope::ifm {

void checkAddress(py::handle address) {
  if (!PyUnicode_Check(address.ptr()))
    pyclass::raiseBuiltin(PyExc_TypeError, std::string("master address must be a str, not '") +
                                               Py_TYPE(address.ptr())->tp_name + "'");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(address.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  // The address becomes the URL's host part: anything beyond a host and a
  // port could redirect the request (and its credentials) elsewhere.
  if (!validAddress(std::string_view(data, static_cast<std::size_t>(size))))
    pyclass::raiseBuiltin(PyExc_ValueError, std::string(py::str("Invalid master address: {!r}").format(address)));
}

py::object ipBaseInit(Call& call) {
  auto [self, driverPaths, options] = call.args<3>();
  if (options.is_none()) options = py::dict();
  self.attr(PYC_NAME("_active")) = false;
  framework::requireOptions(options);
  py::object registry = call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers"));
  if (pyclass::truthy(registry.attr("checkBaseDriverActive")(py::type::of(self))))
    raiseDriverException(call, py::str("%s already active.").attr("__mod__")(self.attr("driverName")()));
  call.global("HttpBaseDriver").attr("__init__")(self, driverPaths, options, py::arg("timeout") = 10.0);
  self.attr("_version") = "1.6.0";
  self.attr("_build") = "0001";
  self.attr("_datum") = "2022/09/20";
  self.attr("_discoverRetries") = 3;
  self.attr("refreshOptions")(options);
  self.attr("initHttp")(py::arg("maxsize") = 10);
  registry.attr("addBaseDriver")(self);
  // Active only once registered: a driver that failed on its way is never
  // closed when it is collected, so it cannot take the registered driver of
  // its class down with it.
  self.attr(PYC_NAME("_active")) = true;
  return py::none();
}

py::object ipBaseGetMaster(Call& call) {
  auto [self, target, options, connect] = call.args<4>();
  py::object address = self.attr("_targetToAddress")(target);
  checkAddress(address);
  py::object drvoptions = self.attr("getOptions")(options);
  return call.global("IfmIpMasterDriver")(self, address, drvoptions, connect);
}

py::object ipBaseGetMasterInfo(Call& call) {
  auto [self, address, stat, noLock] = call.args<4>();
  return call.global("IfmCommDriver").attr(PYC_NAME("_getMasterInfo"))(address, self.attr(PYC_NAME("_sendRcv")), stat,
                                                                        noLock);
}

py::object ipBaseDiscoveryBlink(Call& call) {
  auto [self, target] = call.args<2>();
  py::object address = self.attr("_targetToAddress")(target);
  py::object stat = self.attr(PYC_NAME("_getStat"))(address, -1);
  self.attr(PYC_NAME("_getTlg"))(address, "firmware/signal", stat);
  return py::none();
}

namespace {

py::object forward(Call& call, py::handle operation) {
  auto [self, address, adr, stat, data, auth, cid, noLock] = call.args<8>();
  return call.global(PYC_NAME("IfmCommDriver"))
      .attr(operation)(address, self.attr(PYC_NAME("_sendRcv")), adr, stat, data, auth, cid, noLock);
}

}  // namespace

py::object ipBaseGetTlgValue(Call& call) { return forward(call, PYC_NAME("_getTlgValue")); }
py::object ipBaseGetTlgData(Call& call) { return forward(call, PYC_NAME("_getTlgData")); }
py::object ipBaseGetTlg(Call& call) { return forward(call, PYC_NAME("_getTlg")); }

py::object ipBaseSendRcv(Call& call) {
  auto [self, address, data, stat, wait, noLock] = call.args<6>();
  checkAddress(address);
  py::object flags = self.attr(PYC_NAME("_hasConnErr"));
  py::object response;
  try {
    response = self.attr(PYC_NAME("postHttp"))(address, data, py::none());
  } catch (py::error_already_set& e) {
    if (e.matches(call.global("urllib3").attr("exceptions").attr("MaxRetryError"))) flags[address] = true;
    throw;
  }
  flags[address] = false;
  py::object status = response.attr(PYC_NAME("status"));
  if (!status.equal(py::int_(200)))
    raiseDriverException(call, py::str("Failed to read request for {}: {}").format(address, status));
  return response.attr(PYC_NAME("data"));
}

py::object ipBaseGetTree(Call& call) {
  auto [self, address, stat, auth, cid] = call.args<5>();
  return self.attr(PYC_NAME("_getTlgData"))(address, "gettree", stat, py::none(), auth, cid);
}

}  // namespace zentrope::ifm
