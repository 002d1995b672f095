// UsbSerial: the device driver of one port of a USB master. It brings the
// port into the wanted mode, reads the device's Direct Parameter page 1,
// registers itself, and forwards parameter and process-data access to its
// master driver with its own port and statistics. It does no I/O itself.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::transport {
namespace {

// The master driver and port number are read from the object's attributes on every call, not kept
// here. Every forwarding method below reaches the master through these two.
py::object master(py::handle self) { return self.attr(PYC_NAME("master")); }
py::object port(py::handle self) { return self.attr(PYC_NAME("port")); }

// A length the last connect read from page 1; None before the first connect
// counts as no process data, so nothing is asked of the master then.
bool available(py::handle length) { return !length.is_none() && py::reinterpret_borrow<py::object>(length) > py::int_(0); }

// Only the directions asked for are checked. For example, in=true and out=false lets a read go
// ahead even when the out length is 0. A length of None, or one not above zero, fails the check,
// and the message is handed to refuse.
void requireLengths(const Call& call, py::handle self, bool in, bool out, const char* message) {
  if ((in && !available(self.attr(PYC_NAME("pdInByteLength")))) ||
      (out && !available(self.attr(PYC_NAME("pdOutByteLength")))))
    refuse(call, py::str(message));
}

// This calls the connected method rather than reading the _connected flag, so a master whose
// handle is None also counts as not connected. The exception class is taken from the Kolbrand
// global.
void requireConnected(const Call& call, py::handle self) {
  if (!pyclass::truthy(self.attr(PYC_NAME("connected"))()))
    pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("NotConnectedException")));
}

}  // namespace

// _devIdent is set to None before the base __init__ runs with the master driver, port number and
// iodd, so the attribute already exists when the base initialiser starts.
py::object usbDeviceInit(Call& call) {
  auto [self, masterDrv, portNumber, iodd] = call.args<4>();
  self.attr("_devIdent") = py::none();
  call.super().attr("__init__")(masterDrv, portNumber, iodd);
  return py::none();
}

// Both conditions must hold: the flag that connect sets last, and a master handle that is not
// None. For example, once the master's handle is None this returns False while _connected stays
// True.
py::object usbDeviceConnected(Call& call) {
  auto [self] = call.args<1>();
  if (!pyclass::truthy(self.attr(PYC_NAME("_connected")))) return py::bool_(false);
  return py::bool_(!master(self).attr(PYC_NAME("handle")).is_none());
}

// A device that is already connected is disconnected first with the same options. Then it sets the
// port mode, reads page 1, stores the lengths and identity, registers the port and records how
// long all of it took.
py::object usbDeviceConnect(Call& call) {
  auto [self, givenOptions, iodd] = call.args<3>();
  // None becomes an empty dict, so the get calls below fall back to their defaults, "on" and
  // "operate".
  py::object options = givenOptions.is_none() ? py::dict() : givenOptions;
  if (pyclass::truthy(self.attr(PYC_NAME("connected"))())) self.attr(PYC_NAME("disconnect"))(options);
  py::object t0 = now(call);
  py::object drv = master(self);
  py::object number = port(self);

  py::object get = options.attr(PYC_NAME("get"));
  py::object activate = get("activatePorts", "on");
  // Only the exact text counts: "ON" or True leave the port mode alone.
  if (PyUnicode_Check(activate.ptr()) && activate.equal(py::str("on"))) {
    py::object mode =
        call.global("IoddMasterDriver").attr("Mode").attr(PYC_NAME("fromStr"))(get("portMode", "operate"));
    // The port is reconfigured only when its mode differs. The 0.1 s pause follows only such a
    // change, between the change and the page 1 read.
    if (drv.attr(PYC_NAME("getPortMode"))(number).not_equal(mode)) {
      drv.attr(PYC_NAME("setPortConfig"))(number, mode);
      call.global("time").attr(PYC_NAME("sleep"))(0.1);
    }
  }

  // readPage1 may return any sequence; it is turned into a tuple that must hold exactly three
  // items: page, in length, out length. The error texts match Python unpacking, so four items give
  // "too many values to unpack (expected 3)".
  py::tuple page1 = pyclass::checked(PySequence_Tuple(drv.attr(PYC_NAME("readPage1"))(number, iodd).ptr()));
  if (page1.size() != 3) {
    pyclass::raiseBuiltin(PyExc_ValueError, page1.size() > 3 ? "too many values to unpack (expected 3)"
                                                             : "not enough values to unpack (expected 3)");
  }
  py::object page = page1[0];
  self.attr("pdInByteLength") = page1[1];
  self.attr("pdOutByteLength") = page1[2];
  // The page is indexed by these exact key texts. A missing key raises here, after both lengths
  // have already been stored.
  self.attr("vendorId") = page[py::str("Vendor ID")];
  self.attr("deviceId") = page[py::str("Device ID")];

  // _connected is set only after registration and the statistics update, so a raise in either
  // leaves the flag as it was.
  framework::registerPort(call, drv, number, self);
  self.attr("_connectediodd") = iodd;
  py::object dt = now(call) - t0;
  {
    // The duration is added under the master's thread lock, and the guard releases the lock when
    // the block is left, even if add raises.
    master::MasterLock guard(call, master::threadLock(drv));
    self.attr(PYC_NAME("stat")).attr(PYC_NAME("drvConnectDuration")).attr(PYC_NAME("add"))(dt);
  }
  self.attr("_connected") = true;
  // This returns connected() rather than a fixed True, so a master without a handle still gives
  // False.
  return self.attr(PYC_NAME("connected"))();
}

// This does nothing when not connected. Otherwise the master's _disconnectDefault handles the
// port, the port is removed from the common drivers by master address, and the iodd and the flag
// are cleared.
py::object usbDeviceDisconnect(Call& call) {
  auto [self, options, iodd] = call.args<3>();
  if (!pyclass::truthy(self.attr(PYC_NAME("connected"))())) return py::none();
  py::object drv = master(self);
  py::object number = port(self);
  drv.attr(PYC_NAME("_disconnectDefault"))(number, options, iodd);
  framework::commonDrivers(call).attr(PYC_NAME("removePort"))(drv.attr(PYC_NAME("address")), number, py::none());
  self.attr("_connectediodd") = py::none();
  self.attr("_connected") = false;
  return py::none();
}

// Both parameter accesses check the connection first, then pass the port, the statistics and the
// device's iodd attribute to the master and return its result.
py::object usbDeviceRead(Call& call) {
  auto [self, index, subIdx, simAccessRightsCheck, data] = call.args<5>();
  requireConnected(call, self);
  return master(self).attr(PYC_NAME("read"))(port(self), index, subIdx, self.attr(PYC_NAME("stat")),
                                             self.attr(PYC_NAME("iodd")));
}

py::object usbDeviceWrite(Call& call) {
  auto [self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck] = call.args<6>();
  requireConnected(call, self);
  return master(self).attr(PYC_NAME("write"))(port(self), index, subIdx, data, self.attr(PYC_NAME("stat")),
                                              self.attr(PYC_NAME("iodd")));
}

// The process-data methods check the page 1 lengths, not the connection. Each requires only the
// directions it moves; transfer, for example, needs both lengths above zero.
py::object usbDeviceReadProcessData(Call& call) {
  auto [self] = call.args<1>();
  requireLengths(call, self, true, false, "Process data in is not available.");
  return master(self).attr(PYC_NAME("readProcessData"))(port(self), self.attr(PYC_NAME("stat")));
}

py::object usbDeviceGetWriteProcessData(Call& call) {
  auto [self] = call.args<1>();
  requireLengths(call, self, false, true, "Process data out is not available.");
  return master(self).attr(PYC_NAME("getWriteProcessData"))(port(self), self.attr(PYC_NAME("stat")));
}

py::object usbDeviceWriteProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  requireLengths(call, self, false, true, "Process data out is not available.");
  return master(self).attr(PYC_NAME("writeProcessData"))(port(self), pdOut, self.attr(PYC_NAME("stat")));
}

py::object usbDeviceTransferProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  requireLengths(call, self, true, true, "Process data in/out is not available.");
  return master(self).attr(PYC_NAME("transferProcessData"))(port(self), pdOut, self.attr(PYC_NAME("stat")));
}

// The result is JSON text with indent 4 and non-ASCII characters kept. An invalid object yields
// only {"IoddDriver": "invalid"}, and the master is never touched.
py::object usbDeviceRepr(Call& call) {
  auto [self] = call.args<1>();
  py::object json = call.global("json");
  py::dict description;
  if (!pyclass::truthy(self.attr(PYC_NAME("isValid"))())) {
    description["IoddDriver"] = py::str("invalid");
  } else {
    py::object drv = master(self);
    py::object undefIfNone = call.global("Kolbrand").attr(PYC_NAME("undefIfNone"));
    py::object masterInfo;
    // An ordinary error from getMasterInfo does not stop the description: the error's first
    // argument is shown as the master info. Any other error propagates.
    try {
      masterInfo = drv.attr(PYC_NAME("getMasterInfo"))();
    } catch (py::error_already_set& e) {
      if (!isOrdinary(e)) throw;
      masterInfo = firstArg(e);
    }
    py::object number = port(self);
    py::dict inner;
    inner["address"] = undefIfNone(drv.attr(PYC_NAME("address")));
    inner["port"] = number;
    inner["driverInfo"] = undefIfNone(drv.attr(PYC_NAME("getDriverInfo"))());
    inner["masterInfo"] = undefIfNone(masterInfo);
    // The mode is the string form of the master's _portModes entry for this port, not a fresh read
    // from the port.
    inner["mode"] = py::str(drv.attr(PYC_NAME("_portModes"))[number]);
    inner["connected"] = self.attr(PYC_NAME("connected"))();
    inner["deviceInfo"] = undefIfNone(drv.attr(PYC_NAME("getDeviceInfo"))(number));
    description["IoddDriver"] = inner;
  }
  return json.attr(PYC_NAME("dumps"))(description, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
}

}  // namespace zentrope::transport
