// IfmUsbSerialBaseDriver: the "ifm-USB" base driver with its version, and
// its discovery of ifm masters among the host's serial ports by USB ids.
#include "base/_Zentrope/ifm/ifm.hpp"
#include "base/_Zentrope/framework/framework.hpp"

namespace zentrope::ifm {
namespace {

constexpr int kIfmUsbVendorId = 0x2630;
constexpr int kIfmUsbProductId = 0x1060;

}  // namespace

py::object usbBaseInit(Call& call) {
  auto [self, driverPaths, options] = call.args<3>();
  call.global("SerialBaseDriver").attr("__init__")(self, driverPaths, options);
  self.attr("_version") = "1.6.1";
  self.attr("_build") = "0001";
  self.attr("_datum") = "2023/01/15";
  call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers")).attr("addBaseDriver")(self);
  // Active only once registered: a driver that failed on its way is never
  // closed when it is collected, so it cannot take the registered driver of
  // its class down with it.
  self.attr(PYC_NAME("_active")) = true;
  return py::none();
}

py::object usbBaseDiscover(Call& call) {
  auto [self, address, match, info, noLock] = call.args<5>();
  return self.attr(PYC_NAME("_getSerialMasters"))(kIfmUsbVendorId, kIfmUsbProductId, address, match, info, noLock);
}

py::object usbBaseDiscoveryBlink(Call& call) {
  // The serial protocol has no request that makes the master signal.
  auto [self, target] = call.args<2>();
  pyclass::raise(kolbrandName(call, "NotSupportedError"));
}

}  // namespace zentrope::ifm
