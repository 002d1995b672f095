// IoddMasterBridge: the record of one discovered master. It keeps what the
// discovering driver passed, unchecked and unconverted, and never changes.
#include "base/_Zentrope/framework/framework.hpp"

namespace zentrope::framework {

py::object masterBridgeInit(Call& c) {
  auto [self, baseDrv, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion,
        serialNumber, special, masterDrv] = c.args<14>();
  self.attr(PYC_NAME("_base")) = baseDrv;
  self.attr(PYC_NAME("_address")) = address;
  self.attr(PYC_NAME("_mac")) = mac;
  self.attr(PYC_NAME("_vendorId")) = vendorId;
  self.attr(PYC_NAME("_deviceId")) = deviceId;
  self.attr(PYC_NAME("_name")) = name;
  self.attr(PYC_NAME("_vendor")) = vendor;
  self.attr(PYC_NAME("_productName")) = productName;
  self.attr(PYC_NAME("_productCode")) = productCode;
  self.attr(PYC_NAME("_fwVersion")) = fwVersion;
  self.attr(PYC_NAME("_serialNumber")) = serialNumber;
  self.attr(PYC_NAME("_special")) = special;
  self.attr(PYC_NAME("_master")) = masterDrv;
  return py::none();
}

Impl fieldGetter(const char* field) {
  py::str name = pyclass::name(field);
  return [name](Call& c) -> py::object {
    auto [self] = c.args<1>();
    return self.attr(name);
  };
}

// Values as stored: None renders as null, not as "undefined", and a record
// has no "invalid" form. The base driver and the master driver stay out.
py::object masterBridgeRepr(Call& c) {
  auto [self] = c.args<1>();
  py::dict data;
  data["address"] = self.attr(PYC_NAME("_address"));
  data["MAC address"] = self.attr(PYC_NAME("_mac"));
  data["vendor ID"] = self.attr(PYC_NAME("_vendorId"));
  data["device ID"] = self.attr(PYC_NAME("_deviceId"));
  data["name"] = self.attr(PYC_NAME("_name"));
  data["vendor"] = self.attr(PYC_NAME("_vendor"));
  data["product name"] = self.attr(PYC_NAME("_productName"));
  data["product code"] = self.attr(PYC_NAME("_productCode"));
  data["firmware version"] = self.attr(PYC_NAME("_fwVersion"));
  data["serial number"] = self.attr(PYC_NAME("_serialNumber"));
  data["special"] = self.attr(PYC_NAME("_special"));
  return jsonRecord(c, "IoddMasterBridge", data);
}

}  // namespace zentrope::framework
