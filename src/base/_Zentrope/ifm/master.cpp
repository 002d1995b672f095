// IfmMasterDriver's port side: the data-tree nodes of a port, port modes and
// the port-count probe, the read-only port configuration, the request
// wrappers every operation goes through, and the JSON rendering.
#include "base/_Zentrope/ifm/ifm.hpp"

namespace zentrope::ifm {
namespace {

// The probe reads at most this many ports.
constexpr int kProbePorts = 16;

// The master's mode values 0..3 and their port modes.
constexpr const char* kModeNames[] = {"INACTIVE", "SIO_INPUT", "SIO_OUTPUT", "OPERATE"};

// `mode.activated()` for a mode member; a plain integer (a value outside the
// mode table) counts as not activated.
bool activated(py::handle mode) {
  py::object check = pyclass::optionalAttr(mode, "activated");
  return check && pyclass::truthy(check());
}

}  // namespace

py::object masterGetPortMode(Call& call) {
  auto [self, port, noLock] = call.args<3>();
  py::object stat = self.attr(PYC_NAME("_getStat"))(port);
  py::object path = self.attr(PYC_NAME("_getPortAdr"))(port) + py::str("mode/getdata");
  py::object value = self.attr(PYC_NAME("_getTlgValue"))(path, stat);
  // int(value): the master sends a number or its decimal text.
  py::object number = pyclass::checked(PyNumber_Long(value.ptr()));
  const long mode = PyLong_AsLong(number.ptr());
  if (mode == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return number;
  }
  if (mode < 0 || mode > 3) return number;
  return call.global("IoddMasterDriver").attr(PYC_NAME("Mode")).attr(kModeNames[mode]);
}

py::object masterGetPortConfig(Call& call) {
  auto [self, port, noLock] = call.args<3>();
  py::dict config;
  config["modeCQ"] = self.attr(PYC_NAME("getPortMode"))(port, noLock);
  for (const char* key : {"modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes"})
    config[key] = py::none();
  return config;
}

py::object masterSetPortConfig(Call& call) {
  // Ports of an ifm master are configured on the master itself; refuse with
  // a message (the disconnect steps log the refusal's first argument).
  pyclass::raise(kolbrandName(call, "NotSupportedError"), "Port configuration is not supported by ifm masters");
}

py::object masterGetNumPorts(Call& call) {
  auto [self, options] = call.args<2>();
  py::object driverException = kolbrandName(call, "DriverException");
  py::list modes;
  int count = kProbePorts;
  for (int port = 0; port < kProbePorts; ++port) {
    try {
      modes.append(self.attr(PYC_NAME("getPortMode"))(port));
    } catch (py::error_already_set& e) {
      // The master refuses the mode request of a port it lacks with a reply
      // code; an HTTP status, a transport failure or an IO-Link error says
      // nothing about the port count and fails the connect.
      if (!e.matches(driverException) || !pyclass::optionalAttr(e.value(), kReplyCodeAttr)) throw;
      count = port;
      break;
    }
  }
  py::object address = self.attr(PYC_NAME("address"));
  logTo(frontLogger(call), PYC_NAME("debug"), "%s: %s ports detected", address, count);
  if (count == 0) pyclass::raise(kolbrandName(call, "MasterMalfunctionException"), self);
  if (!py::int_(count).equal(self.attr(PYC_NAME("numPorts")))) {
    self.attr(PYC_NAME("numPorts")) = count;
    py::list status, inspLevels;
    for (int i = 0; i < count; ++i) {
      status.append(0);
      inspLevels.append(py::none());
    }
    self.attr(PYC_NAME("_status")) = status;
    self.attr(PYC_NAME("_inspLevels")) = inspLevels;
  }
  py::list flags;
  // `modes` is not stored yet: nothing the body runs can reach it.
  for (py::handle mode : modes) flags.append(py::bool_(activated(mode)));
  self.attr(PYC_NAME("_portModes")) = modes;
  self.attr(PYC_NAME("_portsActivated")) = flags;
  return py::none();
}

py::object masterReadPortModes(Call& call) {
  auto [self] = call.args<1>();
  return py::none();
}

py::object masterActivatePorts(Call& call) {
  auto [self, ports, options, noLock] = call.args<4>();
  return py::none();
}

py::object masterGetTree(Call& call) {
  auto [self, address, stat, auth, cid] = call.args<5>();
  return self.attr(PYC_NAME("_getTlgData"))("gettree", stat, py::none(), auth, cid);
}

py::object masterGetTlgData(Call& call) {
  auto [self, adr, stat, data, auth, cid, noLock] = call.args<7>();
  return replyData(call, self.attr(PYC_NAME("address")), self.attr(PYC_NAME("_getTlg"))(adr, stat, data, auth, cid, noLock));
}

py::object masterGetTlgValue(Call& call) {
  auto [self, adr, stat, data, auth, cid, noLock] = call.args<7>();
  return replyValue(call, self.attr(PYC_NAME("address")),
                    self.attr(PYC_NAME("_getTlgData"))(adr, stat, data, auth, cid, noLock));
}

py::object masterRepr(Call& call) {
  auto [self] = call.args<1>();
  py::object undefIfNone = kolbrandName(call, "undefIfNone");
  py::dict record;
  if (pyclass::truthy(self.attr(PYC_NAME("isValid"))())) {
    py::object info = self.attr(PYC_NAME("_masterInfo"));
    if (info.is_none() || !pyclass::truthy(info)) self.attr(PYC_NAME("getMasterInfo"))();
    py::object portInfo = self.attr(PYC_NAME("_portModes"));
    if (pyclass::truthy(portInfo)) {
      py::list names;
      for (py::handle mode : snapshot(portInfo)) names.append(py::str(mode));
      portInfo = names;
    }
    py::dict data;
    data["address"] = self.attr(PYC_NAME("address"));
    data["driverInfo"] = undefIfNone(self.attr(PYC_NAME("getDriverInfo"))());
    data["masterInfo"] = undefIfNone(self.attr(PYC_NAME("_masterInfo")));
    data["portInfo"] = undefIfNone(portInfo);
    data["connected"] = self.attr(PYC_NAME("connected"))();
    record["IoddMasterDriver"] = data;
  } else {
    record["IoddMasterDriver"] = "invalid";
  }
  return call.global("json").attr("dumps")(record, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
}

py::object masterGetMinEventCheckPeriod(Call& call) {
  call.args<0>();
  return py::int_(0);
}

py::object masterGetPortAdr(Call& call) {
  auto [port] = call.args<1>();
  const std::int64_t number = integerField(port, "port");
  return text(checkedField([&] { return portNode(number); }));
}

py::object masterGetDevAdr(Call& call) {
  auto [port] = call.args<1>();
  const std::int64_t number = integerField(port, "port");
  return text(checkedField([&] { return deviceNode(number); }));
}

}  // namespace zentrope::ifm
