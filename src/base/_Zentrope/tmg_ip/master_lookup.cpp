// One TMG-IP master seen from the base driver: the choice of its master-driver
// class, its identification and the identify blink.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::tmg::ip {
namespace {

constexpr int kBalluffVendorId = 888;

bool useBasicDriver(py::handle options) {
  return pyclass::truthy(options.attr(PYC_NAME("get"))("useBasicDriver", false));
}

}  // namespace

void requireMasterAddress(py::handle address) {
  if (PyUnicode_Check(address.ptr()) && isIPv4Literal(py::str(address).cast<std::string>())) return;
  pyclass::raiseBuiltin(PyExc_ValueError,
                        "TMG-IP: master address must be an IPv4 address, not " +
                            py::repr(address).cast<std::string>());
}

py::object getMaster(Call& call) {
  auto [self, target, given, connect] = call.args<4>();
  py::object address = self.attr(PYC_NAME("_targetToAddress"))(target);
  requireMasterAddress(address);
  py::object options = given.is_none() ? py::object(py::dict()) : given;
  py::object optionsTmgIp = self.attr(PYC_NAME("getOptions"))(options);
  if (!useBasicDriver(optionsTmgIp)) {
    py::object vendorId;
    if (pyclass::checked(PyObject_IsInstance(target.ptr(), call.global(PYC_NAME("IoddMasterBridge")).ptr()))) {
      vendorId = target.attr(PYC_NAME("vendorId"));
    } else {
      vendorId = self.attr(PYC_NAME("getMasterInfo"))(address, py::none())[py::str("Vendor ID")];
    }
    if (vendorId.equal(py::int_(kBalluffVendorId))) {
      py::list names;
      names.append("TMG-IP");
      names.append("Balluff");
      py::object optionsBalluff = call.global(PYC_NAME("IoddBaseDriver")).attr(PYC_NAME("getDriverOptions"))(options,
                                                                                                          names);
      if (!useBasicDriver(optionsBalluff))
        return call.global(PYC_NAME("BalluffMasterDriver"))(self, address, optionsBalluff, connect);
    }
  }
  return call.global(PYC_NAME("TmgIpMasterDriver"))(self, address, optionsTmgIp, connect);
}

// A master that answers the request with another code has given no
// identification: that is an error naming the master and the code, never a
// master info made of nothing.
py::object getMasterInfo(Call& call) {
  auto [self, address, stat] = call.args<3>();
  requireMasterAddress(address);
  Bytes request = masterInfoRequest();
  py::bytes telegram(reinterpret_cast<const char*>(request.data()), request.size());
  py::object triple = self.attr(PYC_NAME("_processTMG"))(address, telegram, stat, py::arg("confCode") = request[3],
                                                         py::arg("raiseErr") = false);
  py::object data = triple[py::int_(0)];
  if (data.is_none()) {
    py::object rest = triple[py::int_(1)];
    py::str text = py::str("TMG-IP {}: master info request answered with code 0x{:02X}")
                       .format(address, rest[py::int_(0)]);
    raiseDriverException(call, text);
  }
  return self.attr(PYC_NAME("_getMasterInfo"))(data, address);
}

// The blink is counted with the driver's own requests, under the pseudo
// address -1 (its port -1 view holds the per-request tables). A master that
// answers with an error code has not started blinking, and says so.
py::object discoveryBlink(Call& call) {
  auto [self, target] = call.args<2>();
  py::object address = self.attr(PYC_NAME("_targetToAddress"))(target);
  requireMasterAddress(address);
  py::object stat = self.attr(PYC_NAME("_getStat"))(-1, -1);
  static constexpr char kIdentify[] = {0x05, 0x00, 0x02, static_cast<char>(0x98), 0x00};
  self.attr(PYC_NAME("_processTMG"))(address, py::bytes(kIdentify, sizeof kIdentify), stat);
  return py::none();
}

}  // namespace zentrope::tmg::ip
