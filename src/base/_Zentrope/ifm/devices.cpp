// IfmMasterDriver's device list, device identification and lost-device
// state. A port that fails is left out (device list) or reported without
// identification (identification); it never costs the other ports theirs.
#include "base/_Zentrope/ifm/ifm.hpp"

namespace zentrope::ifm {
namespace {

bool devicesOrdinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// What a log line says about a failure: its first argument, or its class
// name when it has none.
py::object failureText(const py::error_already_set& e) {
  py::object args = pyclass::optionalAttr(e.value(), "args");
  if (args && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0) return args[py::int_(0)];
  return py::str(Py_TYPE(e.value().ptr())->tp_name);
}

bool isActivated(py::handle mode) {
  py::object check = pyclass::optionalAttr(mode, "activated");
  return check && pyclass::truthy(check());
}

// The identification of one port: {} unless it is in IO-Link operation and
// at least one read gave data.
py::dict portIdentification(Call& call, py::handle self, py::handle port, py::handle indexes, py::handle iodd,
                            py::handle logger) {
  py::dict info;
  if (!isActivated(self.attr(PYC_NAME("getPortMode"))(port))) return info;
  py::object valid = py::bool_(false);
  py::object zero = py::bytes("\0", 1);
  // `indexes` is the caller's snapshot.
  for (py::handle index : indexes) {
    py::object var = iodd.attr(PYC_NAME("_getIndexVar"))(index);
    if (!pyclass::truthy(var)) continue;
    py::object name = self.attr(PYC_NAME("getIdentName"))(index, var);
    py::object value;
    try {
      logTo(logger, PYC_NAME("rw"), "reading index %s", index);
      py::object ret = self.attr(PYC_NAME("read"))(port, index, 0, self.attr(PYC_NAME("_getStat"))(port), iodd);
      if (!pyclass::truthy(valid)) valid = ret;
      value = ret.attr("replace")(zero, py::bytes("")).attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
      if (!devicesOrdinary(e)) throw;
      logTo(frontLogger(call), PYC_NAME("debug"), "%s, port %s: read device info index %s: %s",
            self.attr(PYC_NAME("address")), port, index, failureText(e));
      // Without vendor or product name the rest of the identification
      // means nothing.
      if (index.equal(py::int_(16)) || index.equal(py::int_(18))) break;
      value = py::none();
    }
    info[name] = value;
  }
  if (!pyclass::truthy(valid)) return py::dict();
  return info;
}

}  // namespace

py::object masterGetDeviceInfo(Call& call) {
  auto [self, ports, identIndexes, logger] = call.args<4>();
  py::object checkports = self.attr(PYC_NAME("_parsePorts"))(ports);
  py::object iodd = frontObject(call);
  if (!pyclass::truthy(logger)) logger = iodd.attr(PYC_NAME("_logger"));
  py::list indexes;
  if (!pyclass::optionalAttr(identIndexes, "__iter__")) {
    indexes.append(identIndexes);
  } else {
    indexes = snapshot(identIndexes);
  }
  py::list devs;
  for (py::handle port : snapshot(checkports)) {
    py::object info;
    try {
      info = portIdentification(call, self, port, indexes, iodd, logger);
    } catch (py::error_already_set& e) {
      // A port whose mode cannot be read has no identification; the other
      // ports are still read.
      if (!devicesOrdinary(e)) throw;
      logTo(frontLogger(call), PYC_NAME("debug"), "%s, port %s: read device info: %s", self.attr(PYC_NAME("address")),
            port, failureText(e));
      info = py::dict();
    }
    devs.append(info);
  }
  if (devs.size() == 1 && !PyList_Check(ports.ptr())) return devs[0];
  return devs;
}

py::object masterGetDevices(Call& call) {
  auto [self, maxNum, ports, options] = call.args<4>();
  if (options.is_none()) options = py::dict();
  py::list activePorts;
  Py_ssize_t port = 0;
  for (py::handle flag : snapshot(self.attr(PYC_NAME("_portsActivated")))) {
    if (pyclass::truthy(flag)) activePorts.append(port);
    ++port;
  }
  py::object identIndexes = options.attr("get")("identIndexes", call.global("range")(16, 25));
  py::object logger = frontLogger(call);
  py::object address = self.attr(PYC_NAME("address"));
  logTo(logger, PYC_NAME("debug"), "%s: read device infos", address);
  py::list devs;
  for (py::handle active : activePorts) {  // this call's own list
    py::object info;
    py::object prod, devVid, devDid;
    try {
      info = self.attr(PYC_NAME("getDeviceInfo"))(active, identIndexes);
      if (pyclass::truthy(info)) {
        prod = self.attr(PYC_NAME("_masterInfo"))[py::str("Product Name")];
        py::object page1 = self.attr(PYC_NAME("readPage1"))(active)[py::int_(0)];
        devVid = page1[py::str("Vendor ID")];
        devDid = page1[py::str("Device ID")];
      }
    } catch (py::error_already_set& e) {
      if (!devicesOrdinary(e)) throw;
      logTo(logger, PYC_NAME("warning"), "%s port %s: failed to read device: %s", address, active, failureText(e));
      continue;
    }
    if (!pyclass::truthy(info)) {
      logTo(logger, PYC_NAME("warning"), "%s port %s: failed to read device.", address, active);
      continue;
    }
    py::object get = info.attr("get");
    logTo(logger, PYC_NAME("debug"), "%s port %s: device found: %s %s (%s)", address, active, get("vendorName", devVid),
          get("productName", devDid), get("firmwareRevision"));
    devs.append(py::make_tuple(self, address, active, prod, prod, info, devVid, devDid));
  }
  return devs;
}

py::object masterGetLostDeviceInfo(Call& call) {
  auto [self, port] = call.args<2>();
  masterPort(self, port);
  py::object stat = self.attr(PYC_NAME("_getStat"))(port);
  py::object path = self.attr(PYC_NAME("_getDevAdr"))(port) + py::str("status/getdata");
  py::object status = pyclass::checked(PyNumber_Long(self.attr(PYC_NAME("_getTlgValue"))(path, stat).ptr()));
  return py::bool_(status.equal(py::int_(0)) || status.equal(py::int_(3)));
}

}  // namespace zentrope::ifm
