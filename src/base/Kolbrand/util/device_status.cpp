// DeviceStatus: a live view of one device's connection status, read through
// the front object at each access.
#include "base/Kolbrand/util/util.hpp"
#include "base/Kolbrand/util/json_text.hpp"

namespace kolbrand {
namespace {

// Reads the front stored by `__init__` on each call, so rebinding `_iodd` on the instance
// redirects every property at once.
py::object statusFront(Call& c) { return c.self().attr(PYC_NAME("_iodd")); }

// The text shown instead of a flag while the device is not connected, read
// from the class at each call so that a replaced text shows everywhere.
py::object notConnected(Call& c) { return c.definingClass().attr("_notConnText"); }

// Goes through the object's own `connected` property, so each guarded property below agrees with
// what `connected` reports.
bool isConnected(Call& c) { return truthy(c.self().attr("connected")); }

// Python truth of the value; an object whose `__bool__` raises lets that error propagate out of
// the property.
bool truth(const py::object& value) { return py::bool_(value); }

py::object statusInit(Call& c) {
  auto [self, iodd] = c.args<2>();
  self.attr("_iodd") = iodd;
  return py::none();
}

py::object connected(Call& c) { return statusFront(c).attr("connected"); }

// Returns the first truthy result of three checks in order (lost device, connection error, wrong
// device), as the front returned it, not coerced to bool. If the first two are falsy the third
// result is returned whatever it is. For example, `_checkLostDev` False and `_hasConnectionError`
// True gives True, and the wrong-device check is not called.
py::object lost(Call& c) {
  if (!isConnected(c)) return notConnected(c);
  py::object iodd = statusFront(c);
  py::object result = iodd.attr("_checkLostDev")();
  if (truth(result)) return result;
  result = iodd.attr("_hasConnectionError")();
  if (truth(result)) return result;
  return iodd.attr("_checkInspectionLevelWrongDev")();
}

// True only when `_hasIolink` returns a value equal to 1. Any other result, including 2 or
// True-like objects that do not compare equal to 1, gives False.
py::object statusPreoperate(Call& c) {
  if (!isConnected(c)) return notConnected(c);
  return py::bool_(statusFront(c).attr("_hasIolink")().equal(py::int_(1)));
}

// A falsy wrong-device result is returned unchanged. A truthy one becomes True only if the lost
// check is falsy. For example, wrong True and lost True gives False.
py::object wrongDevice(Call& c) {
  if (!isConnected(c)) return notConnected(c);
  py::object iodd = statusFront(c);
  py::object wrong = iodd.attr("_checkInspectionLevelWrongDev")();
  if (!truth(wrong)) return wrong;
  // A device that is also lost counts as lost, not as wrong.
  return py::bool_(!truth(iodd.attr("_checkLostDev")()));
}

// Inverts the front's invalid flag, so a truthy `getStatusPdInvalid` gives False.
py::object pdValid(Call& c) {
  if (!isConnected(c)) return notConnected(c);
  return py::bool_(!truth(statusFront(c).attr("getStatusPdInvalid")()));
}

// Passes the front's result through unchanged, without conversion to bool.
py::object connectionError(Call& c) {
  if (!isConnected(c)) return notConnected(c);
  return statusFront(c).attr("_hasConnectionError")();
}

// Reads each key through attribute access, so the not-connected guards apply. While disconnected,
// every entry except `connected` holds the not-connected text.
py::object statusRepr(Call& c) {
  auto [self] = c.args<1>();
  py::dict data;
  for (const char* key : {"connected", "lost", "preoperate", "wrongDevice", "pdValid", "connectionError"})
    data[key] = self.attr(key);
  return jsonRecord(c, "DeviceStatus", data);
}

}  // namespace

ClassSpec deviceStatusClass() {
  // `_notConnText` is a class attribute, so assigning it on the class changes what every instance
  // reports, and assigning it on one instance does not.
  return ClassSpec("DeviceStatus", {}, "Device connection status.")
      .attr("_notConnText", py::str("not connected"))
      .method("__init__", "self, iodd", statusInit)
      .property("connected", connected, {}, "Device connected?\n\n        Returns:\n            bool\n        ")
      .property("lost", lost, {},
                "Device or master connection lost, wrong device or wrong data storage?\n\n"
                "        Steps if the device connection is lost:\n\n"
                "        * Check if a wrong device is connected (:attr:`wrongDevice`) and whether the master\n"
                "          holds the data storage of a wrong device.\n"
                "        * Otherwise the connection is broken: check the master connection first\n"
                "          (:attr:`connectionError`), then the physical connection from master to device.\n\n"
                "        Returns:\n            bool\n        ")
      .property("preoperate", statusPreoperate, {},
                "Device is in preoperate mode?\n\n"
                "        See :meth:`tarvix.Velumet.setPortConfig`.\n\n"
                "        Returns:\n            bool\n        ")
      .property("wrongDevice", wrongDevice, {},
                "Wrong device?\n\n"
                "        True if the inspection level is set to compatible and the vendor ID or device ID\n"
                "        is wrong. See :meth:`tarvix.Velumet.setPortConfig`.\n\n"
                "        Returns:\n            bool\n        ")
      .property("pdValid", pdValid, {},
                "Process data in valid?\n\n"
                "        Alternatively use :meth:`tarvix.Velumet.getStatusPdInvalid`.\n\n"
                "        Returns:\n            bool\n        ")
      .property("connectionError", connectionError, {},
                "Connection error to master?\n\n"
                "        On an error check the physical connection to the master. If it is in order and\n"
                "        the master is a USB master, the USB connection may have been interrupted: try to\n"
                "        reconnect the master (:meth:`tarvix.Velumet.IoddMaster.reconnect`).\n\n"
                "        Returns:\n            bool\n        ")
      .method("__repr__", "self", statusRepr, "Returns the object data in JSON-format.");
}

}  // namespace kolbrand
