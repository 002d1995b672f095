// The simulated devices: SimData (the reader of pending block-parameter data
// handed to a write-check callback), SimCore (the simulated device itself,
// with its block-parameter state enumeration) and Sim (the front that adds
// the connection and plug-in checks of a real device driver).
#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {
namespace {

constexpr const char* kReadParams = "self, index, subIdx=0, simAccessRightsCheck=True, data=None";
constexpr const char* kWriteParams = "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True";
constexpr const char* kInitParams = "self, master, port, iodd, baseDrv=None, content=False";
constexpr const char* kDeviceInfoParams = "self, identIndexes=range(16, 25), data=None";
constexpr const char* kReprDoc = "Returns the object data in JSON format";

// The block-parameter and data-storage state, nested in SimCore. A plain
// IntEnum, not a DrvEnum: its members keep the interpreter's standard text.
ClassSpec paramStateEnum() {
  return ClassSpec("ParamState", {"IntEnum"}, "Block parameter/data storage state.")
      .attr("INACTIVE", py::int_(0))
      .attr("UPLOAD", py::int_(1))
      .attr("DOWNLOAD", py::int_(2));
}

}  // namespace

ClassSpec simDataClass() {
  return ClassSpec("SimData", {}, "Simulation data reader.")
      .method("__init__", "self, simdrv, blockdata", {})
      .method("read", "self, var, subIdx=0", {})
      // "?\?" keeps the two question marks from reading as a trigraph.
      .method("readRaw", "self, index='?\?', subIdx=0", {})
      .method("help", "self, name='?', subIdx=0, doPrint=True", {});
}

ClassSpec simCoreClass() {
  return ClassSpec("SimCore", {"Zentrope"}, "IODD Read / write simulation core")
      .nested(paramStateEnum())
      .method("__init__", kInitParams, {})
      .method("plugin", "self, address=None, port=None", {})
      .method("pluggedin", "self", {})
      .method("unplug", "self, force=False", {})
      .method("connected", "self", {})
      .method("hasIolink", "self", {})
      .method("disconnect", "self, options=None, iodd=None", {})
      .method("connect", "self, options=None, iodd=None", {})
      .method("read", kReadParams, {})
      .method("write", kWriteParams, {})
      .method("setBlockParamWriteCheckDataCallback", "self, callback", {})
      .method("readProcessData", "self", {})
      .method("writeProcessData", "self, pdOut", {})
      .method("transferProcessData", "self, pdOut", {})
      .method("setWriteProcessDataValid", "self, pdValid", {})
      .method("setReadProcessData", "self, pdIn, invalid=False", {})
      .method("getWriteProcessData", "self", {})
      .method("getDeviceInfo", kDeviceInfoParams, {})
      .method("triggerEvent", "self, event, evtype, mode, source", {})
      .method("isSimDevice", "self", {}, "Driver belongs to sim device ?")
      .method("matchIdentifier", "self, text, identIndexes=range(16, 25)", {})
      .staticmethod("getBaseDriverType", "", moduleClassLink("SimBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("SimMasterDriver"))
      .staticmethod("convertPdInRaw", "pdIn", {})
      .method("_checkPluggedIn", "self", {})
      .method("_reset", "self", {})
      .method("_updateDSchecksum", "self", {})
      .method("_resetPdValues", "self", {})
      .method("_execDsCmd", "self, cmd", {})
      .method("_blockParamWriteCheckInactive", "self", {})
      .method("_blockParamWriteCheckData", "self", {})
      .method("_execSysCmd", "self, cmd", {},
              "Execute system command.\n"
              "\n"
              "        0x80: device reset\n"
              "\n"
              "        Raises:\n"
              "            IOLinkException: Function not available\n"
              "        ")
      .method("_uploadRequest", "self", {})
      .method("_setPdLen", "self, pdDef=None", {})
      .method("_getInfo", "self, name", {})
      .method("__repr__", "self", {}, kReprDoc);
}

ClassSpec simClass() {
  return ClassSpec("Sim", {"SimCore"}, "IODD Read / write simulation class")
      .method("__init__", kInitParams, {})
      .method("getDeviceInfo", kDeviceInfoParams, {})
      .method("getMasterInfo", "self", {})
      .method("hasIolink", "self", {})
      .method("read", kReadParams, {})
      .method("write", kWriteParams, {})
      .method("readProcessData", "self", {})
      .method("writeProcessData", "self, pdOut", {})
      .method("transferProcessData", "self, pdOut", {})
      .method("getWriteProcessData", "self", {})
      .method("setWriteProcessDataValid", "self, pdValid", {})
      .method("getStatusEventAvailable", "self", {})
      .method("getStatusPdInvalid", "self", {})
      .method("_checkMasterComm", "self", {})
      .method("_checkComm", "self, checkIol=False", {})
      .method("__repr__", "self", {}, kReprDoc);
}

}  // namespace zentrope
