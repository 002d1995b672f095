// The checking front of a simulated device (`Sim`): what a driver of a real
// device makes sure of before it touches the device, then the unchecked
// operation through `core`. Also the device's information: the device info
// dict, master info, identifier matching and the JSON description.
#include "base/_Zentrope/sim/device.hpp"

namespace zentrope::simdev {
namespace {

// Operations called on core go to SimCore's methods, past the checks in this file.
py::object coreOf(py::handle self) { return self.attr(PYC_NAME("core")); }

// The checks are called by name on the object, so an override of _checkMasterComm or _checkComm in
// a subclass is the one that runs.
void masterComm(py::handle self) { callMethod(self, PYC_NAME("_checkMasterComm")); }

void deviceComm(py::handle self, bool checkIol = false) {
  callMethod(self, PYC_NAME("_checkComm"), py::handle(checkIol ? Py_True : Py_False));
}

// Only Exception subclasses count as ordinary. KeyboardInterrupt and SystemExit derive from
// BaseException alone, so they always propagate.
bool frontIsOrdinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The message of an exception for the description: its first argument, else
// its text, else its class name.
py::object messageOf(const py::error_already_set& e) {
  // Example: ValueError("bad") gives "bad"; an exception with no arguments and empty text gives
  // its class name, such as "ValueError".
  py::object value = e.value();
  py::tuple args = value.attr("args");
  if (args.size() > 0) return args[0];
  py::str text = py::str(value);
  if (py::len(text) > 0) return text;
  return py::type::handle_of(value).attr("__name__");
}

// Raw identification bytes (the direct read path) as upper-case hex text:
// the JSON encoder takes no bytes. A key's `__hash__` runs as it is stored
// and may change `info`: the walk is over a snapshot of its items, which
// holds every key and value for the walk.
py::object jsonSafe(py::handle info) {
  // Anything other than a dict, such as None, is passed through unchanged.
  if (!PyDict_Check(info.ptr())) return py::reinterpret_borrow<py::object>(info);
  py::dict out;
  for (const auto& [key, value] : pyclass::snapshotItems(info)) {
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
      out[key] = value.attr("hex")().attr("upper")();
    else
      out[key] = value;
  }
  return out;
}

}  // namespace

py::object checkMasterComm(Call& call) {
  auto [self] = call.args<1>();
  // Connection is checked before the master, so a disconnected device raises NotConnectedException
  // even when it has no master.
  if (!truthy(callMethod(self, PYC_NAME("connected")))) raiseFixed(call, "NotConnectedException");
  py::object master = self.attr(PYC_NAME("master"));
  // A falsy master counts as absent and fails like an unplugged one.
  if (!truthy(master) || !truthy(callMethod(master, PYC_NAME("pluggedin")))) raiseFixed(call, "CommunicationFailedError");
  return py::none();
}

py::object checkComm(Call& call) {
  auto [self, checkIol] = call.args<2>();
  masterComm(self);
  if (!truthy(callMethod(self, PYC_NAME("pluggedin")))) raiseFixed(call, "CommunicationFailedError");
  // With checkIol set, a port mode of 0 or below raises IOLinkException with the integer code 1
  // instead of an error name. This includes -1 for a device without master or port.
  if (truthy(checkIol) && !compares(callMethod(self, PYC_NAME("hasIolink")), py::int_(0), Py_GT))
    pyclass::raise(kolbrand(call, "IOLinkException"), py::int_(1), self.attr(PYC_NAME("iodd")));
  return py::none();
}

py::object frontRead(Call& call) {
  auto [self, index, subIdx, simAccessRightsCheck, data] = call.args<5>();
  // Parameter read and write also require the IO-Link mode check; the process-data writes below
  // check connection and plug-in only.
  deviceComm(self, true);
  return callMethod(coreOf(self), PYC_NAME("read"), index, subIdx, simAccessRightsCheck, data);
}

py::object frontWrite(Call& call) {
  auto [self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck] = call.args<6>();
  deviceComm(self, true);
  return coreOf(self).attr(PYC_NAME("write"))(index, subIdx, data, simAccessRightsCheck, simWriteValueCheck);
}

py::object frontReadProcessData(Call& call) {
  auto [self] = call.args<1>();
  // Reading process data checks only the master side, so an unplugged device's input can still be
  // read.
  masterComm(self);
  return coreOf(self).attr(PYC_NAME("readProcessData"))();
}

py::object frontWriteProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  deviceComm(self);
  coreOf(self).attr(PYC_NAME("writeProcessData"))(pdOut);
  return py::none();
}

py::object frontTransferProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  deviceComm(self);
  return coreOf(self).attr(PYC_NAME("transferProcessData"))(pdOut);
}

py::object frontGetWriteProcessData(Call& call) {
  auto [self] = call.args<1>();
  deviceComm(self);
  return coreOf(self).attr(PYC_NAME("getWriteProcessData"))();
}

py::object frontSetWriteProcessDataValid(Call& call) {
  auto [self, pdValid] = call.args<2>();
  deviceComm(self);
  coreOf(self).attr(PYC_NAME("setWriteProcessDataValid"))(pdValid);
  return py::none();
}

py::object frontGetStatusEventAvailable(Call& call) {
  auto [self] = call.args<1>();
  masterComm(self);
  // Both status queries are answered by the master for the device's port, not by the device.
  return self.attr(PYC_NAME("master")).attr(PYC_NAME("getStatusEventAvailable"))(self.attr(PYC_NAME("port")));
}

py::object frontGetStatusPdInvalid(Call& call) {
  auto [self] = call.args<1>();
  masterComm(self);
  return self.attr(PYC_NAME("master")).attr(PYC_NAME("getStatusPdInvalid"))(self.attr(PYC_NAME("port")));
}

// --- information ------------------------------------------------------------------------

py::object getDeviceInfo(Call& call) {
  auto [self, identIndexes, data] = call.args<3>();
  py::object iodd = self.attr(PYC_NAME("iodd"));
  py::object indexes = identIndexes;
  // A single index without __iter__, such as an int, is wrapped in a one-item list.
  if (!pyclass::optionalAttr(identIndexes, "__iter__")) {
    py::list one;
    one.append(identIndexes);
    indexes = one;
  }
  // One read path for all indexes: the device's own read when it answers
  // index 16 and the front object does not treat it as a simulated device.
  const bool direct = !truthy(self.attr(PYC_NAME("isSimDevice"))()) && !self.attr(PYC_NAME("read"))(16).is_none();
  py::object getIdentName = call.global(PYC_NAME("IoddMasterDriver")).attr(PYC_NAME("getIdentName"));
  py::dict info;
  py::object valid = py::bool_(false);
  for (py::handle index : snapshot(indexes)) {
    py::object var = iodd.attr(PYC_NAME("_getIndexVar"))(index);
    // An index the front object has no variable for gets no entry at all.
    if (!truthy(var)) continue;
    py::object name = getIdentName(index, var);
    py::object value = py::none();
    try {
      if (direct) {
        logTo(iodd.attr(PYC_NAME("_logger")), PYC_NAME("rw"), "reading index %s", index);
        value = self.attr(PYC_NAME("read"))(index, py::arg("data") = data);
      } else {
        value = iodd.attr(PYC_NAME("_readEx"))(index, py::arg("data") = data);
      }
      // valid keeps the first truthy value read. When every read gives a falsy value or fails, the
      // whole result is None instead of a dict of Nones.
      if (!truthy(valid)) valid = value;
    } catch (py::error_already_set& e) {
      // An ordinary error goes to the front object's error handler and the entry becomes None, so
      // one failing index does not stop the others.
      if (!frontIsOrdinary(e)) throw;
      iodd.attr(PYC_NAME("_errorHandler")).attr(PYC_NAME("handleError"))(pyclass::caughtException(e), 0);
      value = py::none();
    }
    info[name] = value;
  }
  if (!truthy(valid)) return py::none();
  return info;
}

py::object frontGetDeviceInfo(Call& call) {
  auto [self, identIndexes, data] = call.args<3>();
  // A disconnected or unplugged device gives None, but a plugged-in device at an unplugged master
  // raises.
  if (!truthy(self.attr(PYC_NAME("connected"))())) return py::none();
  if (!truthy(self.attr(PYC_NAME("pluggedin"))())) return py::none();
  if (!truthy(self.attr(PYC_NAME("master")).attr(PYC_NAME("pluggedin"))())) raiseFixed(call, "CommunicationFailedError");
  return coreOf(self).attr(PYC_NAME("getDeviceInfo"))(identIndexes, data);
}

py::object frontGetMasterInfo(Call& call) {
  auto [self] = call.args<1>();
  if (!truthy(self.attr(PYC_NAME("connected"))())) return py::none();
  py::object master = self.attr(PYC_NAME("master"));
  // Master info needs only a connection and a plugged-in master; the device itself need not be
  // plugged in.
  if (!truthy(master) || !truthy(master.attr(PYC_NAME("pluggedin"))())) raiseFixed(call, "CommunicationFailedError");
  return coreOf(self).attr(PYC_NAME("getMasterInfo"))();
}

// Values that are not text are matched as text where they are raw bytes
// (NULs of a fixed-length string stripped) and skipped otherwise.
py::object matchIdentifier(Call& call) {
  auto [self, text, identIndexes] = call.args<3>();
  py::object info = self.attr(PYC_NAME("getDeviceInfo"))(identIndexes);
  // No info, or an empty dict, never matches.
  if (info.is_none() || !truthy(info)) return py::bool_(false);
  py::object re = call.global(PYC_NAME("re"));
  // fullmatch with IGNORECASE means the whole value must match, ignoring case: "abc.*" matches
  // "ABC 123", while "1" does not match "123".
  py::object pattern = re.attr("compile")(text, re.attr("IGNORECASE"));
  for (py::handle value : snapshot(info.attr("values")())) {
    py::object candidate = py::reinterpret_borrow<py::object>(value);
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
      candidate = py::bytes(checked(PyBytes_FromObject(value.ptr())))
                      .attr("decode")("utf-8", "replace")
                      .attr("strip")(py::str("\0", 1));
    if (!PyUnicode_Check(candidate.ptr())) continue;
    if (!pattern.attr("fullmatch")(candidate).is_none()) return py::bool_(true);
  }
  return py::bool_(false);
}

py::object getInfo(Call& call) {
  auto [self, name] = call.args<2>();
  py::object json = call.global(PYC_NAME("json"));
  py::dict outer;
  // An invalid device gives only {name: "invalid"}, without asking master or device.
  if (!truthy(self.attr(PYC_NAME("_valid")))) {
    outer[name] = py::str("invalid");
    return json.attr("dumps")(outer, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
  }
  py::object masterInfo = py::none();
  py::object deviceInfo = py::none();
  try {
    masterInfo = self.attr(PYC_NAME("getMasterInfo"))();
    deviceInfo = jsonSafe(self.attr(PYC_NAME("getDeviceInfo"))());
  } catch (py::error_already_set& e) {
    if (!frontIsOrdinary(e)) throw;
    // A failure in either call puts the same message in both fields, replacing a masterInfo that
    // was already read.
    masterInfo = deviceInfo = messageOf(e);
  }
  py::object undef = kolbrand(call, "undefIfNone");
  py::object master = self.attr(PYC_NAME("master"));
  py::dict record;
  // The address is "undefined" for any falsy master; the other optional fields go through
  // undefIfNone.
  record["address"] = truthy(master) ? py::object(master.attr(PYC_NAME("address"))) : py::str("undefined");
  record["port"] = undef(self.attr(PYC_NAME("port")));
  record["driverInfo"] = undef(self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("getDriverInfo"))());
  record["masterInfo"] = undef(masterInfo);
  record["mode"] = py::str("Simulation");
  record["connected"] = self.attr(PYC_NAME("_connected"));
  record["pluggedin"] = self.attr(PYC_NAME("_pluggedin"));
  record["deviceInfo"] = undef(deviceInfo);
  outer[name] = record;
  // ensure_ascii=False keeps non-ASCII text unescaped in the JSON output.
  return json.attr("dumps")(outer, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
}

py::object coreRepr(Call& call) {
  auto [self] = call.args<1>();
  // The repr is the JSON description under the label "SimCore"; Sim's repr uses "SimDriver".
  return self.attr(PYC_NAME("_getInfo"))("SimCore");
}

py::object simRepr(Call& call) {
  auto [self] = call.args<1>();
  return self.attr(PYC_NAME("_getInfo"))("SimDriver");
}

}  // namespace zentrope::simdev
