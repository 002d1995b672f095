// The 32-byte port configuration block of a TMG master: reading it into the
// port config dict, writing it with the gaps filled from the master, the
// wait for a device after a mode change, and the port mode readers built on
// the configuration read.
#include "base/_Zentrope/tmg/tmg.hpp"

#include <string>

namespace zentrope::tmg {
namespace {

// The enum classes for the port config fields are looked up on the IoddMasterDriver global at each
// call.
py::object masterEnum(const Call& call, const char* name) {
  return call.global(PYC_NAME("IoddMasterDriver")).attr(name);
}

// `text` of two hex digits ("11") as a number; anything else is refused
// before a telegram is built.
std::int64_t revisionDigits(py::handle text) {
  // The text is parsed as base 16, so "11" gives 17 and "1A" gives 26. Text that is not hex raises
  // the interpreter's ValueError, and the number is then checked against one byte.
  py::object number = pyclass::checked(PyLong_FromUnicodeObject(text.ptr(), 16));
  return fieldValue(number, "iolVer", 0, 0xFF);
}

}  // namespace

// Sends a configuration read through _processTMG with the port's status object and retPort, then
// cuts the first item of the returned triple. Reading also refreshes the port's cached mode and
// inspection level.
py::object getPortConfig(Call& call) {
  auto [self, port, noLock] = call.args<3>();
  Bytes request;
  try {
    request = configReadRequest(fieldValue(port, "port", 0, kMaxPort));
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  py::object triple = self.attr(PYC_NAME("_processTMG"))(requestText(request), self.attr(PYC_NAME("_getStat"))(port),
                                                         py::arg("retPort") = true, py::arg("noLock") = noLock);
  PortConfig config;
  {
    ByteView view(triple[py::int_(0)]);
    try {
      config = decodePortConfig(view.span());
    } catch (const codec::Error& error) {
      raiseReplyError(call, error);
    }
  }
  py::object address = self.attr(PYC_NAME("address"));
  py::object modeCQ = self.attr(PYC_NAME("_cqFromRaw"))(config.cqCode, config.detail, address, port);
  // The cached mode is replaced only by a mode that is not None.
  if (!modeCQ.is_none()) self.attr(PYC_NAME("_portModes"))[port] = modeCQ;

  py::object modeDIO = py::none();
  py::object dioMap = call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("_modeDIOmap"));
  // Looks up _modeDIOmap in reverse over a snapshot of its items: the first mode whose code equals
  // the block's DIO code wins. With no match, modeDIO stays None.
  for (py::handle item : snapshot(dioMap.attr(PYC_NAME("items"))())) {
    if (py::object(py::reinterpret_borrow<py::object>(item)[py::int_(1)]).equal(py::int_(config.dioCode))) {
      modeDIO = py::reinterpret_borrow<py::object>(item)[py::int_(0)];
      break;
    }
  }
  py::object inspLevel = masterEnum(call, "InspectionLevel")(config.inspection);
  py::object vid = py::int_(config.vendorId);
  py::object did = py::int_(config.deviceId);
  self.attr(PYC_NAME("_setCachedInspLevel"))(port, inspLevel, vid, did);

  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Writes the revision byte as two hex digits around a dot: 0x11 gives "1.1" and 0x1A gives
  // "1.A". setPortConfig reverses this by dropping the dot and parsing base 16.
  const std::string revision{kDigits[(config.revision >> 4) & 0x0F], '.', kDigits[config.revision & 0x0F]};
  py::dict result;
  result["modeCQ"] = modeCQ;
  result["modeDIO"] = modeDIO;
  result["iolRev"] = py::str(revision);
  result["DS"] = masterEnum(call, "DataStorageCfg")(config.dsConfig);
  result["inspLevel"] = inspLevel;
  result["vid"] = vid;
  result["did"] = did;
  result["inBytes"] = py::int_(config.inBytes);
  result["outBytes"] = py::int_(config.outBytes);
  return result;
}

// Each None among pinCQ, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid and did takes the port's
// current value. That value is read once, and only when at least one of them is None. pinDIO is
// not read back; it defaults to INPUT.
py::object setPortConfig(Call& call) {
  auto [self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort, noLock] =
      call.args<13>();
  py::object current = py::none();
  for (py::handle value : {pinCQ, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did}) {
    if (value.is_none()) {
      // The caller's lock flag goes to this read too: a caller holding the
      // link's (non-reentrant) lock would otherwise wait for itself.
      current = self.attr(PYC_NAME("getPortConfig"))(port, noLock);
      break;
    }
  }
  std::int64_t revision = 0;
  if (iolVer.is_none()) {
    // The current "1.1" becomes "11", then 17.
    py::object digits = current["iolRev"].attr(PYC_NAME("replace"))(".", "");
    revision = revisionDigits(digits);
  } else {
    // A caller's number goes through int(): 17 and 0x11 both give 17, and a float is truncated.
    py::object number = pyclass::checked(PyNumber_Long(iolVer.ptr()));
    revision = fieldValue(number, "iolVer", 0, 0xFF);
  }
  if (pinDIO.is_none()) pinDIO = masterEnum(call, "DioMode").attr(PYC_NAME("INPUT"));
  if (pinCQ.is_none()) pinCQ = current["modeCQ"];
  if (inBytes.is_none()) inBytes = current["inBytes"];
  if (outBytes.is_none()) outBytes = current["outBytes"];
  if (dsCfg.is_none()) dsCfg = current["DS"];
  if (inspLevel.is_none()) inspLevel = current["inspLevel"];
  if (vid.is_none()) vid = current["vid"];
  if (did.is_none()) did = current["did"];

  self.attr(PYC_NAME("checkValidationCfg"))(inspLevel, vid, did);

  // _cqToRaw gives (code, detail). A mode absent from the C/Q map gives a None code, which is
  // refused before any telegram is built.
  py::object raw = self.attr(PYC_NAME("_cqToRaw"))(pinCQ);
  py::object cqCode = raw[py::int_(0)];
  if (cqCode.is_none()) {
    pyclass::raiseBuiltin(PyExc_ValueError, "pinCQ has no C/Q code: " + py::str(pinCQ).cast<std::string>());
  }
  py::object dioCode = call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("_modeDIOmap")).attr(PYC_NAME("get"))(pinDIO);
  if (dioCode.is_none()) {
    pyclass::raiseBuiltin(PyExc_ValueError, "pinDIO has no DIO code: " + py::str(pinDIO).cast<std::string>());
  }
  PortConfig config;
  // Each field is checked here against its width. The data storage and inspection enums contribute
  // their .value.
  config.port = fieldValue(port, "port", 0, kMaxPort);
  config.detail = fieldValue(raw[py::int_(1)], "mode detail", 0, 0xFF);
  config.dioCode = fieldValue(dioCode, "DIO code", 0, 0x0F);
  config.cqCode = fieldValue(cqCode, "C/Q code", 0, 0x0F);
  config.revision = revision;
  config.dsConfig = fieldValue(dsCfg.attr(PYC_NAME("value")), "dsCfg", 0, 0xFF);
  config.inspection = fieldValue(inspLevel.attr(PYC_NAME("value")), "inspLevel", 0, 0xFF);
  config.vendorId = fieldValue(vid, "vid", 0, 0xFFFF);
  config.deviceId = fieldValue(did, "did", 0, 0xFFFFFF);
  config.inBytes = fieldValue(inBytes, "inBytes", 0, 0xFF);
  config.outBytes = fieldValue(outBytes, "outBytes", 0, 0xFF);
  Bytes request;
  try {
    request = configWriteRequest(config);
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  // The write's result is not used. The caches below change only once this call has returned.
  self.attr(PYC_NAME("_processTMG"))(requestText(request), self.attr(PYC_NAME("_getStat"))(port),
                                     py::arg("errStr") = "Failed to set port mode.", py::arg("noLock") = noLock);

  const bool activated = modeActivated(pinCQ);
  self.attr(PYC_NAME("_portModes"))[port] = pinCQ;
  self.attr(PYC_NAME("_portsActivated"))[port] = py::bool_(activated);
  self.attr(PYC_NAME("_setCachedInspLevel"))(port, inspLevel, vid, did);
  // Without a truthy lastPort, the call ends here with no wait.
  if (!pyclass::truthy(lastPort)) return py::none();

  // An inactive mode, or a repeat count of zero or less, gets a fixed 0.7 s pause instead of
  // polling.
  const long tries = activated ? self.attr(PYC_NAME("_checkDevSetPortRepeats")).cast<long>() : 0;
  if (tries <= 0) {
    sleepFor(call, 0.7);
    return py::none();
  }
  py::object ioLinkError = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("IOLinkException"));
  // Polls up to `tries` times, 0.333 s apart, stopping at the first truthy read. An
  // IOLinkException is swallowed and logged only on the last try; any other error propagates. With
  // tries 3, the sleeps total about 1 s.
  for (long i = 0; i < tries; ++i) {
    sleepFor(call, 0.333);
    try {
      py::object data = self.attr(PYC_NAME("read"))(port, 16, 0, py::arg("noLock") = noLock);
      if (pyclass::truthy(data)) break;
    } catch (py::error_already_set& error) {
      if (!error.matches(ioLinkError)) throw;
      if (i == tries - 1) {
        logLine(call, "warning", "%s, port %s: set port mode failed reading device: %s",
                {self.attr(PYC_NAME("address")), port, firstArgument(error)});
      }
    }
  }
  return py::none();
}

// This costs a full configuration read, of which only modeCQ is returned.
py::object getPortMode(Call& call) {
  auto [self, port, noLock] = call.args<3>();
  return self.attr(PYC_NAME("getPortConfig"))(port, noLock)["modeCQ"];
}

// Reads ports 0..numPorts-1 with one configuration read each, without noLock, and refreshes
// _portModes and _portsActivated for each port. Returns True when any port is in OPERATE.
py::object readPortModes(Call& call) {
  auto [self] = call.args<1>();
  py::object operate = masterEnum(call, "Mode").attr(PYC_NAME("OPERATE"));
  const long count = self.attr(PYC_NAME("numPorts")).cast<long>();
  bool anyActive = false;
  for (long port = 0; port < count; ++port) {
    py::object mode = self.attr(PYC_NAME("getPortMode"))(port);
    self.attr(PYC_NAME("_portModes"))[py::int_(port)] = mode;
    // Only OPERATE counts here: a port in PREOPERATE has not been set up.
    const bool activated = mode.equal(operate);
    anyActive = anyActive || activated;
    self.attr(PYC_NAME("_portsActivated"))[py::int_(port)] = py::bool_(activated);
  }
  return py::bool_(anyActive);
}

}  // namespace zentrope::tmg
