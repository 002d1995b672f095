// Parameter and process-data access through a simulated master: every
// access goes to the device driver of the device at the port, so its own
// checks apply; ports without a device give fixed placeholders in the
// process-data operations.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/sim/device.hpp"

namespace zentrope::simdev {
namespace {

py::object placeholder() { return checked(PyByteArray_FromStringAndSize("\0", 1)); }

bool carriesDevice(py::handle self, py::handle port) {
  return contains(self.attr(PYC_NAME("getSimDevicePorts"))(), port);
}

py::object deviceAt(py::handle self, py::handle port) { return self.attr(PYC_NAME("_getSimDev"))(port); }

// The selected ports, each one of the master's: a port outside it is refused
// before any port is read or written, rather than read as a free port.
py::object selectedPorts(Call& call, py::handle self, py::handle ports, py::handle pdOut) {
  py::object selected = snapshot(self.attr(PYC_NAME("_parsePorts"))(ports, pdOut));
  master::requirePorts(call, self, selected);
  return selected;
}

// One port selected (and not by None): its entry alone.
py::object shaped(py::list results, py::handle ports) {
  if (results.size() == 1 && !ports.is_none()) return results[0];
  return results;
}

void requireIolink(Call& call, py::handle self, py::handle port, py::handle iodd) {
  if (!compares(self.attr(PYC_NAME("hasIolink"))(port), py::int_(0), Py_GT))
    pyclass::raise(kolbrand(call, "IOLinkException"), py::int_(1), iodd);
}

// Per-port values when `pdOut` is a list or tuple; else one value for all.
template <typename Device>
py::object writeEach(Call& call, py::handle self, py::handle ports, py::handle pdOut, Device device) {
  const bool perPort = PyList_Check(pdOut.ptr()) || PyTuple_Check(pdOut.ptr());
  py::list results;
  long long position = 0;
  py::object selected = selectedPorts(call, self, ports, pdOut);
  for (py::handle port : selected) {
    py::object value = py::reinterpret_borrow<py::object>(pdOut);
    if (carriesDevice(self, port)) {
      if (perPort) value = pdOut[py::int_(position)];
      results.append(device(port, value));
    } else {
      results.append(device(py::none(), value));
    }
    ++position;
  }
  return shaped(results, ports);
}

}  // namespace

py::object masterRead(Call& call) {
  auto [self, port, index, subIdx, stat, iodd] = call.args<6>();
  requireIolink(call, self, port, iodd);
  return deviceAt(self, port).attr(PYC_NAME("read"))(index, subIdx);
}

py::object masterWrite(Call& call) {
  auto [self, port, index, subIdx, data, stat, iodd] = call.args<7>();
  requireIolink(call, self, port, iodd);
  return deviceAt(self, port).attr(PYC_NAME("write"))(index, subIdx, data);
}

py::object masterReadProcessData(Call& call) {
  auto [self, ports, stat, noLock] = call.args<4>();
  py::list results;
  py::object selected = selectedPorts(call, self, ports, py::none());
  for (py::handle port : selected)
    results.append(carriesDevice(self, port) ? deviceAt(self, port).attr(PYC_NAME("readProcessData"))() : placeholder());
  return shaped(results, ports);
}

// The master's write result is 0 per port once the device took the value:
// the device driver's own write answers None.
py::object masterWriteProcessData(Call& call) {
  auto [self, ports, pdOut, stat] = call.args<4>();
  return writeEach(call, self, ports, pdOut, [&](py::handle port, py::handle value) -> py::object {
    if (!port.is_none()) deviceAt(self, port).attr(PYC_NAME("writeProcessData"))(value);
    return py::int_(0);
  });
}

py::object masterTransferProcessData(Call& call) {
  auto [self, ports, pdOut, stat] = call.args<4>();
  return writeEach(call, self, ports, pdOut, [&](py::handle port, py::handle value) -> py::object {
    if (port.is_none()) return placeholder();
    return deviceAt(self, port).attr(PYC_NAME("transferProcessData"))(value);
  });
}

py::object masterGetWriteProcessData(Call& call) {
  auto [self, ports, stat] = call.args<3>();
  py::list results;
  py::object selected = selectedPorts(call, self, ports, py::none());
  for (py::handle port : selected)
    results.append(carriesDevice(self, port) ? deviceAt(self, port).attr(PYC_NAME("getWriteProcessData"))()
                                             : placeholder());
  return shaped(results, ports);
}

py::object masterSetReadProcessData(Call& call) {
  auto [self, ports, pdIn, invalid] = call.args<4>();
  py::object fronts = self.attr(PYC_NAME("getSimDevices"))(ports, py::arg("unlist") = false);
  for (py::handle front : snapshot(fronts))
    front.attr(PYC_NAME("_dev")).attr(PYC_NAME("setReadProcessData"))(pdIn, invalid);
  return py::none();
}

py::object masterGetStatusPdInvalid(Call& call) {
  auto [self, port] = call.args<2>();
  const py::int_ slot = portSlot(port);
  const long long index = toInt(self.attr(PYC_NAME("pdIndex"))[slot]);
  if (index < 0) return py::bool_(true);
  py::object flags = self.attr(PYC_NAME("pdStatus"))[slot][py::int_(1)];
  const long long count = static_cast<long long>(py::len(flags));
  return flags[py::int_(index >= count ? -1 : index)];
}

}  // namespace zentrope::simdev
