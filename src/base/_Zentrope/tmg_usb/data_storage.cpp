// The data storage transfer of a TMG USB master: the image version from the
// master's firmware, the transfer under the master's lock with event
// checking paused, and the chunk sender that awaits a confirmation for the
// last chunk only.
#include "base/_Zentrope/tmg_usb/tmg_usb.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::tmg {
namespace {

// A master whose port is closed has no line to move an image on (and no
// master info to choose the image version from).
void requireOpenPort(const Call& call, py::handle self) {
  if (!pyclass::truthy(self.attr(PYC_NAME("handle"))))
    pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("MasterNotConnectedException")));
}

// Firmware 3.x speaks the V3 image format.
py::bool_ isV3(py::handle self) {
  py::object info = self.attr(PYC_NAME("getMasterInfo"))();
  py::object version = info[py::str("Firmware Version")];
  if (!PyUnicode_Check(version.ptr())) return py::bool_(false);
  return py::bool_(pyclass::truthy(version.attr("startswith")("3.")));
}

// Run `transfer` under the master's lock with event checking paused; the
// pause ends whether it succeeds or fails, then the lock is released.
template <typename Transfer>
py::object underLock(Call& call, py::handle self, Transfer&& transfer) {
  master::MasterLock guard(call, master::threadLock(self));
  return withEventChecksPaused(self, std::forward<Transfer>(transfer));
}

}  // namespace

py::object usbGetDataStorage(Call& call) {
  auto [self, port, iodd] = call.args<3>();
  requireOpenPort(call, self);
  py::bool_ v3 = isV3(self);
  py::object read = underLock(call, self, [&] { return self.attr(PYC_NAME("_readDataStorage"))(port, iodd); });
  py::object pair = pyclass::checked(PySequence_Tuple(read.ptr()));
  if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
    const auto count = PyTuple_GET_SIZE(pair.ptr());
    pyclass::raiseBuiltin(PyExc_ValueError, count > 2 ? "too many values to unpack (expected 2)"
                                                      : "not enough values to unpack (expected 2, got " +
                                                            std::to_string(count) + ")");
  }
  return self.attr(PYC_NAME("_processDataStorageData"))(pair[py::int_(0)], pair[py::int_(1)], v3);
}

py::object usbSetDataStorage(Call& call) {
  auto [self, port, vid, did, chksum, indexList, dsdata, ds0, iodd] = call.args<9>();
  requireOpenPort(call, self);
  py::bool_ v3 = isV3(self);
  checkDataStorageContent(call, vid, did, chksum, indexList, dsdata, v3);
  py::object image = self.attr(PYC_NAME("_genDataStorageData"))(vid, did, chksum, indexList, dsdata, ds0, v3);
  underLock(call, self, [&] { return self.attr(PYC_NAME("_writeDataStorage"))(port, image, iodd); });
  return py::none();
}

py::object usbSetDataStorageChunk(Call& call) {
  auto [self, port, cnt, data, stat, iodd] = call.args<6>();
  py::object text = self.attr(PYC_NAME("_genDataStorageChunk"))(port, cnt, data);
  py::object last = pyclass::checked(PyNumber_And(cnt.ptr(), py::int_(0x80).ptr()));
  if (pyclass::truthy(last)) {
    py::object reply = self.attr(PYC_NAME("_processTMG"))(text, stat, py::arg("iodd") = iodd,
                                                          py::arg("retPort") = true, py::arg("noLock") = true);
    return reply[py::int_(0)];
  }
  self.attr(PYC_NAME("_sendTMGdata"))(requestBytes(text));
  return py::none();
}

}  // namespace zentrope::tmg
