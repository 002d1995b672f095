// IoddDev: the record of one device port as a master lists it.
#include "base/Kolbrand/util/util.hpp"
#include "base/Kolbrand/util/json_text.hpp"

namespace kolbrand {
namespace {

// Reads an attribute of the bound instance by name; every property below reads its underscore
// field through this.
py::object get(Call& c, const char* name) { return c.self().attr(name); }

py::object ioddDevInit(Call& c) {
  auto [self, master, address, port, name, prodCode, devIdent, vendorId, deviceId] = c.args<9>();
  const char* names[] = {"_master", "_address", "_port", "_name", "_prodCode", "_devIdent", "_vendorId", "_deviceId"};
  // Each name takes the argument at the same position after self, so this array must keep the
  // parameter order of `__init__`.
  for (std::size_t i = 0; i < std::size(names); ++i) self.attr(names[i]) = c[i + 1];
  return py::none();
}

py::object driver(Call& c) {
  py::object master = get(c, "_master");
  // Any falsy master, such as the default None, yields "undefined" instead of a driver name.
  if (truthy(master)) return master.attr("driverName")();
  return py::str("undefined");
}

py::object deviceIdentifier(Call& c) {
  py::object ident = get(c, "_devIdent");
  // A falsy identifier, such as None or an empty dict, is reported as None.
  return py::bool_(ident) ? ident : py::none();
}

// Replaces both ids at once after construction.
py::object setId(Call& c) {
  auto [self, vendorId, deviceId] = c.args<3>();
  self.attr("_vendorId") = vendorId;
  self.attr("_deviceId") = deviceId;
  return py::none();
}

// Reads the public properties, not the raw fields, so a missing name or product code appears as
// "undefined". The master's name and product code are grouped under "master", and the record is
// keyed "IoddDevice".
py::object ioddDevRepr(Call& c) {
  auto [self] = c.args<1>();
  py::dict master;
  master["name"] = self.attr("name");
  master["productCode"] = self.attr("productCode");
  py::dict data;
  data["vendorId"] = self.attr("vendorId");
  data["deviceId"] = self.attr("deviceId");
  data["driver"] = self.attr("driver");
  data["master"] = master;
  data["port"] = self.attr("port");
  data["deviceIdentifier"] = self.attr("deviceIdentifier");
  return jsonRecord(c, "IoddDevice", data);
}

}  // namespace

// Every property is given without a setter, so the data changes only through `__init__` or
// `_setId`. `_getType` returns the class that defines it.
ClassSpec ioddDevClass() {
  return ClassSpec("IoddDev", {},
                   "IODD device returned by :meth:`getDevices` and\n"
                   "    :meth:`tarvix.Velumet.IoddMaster.getDevices`.\n    ")
      .method("__init__",
              "self, master, address, port, name, prodCode, devIdent=None, vendorId=None, deviceId=None", ioddDevInit)
      .property("address", [](Call& c) { return get(c, "_address"); }, {}, "Master address.")
      .property("portId", [](Call& c) { return get(c, "_port"); }, {}, "Port ID.")
      .property("port", [](Call& c) -> py::object { return py::make_tuple(get(c, "_address"), get(c, "_port")); }, {},
                "Port (tuple of address and port ID).")
      .property("driver", driver, {}, "Driver name.")
      .property("name", [](Call& c) { return c.global("undefIfNone")(get(c, "_name")); }, {}, "Master name.")
      .property("vendorId", [](Call& c) { return get(c, "_vendorId"); }, {}, "Vendor ID.")
      .property("deviceId", [](Call& c) { return get(c, "_deviceId"); }, {}, "Device ID.")
      .property("productCode", [](Call& c) { return c.global("undefIfNone")(get(c, "_prodCode")); }, {},
                "Master product code.")
      .property("deviceIdentifier", deviceIdentifier, {},
                "Device identifiers (dict).\n\n        See :meth:`tarvix.Velumet.readDeviceIdentification`.\n        ")
      .method("_setId", "self, vendorId, deviceId", setId)
      .staticmethod("_getType", "", [](Call& c) { return py::reinterpret_borrow<py::object>(c.definingClass()); })
      .method("__repr__", "self", ioddDevRepr, "Returns the object data in JSON-format.");
}

}  // namespace kolbrand
