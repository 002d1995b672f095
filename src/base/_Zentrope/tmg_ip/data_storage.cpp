// Data storage of a TMG-IP master: upload and download run as one
// uninterrupted exchange under the shared socket's lock, with the event
// polls of every master paused, and every download chunk is confirmed.
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::tmg::ip {
py::object getDataStorage(Call& call) {
  auto [self, port, iodd] = call.args<3>();
  py::object upload;
  {
    master::MasterLock guard(call, self.attr(PYC_NAME("_commThreadLock")));
    // A reply of this master parked earlier belongs to an exchange that is
    // over; the upload's receives must not take it for a chunk.
    self.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("_readBuffer")).attr(PYC_NAME("pop"))(self.attr(PYC_NAME("address")),
                                                                                      py::none());
    upload = withEventChecksPaused(self, [&] { return self.attr(PYC_NAME("_readDataStorage"))(port, iodd); });
  }
  return self.attr(PYC_NAME("_processDataStorageData"))(upload[py::int_(0)], upload[py::int_(1)]);
}

py::object setDataStorage(Call& call) {
  auto [self, port, vid, did, chksum, indexList, dsdata, ds0, iodd] = call.args<9>();
  checkDataStorageContent(call, vid, did, chksum, indexList, dsdata, false);
  py::object image = self.attr(PYC_NAME("_genDataStorageData"))(vid, did, chksum, indexList, dsdata, ds0);
  master::MasterLock guard(call, self.attr(PYC_NAME("_commThreadLock")));
  withEventChecksPaused(self, [&] { return self.attr(PYC_NAME("_writeDataStorage"))(port, image, iodd); });
  return py::none();
}

py::object setDataStorageChunk(Call& call) {
  auto [self, port, cnt, data, stat, iodd] = call.args<6>();
  py::object request = self.attr(PYC_NAME("_genDataStorageChunk"))(port, cnt, data);
  py::object reply = self.attr(PYC_NAME("_processTMG"))(request, stat, py::arg("iodd") = iodd,
                                                        py::arg("noLock") = true);
  return reply[py::int_(0)];
}

}  // namespace zentrope::tmg::ip
