// What a simulated device does when its command variables are written: the
// SystemCommand (index 2: device reset, upload request, block
// parameterisation with the user's write check) and the DS Command (index 3,
// subindex 1: the device-side data-storage state).
#include "base/_Zentrope/sim/device.hpp"

namespace zentrope::simdev {
namespace {

void requirePermitted(Call& call, py::handle self, py::handle permitted, py::handle cmd) {
  if (!contains(permitted, cmd)) raiseIoLink(call, self, "Function not available");
}

bool isInactive(py::handle self, const char* stateName) {
  return py::object(self.attr(stateName)).equal(paramState(self, "INACTIVE"));
}

void setBlockState(py::handle self, const char* state, bool emptyPending) {
  self.attr(PYC_NAME("_blockparamState")) = paramState(self, state);
  if (emptyPending) self.attr(PYC_NAME("_blockWriteData")).attr("clear")();
}

}  // namespace

py::object execSysCmd(Call& call) {
  auto [self, cmd] = call.args<2>();
  requirePermitted(call, self, self.attr(PYC_NAME("iodd")).attr(PYC_NAME("_getValues"))(2), cmd);
  switch (toInt(cmd)) {
    case 0x80:  // Device reset
      self.attr(PYC_NAME("_reset"))();
      break;
    case 0x81:
      self.attr(PYC_NAME("_uploadRequest"))();
      break;
    case 0x06:  // ParamBreak
      self.attr(PYC_NAME("_blockParamWriteCheckInactive"))();
      setBlockState(self, "INACTIVE", true);
      break;
    case 0x01:  // ParamUploadStart
      setBlockState(self, "UPLOAD", true);
      break;
    case 0x02:  // ParamUploadEnd
      self.attr(PYC_NAME("_blockParamWriteCheckInactive"))();
      setBlockState(self, "INACTIVE", true);
      break;
    case 0x03:  // ParamDownloadStart
      setBlockState(self, "DOWNLOAD", true);
      break;
    case 0x04:  // ParamDownloadEnd
      self.attr(PYC_NAME("_blockParamWriteCheckInactive"))();
      self.attr(PYC_NAME("_blockParamWriteCheckData"))();
      break;
    case 0x05:  // ParamDownloadStore
      self.attr(PYC_NAME("_blockParamWriteCheckData"))();
      self.attr(PYC_NAME("_uploadRequest"))();
      break;
    default:  // permitted by the description, nothing to do here
      break;
  }
  return py::none();
}

py::object execDsCmd(Call& call) {
  auto [self, cmd] = call.args<2>();
  requirePermitted(call, self, self.attr(PYC_NAME("iodd")).attr(PYC_NAME("_getValues"))(3, 1), cmd);
  const char* next = nullptr;
  switch (toInt(cmd)) {
    case 1:  // DS_UploadStart
      next = "UPLOAD";
      break;
    case 3:  // DS_DownloadStart
      next = "DOWNLOAD";
      break;
    case 2:  // DS_UploadEnd
    case 4:  // DS_DownloadEnd
      if (isInactive(self, "_dsState")) raiseIoLink(call, self, "Function temporarily unavailable");
      next = "INACTIVE";
      break;
    case 5:  // DS_Break
      next = "INACTIVE";
      break;
    default:
      break;
  }
  if (next) self.attr(PYC_NAME("_dsState")) = paramState(self, next);
  return py::none();
}

py::object blockParamWriteCheckInactive(Call& call) {
  auto [self] = call.args<1>();
  if (isInactive(self, "_blockparamState")) raiseIoLink(call, self, "Function temporarily unavailable");
  return py::none();
}

// The pending block is emptied however the check ends: a check that raises
// must not leave rejected values behind for a later write to merge from.
py::object blockParamWriteCheckData(Call& call) {
  auto [self] = call.args<1>();
  self.attr(PYC_NAME("_blockparamState")) = paramState(self, "INACTIVE");
  py::object pending = self.attr(PYC_NAME("_blockWriteData"));
  try {
    py::object callback = self.attr(PYC_NAME("_blockParamWriteCheckDataCallback"));
    bool commit = true;
    if (truthy(callback)) commit = truthy(callback(call.global(PYC_NAME("SimData"))(self, pending)));
    if (commit) self.attr(PYC_NAME("data")).attr("update")(pending);
  } catch (py::error_already_set&) {
    // The callback's error is held by the exception object; emptying a dict
    // cannot fail.
    if (PyDict_Check(pending.ptr())) PyDict_Clear(pending.ptr());
    throw;
  }
  pending.attr("clear")();
  return py::none();
}

py::object setBlockParamWriteCheckDataCallback(Call& call) {
  auto [self, callback] = call.args<2>();
  self.attr(PYC_NAME("_blockParamWriteCheckDataCallback")) = callback;
  return py::none();
}

// Only a device that sits at its master's port asks for an upload: once
// unplugged, its old port may carry another device.
py::object uploadRequest(Call& call) {
  auto [self] = call.args<1>();
  py::object master = self.attr(PYC_NAME("master"));
  if (master.is_none() || !truthy(self.attr(PYC_NAME("_pluggedin")))) return py::none();
  py::object port = self.attr(PYC_NAME("port"));
  py::object cfg = master.attr(PYC_NAME("_getDsConfig"))(port);
  if (truthy(cfg.attr(PYC_NAME("hasUpload"))()) || truthy(master.attr(PYC_NAME("_isDsInvalid"))(cfg, port))) {
    py::object upload =
        call.global(PYC_NAME("IoddMasterDriver")).attr(PYC_NAME("DataStorageCmd")).attr(PYC_NAME("UPLOAD"));
    master.attr(PYC_NAME("dataStorageCommand"))(port, upload, self.attr(PYC_NAME("iodd")));
  }
  return py::none();
}

}  // namespace zentrope::simdev
