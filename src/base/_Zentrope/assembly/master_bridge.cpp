// IoddMasterBridge: the read-only record of one discovered master.
#include "base/_Zentrope/framework/framework.hpp"

namespace zentrope {

// The constructor takes 13 arguments after self. Only 11 of them get a property below; baseDrv and
// masterDrv get none here.
ClassSpec ioddMasterBridgeClass() {
  namespace f = framework;
  ClassSpec spec("IoddMasterBridge", {}, "IODD master bridge class.");
  spec.method("__init__",
              "self, baseDrv, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, "
              "serialNumber, special=None, masterDrv=None",
              f::masterBridgeInit);
  // Each property returns its field; the serial number's is named `serial`.
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"address", "_address"},         {"mac", "_mac"},
      {"vendorId", "_vendorId"},       {"deviceId", "_deviceId"},
      {"name", "_name"},               {"vendor", "_vendor"},
      {"productName", "_productName"}, {"productCode", "_productCode"},
      {"fwVersion", "_fwVersion"},     {"serial", "_serialNumber"},
      {"special", "_special"},
  };
  // Only a getter is passed for each pair, so no setter is attached. For example, bridge.serial
  // returns the _serialNumber field.
  for (const auto& [property, field] : kFields) spec.property(property, f::fieldGetter(field));
  spec.method("__repr__", "self", f::masterBridgeRepr);
  return spec;
}

}  // namespace zentrope
