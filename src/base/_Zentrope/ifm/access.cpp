// IfmMasterDriver's parameter and process-data access on the device node of
// one port. Every argument is checked before a request is formed: a bad one
// is refused with TypeError or ValueError and nothing is sent.
#include "base/_Zentrope/ifm/ifm.hpp"

namespace zentrope::ifm {
namespace {

// Appends the service name to the node address that `_getDevAdr` gives for the port, e.g. node
// plus "iolreadacyclic".
py::object devicePath(py::handle self, py::handle port, const char* service) {
  return self.attr(PYC_NAME("_getDevAdr"))(port) + py::str(service);
}

}  // namespace

// Port, index and subindex are all checked, and the codec turns the pair into request members,
// before anything is sent; the reply value is hex text returned as bytes.
py::object masterRead(Call& call) {
  auto [self, port, index, subIdx, stat, iodd, noLock] = call.args<7>();
  masterPort(self, port);
  const std::int64_t indexValue = integerField(index, "index");
  const std::int64_t subValue = integerField(subIdx, "subindex");
  py::str members = text(checkedField([&] { return acyclicReadMembers(indexValue, subValue); }));
  // A false stat, None included, is replaced by the port's own statistics object.
  if (!pyclass::truthy(stat)) stat = self.attr(PYC_NAME("_getStat"))(port);
  py::object value = self.attr(PYC_NAME("_getTlgValue"))(devicePath(self, port, "iolreadacyclic"), stat, members);
  return fromHex(value);
}

py::object masterWrite(Call& call) {
  auto [self, port, index, subIdx, data, stat, iodd] = call.args<7>();
  masterPort(self, port);
  const std::int64_t indexValue = integerField(index, "index");
  const std::int64_t subValue = integerField(subIdx, "subindex");
  py::str members;
  {
    // The data buffer stays borrowed only inside this block, so it is released before the request
    // goes out.
    BytesField value(data, "data");
    members = text(checkedField([&] { return acyclicWriteMembers(indexValue, subValue, value.bytes()); }));
  }
  if (!pyclass::truthy(stat)) stat = self.attr(PYC_NAME("_getStat"))(port);
  self.attr(PYC_NAME("_getTlg"))(devicePath(self, port, "iolwriteacyclic"), stat, members);
  // Success always returns 0; a failed request raises from `_getTlg` instead.
  return py::int_(0);
}

py::object masterReadProcessData(Call& call) {
  auto [self, ports, stat, noLock] = call.args<4>();
  return self.attr(PYC_NAME("_readProcessData"))(ports, stat);
}

// Serves as `_readProcessData`: the path is the node address, then adr, then "/getdata".
py::object masterReadProcessDataFrom(Call& call) {
  auto [self, ports, stat, adr] = call.args<4>();
  masterPort(self, ports);
  if (!PyUnicode_Check(adr.ptr())) pyclass::raiseBuiltin(PyExc_TypeError, "adr must be a str");
  py::object path = self.attr(PYC_NAME("_getDevAdr"))(ports) + adr + py::str("/getdata");
  return fromHex(self.attr(PYC_NAME("_getTlgValue"))(path, stat));
}

py::object masterGetWriteProcessData(Call& call) {
  auto [self, ports, stat] = call.args<3>();
  // Passing "pdout" as adr reads the output data the master holds, through the same getdata path.
  return self.attr(PYC_NAME("_readProcessData"))(ports, stat, "pdout");
}

py::object masterWriteProcessData(Call& call) {
  auto [self, ports, pdOut, stat] = call.args<4>();
  masterPort(self, ports);
  py::str members;
  {
    BytesField value(pdOut, "pdOut");
    members = text(pdOutMembers(value.bytes()));
  }
  // Unlike read and write, a false stat is passed on as given.
  self.attr(PYC_NAME("_getTlg"))(devicePath(self, ports, "pdout/setdata"), stat, members);
  return py::int_(0);
}

py::object masterTransferProcessData(Call& call) {
  auto [self, ports, pdOut, stat] = call.args<4>();
  // Refuse a bad output before the input is read: nothing is sent then.
  masterPort(self, ports);
  { BytesField check(pdOut, "pdOut"); }
  // Both steps go through the public methods on self, so overrides apply; the input returned is
  // the one read before the write.
  py::object input = self.attr(PYC_NAME("readProcessData"))(ports, stat);
  self.attr(PYC_NAME("writeProcessData"))(ports, pdOut, stat);
  return input;
}

}  // namespace zentrope::ifm
