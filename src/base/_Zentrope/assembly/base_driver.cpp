// IoddBaseDriver: the root of the base-driver tree, one object per driver
// type. Its class body makes the one driver registry of the process.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/vendor_table.hpp"

namespace zentrope {

ClassSpec ioddBaseDriverClass() {
  const Impl abstract = abstractMember();
  return ClassSpec("IoddBaseDriver", {}, "Abstract IODD base driver.")
      .attr("commonDrivers",
            [](const pyclass::BodyContext& body) {
              return pyclass::resolveDotted(body.globals, body.namespace_, "Kolbrand.CommonDriverManager")();
            })
      .attr("globalStat", py::none())
      .attr("_basemaster", py::none())
      .method("__init__", "self, driverPaths=None, options=None", {})
      .method("getDriverInfo", "self", abstract)
      .method("getDriverVersion", "self", {})
      .method("getMaster", "self, target, options=None, connect=False", abstract)
      .method("connect", "self, target, options=None", {})
      .method("discover", "self, address=None, match=None", abstract)
      .method("discoveryBlink", "self, target", abstract)
      .method("refreshOptions", "self, options", {})
      .method("isValid", "self", {})
      .method("close", "self", {})
      .method("getOptions", "self, optionslist, drvs=None", {})
      .method("_getStat", "self, address, port=None", {})
      .method("_genMasterBridge",
              "self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, "
              "serialNumber, special=None, masterDrv=None",
              {})
      .method("__del__", "self", {})
      .method("__repr__", "self", {})
      .staticmethod("driverName", "", abstract)
      .staticmethod("getMasterDriverType", "", abstract)
      .staticmethod("exist", "searchPaths=None", abstract)
      .staticmethod("getDriverOptions", "optionslist, drvs", {})
      .staticmethod("getBaseMaster", "", {})
      .staticmethod("updateDriverOptions", "options, drv, newoptions", {})
      .staticmethod("_targetToAddress", "target", {})
      .staticmethod("_vidToStr", "vid, default=''", master::vidToStr);
}

}  // namespace zentrope
