// IoddBaseDriver: the root of the base-driver tree, one object per driver
// type. Its class body makes the one driver registry of the process.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/vendor_table.hpp"
#include "base/_Zentrope/sim/master.hpp"

namespace zentrope {

// Every member bound to `abstract` raises a bare NotImplementedError until a subclass replaces it.
// That holds for the static ones too, such as `driverName` and `exist`.
ClassSpec ioddBaseDriverClass() {
  namespace f = framework;
  // One Impl is shared by all the abstract members.
  const Impl abstract = abstractMember();
  // `globalStat` stays None until the module's closing statements set it to a Statistics object
  // built over `driverlist`.
  return ClassSpec("IoddBaseDriver", {}, "Abstract IODD base driver.")
      .attr("commonDrivers",
            [](const pyclass::BodyContext& body) {
              // This runs once, while the class body runs. It resolves the dotted name from the
              // body's namespace and globals and calls the result, so the single object it returns
              // is a class attribute seen by every subclass and instance.
              return pyclass::resolveDotted(body.globals, body.namespace_, "Kolbrand.CommonDriverManager")();
            })
      .attr("globalStat", py::none())
      .attr("_basemaster", py::none())
      .method("__init__", "self, driverPaths=None, options=None", f::baseDriverInit)
      .method("getDriverInfo", "self", abstract)
      .method("getDriverVersion", "self", f::getDriverVersion)
      .method("getMaster", "self, target, options=None, connect=False", abstract)
      .method("connect", "self, target, options=None", f::connect)
      .method("discover", "self, address=None, match=None", abstract)
      .method("discoveryBlink", "self, target", abstract)
      .method("refreshOptions", "self, options", f::refreshOptions)
      .method("isValid", "self", f::isValid)
      .method("close", "self", f::close)
      .method("getOptions", "self, optionslist, drvs=None", f::getOptions)
      .method("_getStat", "self, address, port=None", f::getStat)
      .method("_genMasterBridge",
              "self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, "
              "serialNumber, special=None, masterDrv=None",
              f::genMasterBridge)
      .method("__del__", "self", f::baseDriverDel)
      .method("__repr__", "self", f::baseDriverRepr)
      .staticmethod("driverName", "", abstract)
      .staticmethod("getMasterDriverType", "", abstract)
      .staticmethod("exist", "searchPaths=None", abstract)
      .staticmethod("getDriverOptions", "optionslist, drvs", f::getDriverOptions)
      .staticmethod("getBaseMaster", "", sim::getBaseMaster)
      .staticmethod("updateDriverOptions", "options, drv, newoptions", f::updateDriverOptions)
      .staticmethod("_targetToAddress", "target", f::targetToAddress)
      .staticmethod("_vidToStr", "vid, default=''", master::vidToStr);
}

}  // namespace zentrope
