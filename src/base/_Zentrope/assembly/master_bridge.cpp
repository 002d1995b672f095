// IoddMasterBridge: the read-only record of one discovered master.
#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {

ClassSpec ioddMasterBridgeClass() {
  ClassSpec spec("IoddMasterBridge", {}, "IODD master bridge class.");
  spec.method("__init__",
              "self, baseDrv, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, "
              "serialNumber, special=None, masterDrv=None",
              {});
  for (const char* field : {"address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode",
                            "fwVersion", "serial", "special"}) {
    spec.property(field, {});
  }
  spec.method("__repr__", "self", {});
  return spec;
}

}  // namespace zentrope
