// Which IO-Link devices sit at the ports of a TMG master: the
// identification parameters of each port's device, and the device list that
// activates the ports first and names master and devices.
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {
namespace {

// The IODD front of the driver manager; its `_logger` is the default log and the target of
// read-failure messages.
py::object front(const Call& call) {
  return call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("CommonDriverManager")).attr(PYC_NAME("iodd"));
}

// The default identification indexes: range(16, 25), so indexes 16 through 24.
py::object identRange() {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyRange_Type))(16, 25);
}

}  // namespace

// Builds one dict per port, mapping each identification name to its decoded text, or to None when
// the read failed. A port without a talking device, or whose reads all came back empty or failed,
// gets an empty dict.
py::object getDeviceInfo(Call& call) {
  auto [self, ports, identIndexes, logger] = call.args<4>();
  py::object portList = self.attr(PYC_NAME("_parsePorts"))(ports);
  py::object iodd = front(call);
  py::object frontLog = iodd.attr(PYC_NAME("_logger"));
  if (!pyclass::truthy(logger)) logger = frontLog;
  // Walked once per port while reads and log calls run: a snapshot.
  py::list indexes;
  // A value without `__iter__` is taken as one index.
  if (!pyclass::optionalAttr(identIndexes, "__iter__")) {
    indexes.append(identIndexes);
  } else {
    indexes = snapshot(identIndexes);
  }
  py::object address = self.attr(PYC_NAME("address"));
  // NUL bytes are removed before the UTF-8 decode, so padded strings come out trimmed.
  py::bytes nul(std::string(1, '\0'));
  py::bytes empty(std::string{});

  py::list infos;
  for (py::handle port : snapshot(portList)) {
    py::dict info;
    py::object mode = self.attr(PYC_NAME("getMode"))(port);
    // Only a port where a device talks is worth one read per index.
    const bool present = py::object(mode["DeviceID"]) > py::int_(0) &&
                         !py::object(mode["MasterCycleTime"]).equal(py::str("none"));
    if (present) {
      bool answered = false;
      py::object stat = self.attr(PYC_NAME("_getStat"))(port);
      for (py::handle index : indexes) {
        py::object var = iodd.attr(PYC_NAME("_getIndexVar"))(index);
        // Indexes the front has no variable for are skipped and get no key.
        if (!pyclass::truthy(var)) continue;
        py::object key = self.attr(PYC_NAME("getIdentName"))(index, var);
        logTo(logger, PYC_NAME("rw"), "reading index %s", index);
        py::object value = py::none();
        try {
          py::object data = self.attr(PYC_NAME("read"))(port, index, 0, stat, iodd);
          // Only a non-empty read counts as an answer; a failed read still stores None under its
          // key.
          if (py::len(data) > 0) answered = true;
          value = data.attr(PYC_NAME("replace"))(nul, empty).attr(PYC_NAME("decode"))("utf-8");
        } catch (py::error_already_set& error) {
          if (!isException(error)) throw;
          value = py::none();
          logTo(frontLog, PYC_NAME("debug"), "%s, port %s: read device info index %s: %s", address, port, index,
                firstArgument(error));
        }
        info[key] = value;
      }
      // With no answering index, every key is dropped, so the caller sees a falsy info and treats
      // the port as failed.
      if (!answered) info = py::dict();
    }
    infos.append(info);
  }
  // A single port given as a non-list gets its dict back unwrapped.
  if (infos.size() == 1 && !PyList_Check(ports.ptr())) return infos[0];
  return infos;
}

// Activates the ports first, since only the ports this returns are examined. Each found device
// yields an 8-tuple: master, address, port, the master's two name-code parts, the info dict, and
// the vendor and device IDs from page 1.
py::object getDevices(Call& call) {
  auto [self, maxNum, ports, options] = call.args<4>();
  (void)maxNum;  // accepted for the generic contract; every device is listed
  py::object opts = options.is_none() ? py::object(py::dict()) : options;
  py::object activePorts = self.attr(PYC_NAME("_activatePorts"))(ports, opts);
  py::object identIndexes = opts.attr(PYC_NAME("get"))("identIndexes", identRange());
  py::object logger = front(call).attr(PYC_NAME("_logger"));
  py::object address = self.attr(PYC_NAME("address"));
  logTo(logger, PYC_NAME("debug"), "%s: read device infos", address);

  py::list records;
  for (py::handle port : snapshot(activePorts)) {
    py::object info = self.attr(PYC_NAME("getDeviceInfo"))(port, identIndexes);
    // An empty info skips the port with a warning, so it is left out of the records.
    if (!pyclass::truthy(info)) {
      logTo(logger, PYC_NAME("warning"), "%s port %s: failed to read device.", address, port);
      continue;
    }
    py::object masterInfo = self.attr(PYC_NAME("_masterInfo"));
    py::object nameCode = call.global(PYC_NAME("TmgIpBaseDriver"))
                              .attr(PYC_NAME("_didToNameCode"))(masterInfo["Vendor ID"], masterInfo["Device ID"]);
    // `readPage1` returns a sequence whose first item is the parsed page dict.
    py::object page = self.attr(PYC_NAME("readPage1"))(port)[py::int_(0)];
    py::object vendorId = page["Vendor ID"];
    py::object deviceId = page["Device ID"];
    records.append(py::make_tuple(self, address, port, nameCode[py::int_(0)], nameCode[py::int_(1)], info, vendorId,
                                  deviceId));
    py::object get = info.attr(PYC_NAME("get"));
    logTo(logger, PYC_NAME("debug"), "%s port %s: device found: %s %s (%s)", address, port, get("vendorName", vendorId),
          get("productName", deviceId), get("firmwareRevision", py::none()));
  }
  return records;
}

}  // namespace zentrope::tmg
