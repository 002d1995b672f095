// The TMG USB family's own operations: the base driver bound to the TMG
// masters' USB vendor id, the master driver's construction, its port
// settings guard, master info request and JSON rendering, the command set's
// transparent mode, and the device driver's process-data-output valid flag.
#include "base/_Zentrope/tmg_usb/tmg_usb.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::tmg {
namespace {

// Implements Python-visible driver methods as C++ functions: each unpacks a fixed-size argument
// tuple from a Call, then works through attributes on self and on module globals. Master
// construction runs the parent initializers in a fixed order and connects. It registers with the
// shared commonDrivers table only after the connect succeeds, and after the disconnect when
// connect is false. Errors that transport::isOrdinary accepts are cleaned up after or turned into
// text, and all others propagate unchanged. Port configuration rejects unsupported settings before
// delegating, then waits and reads the mode back to confirm it.
constexpr int kTmgUsbVendorId = 0x2843;
// Command numbers passed to the master's _setCommand: a truthy pdValid sends 6, anything else
// sends 7.
constexpr int kPdOutValid = 6;
constexpr int kPdOutInvalid = 7;
// Seconds slept after the parent setPortConfig returns and before the mode is read back.
constexpr double kPortConfigSettle = 0.25;

py::object kolbrand(const Call& call) { return call.global(PYC_NAME("Kolbrand")); }

// Applies Python's % formatting with the value wrapped in a one-element tuple, so a value that is
// itself a tuple is still formatted as a single item; checked raises if the formatting fails.
py::str percent(const char* format, py::handle value) {
  return py::reinterpret_steal<py::str>(
      pyclass::checked(PyUnicode_Format(py::str(format).ptr(), py::make_tuple(value).ptr())).release());
}

[[noreturn]] void notSupported(const Call& call, py::handle message) {
  pyclass::raise(kolbrand(call).attr(PYC_NAME("NotSupportedError")), message);
}

// What `__repr__` shows for a failed master info request: the exception's
// message, or its class name when it carries none.
py::object failureText(const py::error_already_set& error) {
  py::object args = pyclass::optionalAttr(error.value(), "args");
  // An exception with empty args, such as ValueError(), falls through and yields "ValueError".
  if (args && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0) return args[py::int_(0)];
  return py::reinterpret_borrow<py::object>(error.type()).attr("__name__");
}

}  // namespace

// The parent initializer runs first and registration with addBaseDriver runs last, so the
// registered driver already carries the version, build, date and active fields.
py::object usbBaseInit(Call& call) {
  auto [self, driverPaths, options] = call.args<3>();
  call.super().attr("__init__")(driverPaths, options);
  self.attr("_version") = py::str("1.6.0");
  self.attr("_build") = py::str("0002");
  self.attr("_datum") = py::str("2022/10/21");
  self.attr("_active") = true;
  call.global(PYC_NAME("IoddBaseDriver")).attr(PYC_NAME("commonDrivers")).attr(PYC_NAME("addBaseDriver"))(self);
  return py::none();
}

py::object usbDiscover(Call& call) {
  auto [self, address, match, info, noLock] = call.args<5>();
  // Discovery is delegated to the shared serial-master search, filtered by this family's vendor
  // id.
  return self.attr(PYC_NAME("_getSerialMasters"))(kTmgUsbVendorId, 0, address, match, info, noLock);
}

py::object usbDiscoveryBlink(Call& call) {
  auto [self, target] = call.args<2>();
  (void)self;
  (void)target;
  // Raised with no message, for every target.
  pyclass::raise(kolbrand(call).attr(PYC_NAME("NotSupportedError")));
}

// A master driver is registered only once its constructor completed. With
// `connect` false the check connect's own failure is what the caller gets:
// the port it opened is closed again by the connect, and the disconnect that
// follows has nothing to undo.
//
// A base driver whose close has begun takes no new master driver. One that
// closes while the master driver is made (the close finds it in no table
// yet, and takes the tables its connect and registration need) leaves it
// disconnected and unregistered, refused as if the close had come first.
py::object usbMasterInit(Call& call) {
  auto [self, baseDrv, address, options, connect] = call.args<5>();
  framework::requireOptions(options);
  // A closed base is refused before any attribute is set on self.
  if (framework::baseClosed(baseDrv)) framework::refuseClosedBase(call, self);
  self.attr("nextdata") = py::bytes("");
  self.attr("_lineUnsettled") = false;
  self.attr("_outstandingReplies") = py::list();
  py::object usbMaster = call.global(PYC_NAME("UsbSerialMasterDriver"));
  usbMaster.attr("__init__")(self, baseDrv, address, options, connect);
  call.global(PYC_NAME("TmgCommDriver")).attr("__init__")(self);
  self.attr("eventOrder") = call.global(PYC_NAME("deque"))();
  call.global(PYC_NAME("TmgMasterDriver")).attr("__init__")(self, baseDrv, address, options, connect, 0);
  // The command set is built only after all parent initializers have run.
  self.attr("commands") = self.attr(PYC_NAME("TmgUsbMasterCommands"))(self);

  try {
    const bool full = pyclass::truthy(connect);
    if (full) {
      self.attr(PYC_NAME("connect"))(options, false);
    } else {
      try {
        self.attr(PYC_NAME("connect"))(options, true);
      } catch (py::error_already_set& error) {
        // Errors that are not ordinary propagate at once, with no cleanup.
        if (!transport::isOrdinary(error)) throw;
        try {
          // Disconnects only if the failed connect left the port open. An ordinary cleanup failure
          // is swallowed so that the connect's own error is re-raised below.
          if (pyclass::truthy(self.attr(PYC_NAME("connected"))())) self.attr(PYC_NAME("disconnect"))(options);
        } catch (py::error_already_set& cleanup) {
          if (!transport::isOrdinary(cleanup)) throw;
        }
        throw;
      }
      // A successful check connect is followed by a disconnect, so the driver is registered but
      // not connected.
      self.attr(PYC_NAME("disconnect"))(options);
    }
    call.global(PYC_NAME("IoddBaseDriver")).attr(PYC_NAME("commonDrivers")).attr(PYC_NAME("addMasterDriver"))(address,
                                                                                                              self);
  } catch (py::error_already_set& error) {
    // An ordinary error is turned into a refusal only when the base has closed in the meantime;
    // with an open base it propagates as is.
    if (!transport::isOrdinary(error) || !framework::baseClosed(baseDrv)) throw;
    try {
      if (pyclass::truthy(self.attr(PYC_NAME("connected"))())) self.attr(PYC_NAME("disconnect"))(py::none(), true);
    } catch (py::error_already_set& cleanup) {
      if (!transport::isOrdinary(cleanup)) throw;
    }
    framework::refuseClosedBase(call, self);
  }
  return py::none();
}

py::object usbSetPortConfig(Call& call) {
  auto [self, port, pinCQ, givenDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort, noLock] =
      call.args<13>();
  py::object masterClass = call.global(PYC_NAME("IoddMasterDriver"));
  py::object modes = masterClass.attr(PYC_NAME("Mode"));
  py::object dioModes = masterClass.attr(PYC_NAME("DioMode"));
  py::object dsModes = masterClass.attr(PYC_NAME("DataStorageCfg"));
  py::object dioDisabled = dioModes.attr(PYC_NAME("DISABLED"));
  // A None DIO mode counts as DISABLED, so it passes the check below and the parent receives
  // DISABLED rather than None.
  py::object pinDIO = givenDIO.is_none() ? dioDisabled : py::reinterpret_borrow<py::object>(givenDIO);

  if (!pinCQ.is_none()) {
    // For example, a pinCQ equal to Mode.FALLBACK raises NotSupportedError with the mode's str in
    // quotes.
    for (const char* fallback : {"OPERATE_FALLBACK", "PREOPERATE_FALLBACK", "FALLBACK"}) {
      if (pinCQ.equal(modes.attr(fallback)))
        notSupported(call, percent("Setting mode \"%s\" not supported by this master.", pinCQ));
    }
  }
  if (pinDIO.not_equal(dioDisabled)) notSupported(call, py::str("Setting DIO mode not supported by this master."));
  // Only None, DISABLED and ENABLED pass.
  if (!dsCfg.is_none() && dsCfg.not_equal(dsModes.attr(PYC_NAME("DISABLED"))) &&
      dsCfg.not_equal(dsModes.attr(PYC_NAME("ENABLED"))))
    notSupported(call, percent("Setting data storage config \"%s\" not supported by this master.", dsCfg));

  call.super().attr(PYC_NAME("setPortConfig"))(port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid,
                                               did, lastPort, noLock);
  // The sleep runs even when no mode was requested.
  call.global(PYC_NAME("time")).attr(PYC_NAME("sleep"))(kPortConfigSettle);
  if (pinCQ.is_none()) return py::none();
  py::object current = self.attr(PYC_NAME("getPortMode"))(port, noLock);
  // The read-back mode must equal the requested one; otherwise the message names the current mode
  // first, then the requested one.
  if (current.not_equal(pinCQ)) {
    raiseDriverException(call, py::str(py::str("Could not set mode ") + py::str(current) + py::str(" to ") +
                                       py::str(pinCQ)));
  }
  return py::none();
}

py::object usbGetMasterInfo(Call& call) {
  auto [self, noLock] = call.args<2>();
  // Without a handle no request is sent and None is returned.
  if (!pyclass::truthy(self.attr(PYC_NAME("handle")))) return py::none();
  py::object stat = self.attr(PYC_NAME("_getStat"))(-1);
  // retPort is true, and only the first element of the reply is passed to the shared parser,
  // together with this master's address.
  py::object reply = self.attr(PYC_NAME("_processTMG"))(py::str("0500026700"), stat, py::arg("retPort") = true,
                                                        py::arg("noLock") = noLock);
  return call.global(PYC_NAME("TmgIpBaseDriver"))
      .attr(PYC_NAME("_getMasterInfo"))(reply[py::int_(0)], self.attr(PYC_NAME("address")));
}

py::object usbMasterRepr(Call& call) {
  auto [self] = call.args<1>();
  py::object undef = kolbrand(call).attr(PYC_NAME("undefIfNone"));
  py::dict result;
  // An invalid driver renders only the "invalid" marker, and no master info is requested.
  if (!pyclass::truthy(self.attr(PYC_NAME("isValid"))())) {
    result["IoddMasterDriver"] = py::str("invalid");
  } else {
    py::object masterInfo;
    try {
      masterInfo = self.attr(PYC_NAME("getMasterInfo"))();
    } catch (py::error_already_set& error) {
      // Only ordinary failures become text in the output; any other exception escapes from the
      // repr itself.
      if (!transport::isOrdinary(error)) throw;
      masterInfo = failureText(error);
    }
    py::object modes = self.attr(PYC_NAME("_portModes"));
    // Falsy port modes, such as None or an empty list, are passed unchanged to undefIfNone;
    // otherwise each mode is rendered with str.
    if (pyclass::truthy(modes)) {
      py::list texts;
      for (py::handle mode : snapshot(modes)) texts.append(py::str(mode));
      modes = texts;
    }
    py::dict body;
    body["address"] = undef(self.attr(PYC_NAME("address")));
    body["driverInfo"] = undef(self.attr(PYC_NAME("getDriverInfo"))());
    body["masterInfo"] = undef(masterInfo);
    body["portInfo"] = undef(modes);
    // The connected flag is the one field not passed through undefIfNone.
    body["connected"] = self.attr(PYC_NAME("connected"))();
    result["IoddMasterDriver"] = body;
  }
  // ensure_ascii false keeps non-ASCII characters literal instead of escaping them.
  return call.global(PYC_NAME("json")).attr(PYC_NAME("dumps"))(result, py::arg("indent") = 4,
                                                              py::arg("ensure_ascii") = false);
}

py::object usbSetTransparentMode(Call& call) {
  // Every call raises, whatever the arguments.
  raiseDriverException(call, py::str("Transparent-Mode yet not supported."));
}

py::object usbSetWriteProcessDataValid(Call& call) {
  auto [self, pdValid] = call.args<2>();
  const int command = pyclass::truthy(pdValid) ? kPdOutValid : kPdOutInvalid;
  return self.attr(PYC_NAME("master")).attr(PYC_NAME("_setCommand"))(self.attr(PYC_NAME("port")), command);
}

}  // namespace zentrope::tmg
