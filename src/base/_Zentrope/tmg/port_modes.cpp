// Port modes as the TMG master names them (a C/Q code and a detail byte) and
// as the driver interface names them, the mode query of a port, the port
// command, and the small helpers the other port files share.
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {

void sleepFor(const Call& call, double seconds) { call.global(PYC_NAME("time")).attr(PYC_NAME("sleep"))(seconds); }

void logLine(const Call& call, const char* level, const char* fmt, std::initializer_list<py::object> args) {
  py::object logger = frontLogger(call);
  if (logger.is_none()) return;
  py::tuple callArgs(args.size() + 1);
  callArgs[0] = py::str(fmt);
  std::size_t i = 1;
  for (const py::object& arg : args) callArgs[i++] = arg;
  UserCode user;
  pyclass::checked(PyObject_Call(logger.attr(level).ptr(), callArgs.ptr(), nullptr));
}

bool modeActivated(py::handle mode) {
  if (mode.is_none()) return false;
  return pyclass::truthy(mode.attr(PYC_NAME("activated"))());
}

py::object firstArgument(py::error_already_set& error) {
  py::object args = error.value().attr(PYC_NAME("args"));
  if (pyclass::truthy(args)) return args[py::int_(0)];
  return error.type().attr(PYC_NAME("__name__"));
}

bool isException(py::error_already_set& error) { return error.matches(PyExc_Exception); }

py::object bigEndian(ByteSpan bytes) {
  py::bytes raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))
      .attr(PYC_NAME("from_bytes"))(raw, "big");
}

namespace {

py::object modeCQmap(const Call& call) {
  return call.global(PYC_NAME("TmgIpBaseDriver")).attr(PYC_NAME("_modeCQmap"));
}

}  // namespace

py::object cqToRaw(Call& call) {
  auto [pinCQ] = call.args<1>();
  py::object raw = modeCQmap(call).attr(PYC_NAME("get"))(pinCQ);
  py::object code = raw;
  py::object detail = py::int_(0);
  if (PyTuple_Check(raw.ptr())) {
    code = raw[py::int_(0)];
    detail = raw[py::int_(1)];
  }
  return py::make_tuple(code, detail);
}

py::object cqFromRaw(Call& call) {
  auto [cqMode, detail, address, port] = call.args<4>();
  py::object fallback = py::none();
  bool haveFallback = false;
  py::object items = modeCQmap(call).attr(PYC_NAME("items"))();
  for (py::handle item : snapshot(items)) {
    py::object mode = item[py::int_(0)];
    py::object raw = item[py::int_(1)];
    if (!PyTuple_Check(raw.ptr())) {
      // A plain code stands for every detail.
      if (raw.equal(cqMode)) return mode;
      continue;
    }
    if (!py::object(raw[py::int_(0)]).equal(cqMode)) continue;
    if (py::object(raw[py::int_(1)]).equal(detail)) return mode;
    if (py::len(raw) > 2) {
      fallback = mode;
      haveFallback = true;
    }
  }
  if (!haveFallback) {
    logLine(call, "warning", "%s, port %s: unknown port mode: %s,%s", {address, port, cqMode, detail});
    return call.global(PYC_NAME("IoddMasterDriver")).attr(PYC_NAME("Mode")).attr(PYC_NAME("UNKNOWN"));
  }
  logLine(call, "warning", "%s, port %s: unknown port mode detail: %s,%s. Assuming mode %s",
          {address, port, cqMode, detail, fallback.attr(PYC_NAME("name"))});
  return fallback;
}

py::object getMode(Call& call) {
  auto [self, port, noLock] = call.args<3>();
  Bytes request;
  try {
    request = modeQueryRequest(fieldValue(port, "port", 0, kMaxPort));
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  py::object triple = self.attr(PYC_NAME("_processTMG"))(requestText(request), self.attr(PYC_NAME("_getStat"))(port),
                                                         py::arg("retPort") = true, py::arg("noLock") = noLock);
  py::object payload = triple[py::int_(0)];
  // The payload object stays alive (and unchanged) while `reply` borrows
  // its bytes.
  ByteView view(payload);
  const ModeReply reply = decodeModeReply(view.span());

  // A reply too short to hold the mode, or a mode that fails to decode,
  // reads as "unknown"; the ids are still taken from what is there.
  py::object actual = py::str("unknown");
  py::object cycleTime = py::none();
  if (reply.code) {
    try {
      py::object mode =
          self.attr(PYC_NAME("_cqFromRaw"))(*reply.code, *reply.detail, self.attr(PYC_NAME("address")), port);
      py::object preoperate =
          call.global(PYC_NAME("IoddMasterDriver")).attr(PYC_NAME("Mode")).attr(PYC_NAME("PREOPERATE"));
      if (mode.equal(preoperate)) {
        cycleTime = call.global(PYC_NAME("Zentrope")).attr(PYC_NAME("parseCycleTime"))(*reply.detail);
        actual = py::str("io-link");
      } else {
        actual = py::str(mode).attr(PYC_NAME("lower"))();
      }
    } catch (py::error_already_set& error) {
      if (!isException(error)) throw;
      actual = py::str("unknown");
      cycleTime = py::none();
    }
  }

  py::dict result;
  if (actual.equal(py::str("inactive"))) {
    result["DeviceID"] = py::int_(0);
    result["VendorID"] = py::int_(0);
  } else {
    result["DeviceID"] = bigEndian(reply.deviceId);
    result["VendorID"] = bigEndian(reply.vendorId);
  }
  result["MasterCycleTime"] = cycleTime;
  result["ActualMode"] = actual;
  return result;
}

py::object setCommand(Call& call) {
  auto [self, port, cmd] = call.args<3>();
  Bytes request;
  try {
    request = portCommandRequest(fieldValue(port, "port", 0, kMaxPort), fieldValue(cmd, "cmd", 0, 0xFF));
  } catch (const codec::Error& error) {
    raiseFieldError(error);
  }
  // The reply is read in the port form on every transport, so the result
  // is the first byte after the reply's port byte whichever link it came
  // over.
  py::object triple = self.attr(PYC_NAME("_processTMG"))(requestText(request), self.attr(PYC_NAME("_getStat"))(port),
                                                         py::arg("raiseErr") = false, py::arg("retPort") = true);
  py::object payload = triple[py::int_(0)];
  py::object toHex = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("toHexDelim"));
  py::object shown;
  if (payload.is_none()) {
    shown = toHex(triple[py::int_(1)], ".");  // the reply from its code byte on
  } else {
    ByteView view(payload);
    if (!view.span().empty()) return py::int_(view.span()[0]);
    // What came back from the port byte on: the port alone.
    py::list portByte;
    portByte.append(triple[py::int_(2)].is_none() ? py::object(py::int_(request[4])) : py::object(triple[py::int_(2)]));
    shown = toHex(portByte, ".");
  }
  raiseDriverException(call, py::str(py::str("Failed set command ") + py::str(cmd) + py::str(": ") + py::str(shown)));
}

}  // namespace zentrope::tmg
