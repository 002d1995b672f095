// The simulated devices: SimData (the reader of pending block-parameter data
// handed to a write-check callback), SimCore (the simulated device itself,
// with its block-parameter state enumeration) and Sim (the front that adds
// the connection and plug-in checks of a real device driver).
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/sim/device.hpp"

namespace zentrope {
namespace d = simdev;
namespace {

// These signature strings are shared by SimCore and Sim, so Sim's overrides keep exactly the
// parameters of the core they replace.
constexpr const char* kReadParams = "self, index, subIdx=0, simAccessRightsCheck=True, data=None";
constexpr const char* kWriteParams = "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True";
// baseDrv and content have defaults, so both classes can be built from master, port and iodd
// alone.
constexpr const char* kInitParams = "self, master, port, iodd, baseDrv=None, content=False";
// The default identIndexes, range(16, 25), covers the nine IO-Link identification indexes 16 to
// 24.
constexpr const char* kDeviceInfoParams = "self, identIndexes=range(16, 25), data=None";
constexpr const char* kSimDeviceReprDoc = "Returns the object data in JSON format";

// The block-parameter and data-storage state, nested in SimCore. A plain
// IntEnum, not a DrvEnum: its members keep the interpreter's standard text.
ClassSpec paramStateEnum() {
  // Because this is an IntEnum, members compare equal to their ints: ParamState.UPLOAD == 1 and
  // ParamState.INACTIVE == 0.
  return ClassSpec("ParamState", {"IntEnum"}, "Block parameter/data storage state.")
      .attr("INACTIVE", py::int_(0))
      .attr("UPLOAD", py::int_(1))
      .attr("DOWNLOAD", py::int_(2));
}

}  // namespace

ClassSpec simDataClass() {
  return ClassSpec("SimData", {}, "Simulation data reader.")
      .method("__init__", "self, simdrv, blockdata", d::simDataInit)
      .method("read", "self, var, subIdx=0", d::simDataRead)
      // "?\?" keeps the two question marks from reading as a trigraph.
      .method("readRaw", "self, index='?\?', subIdx=0", d::simDataReadRaw)
      .method("help", "self, name='?', subIdx=0, doPrint=True", d::simDataHelp);
}

// Registers the simulated device on the Zentrope base, with ParamState nested for the
// block-parameter and data-storage state. Its helpers _reset, _execDsCmd, _uploadRequest and the
// block-parameter write checks are private members. The type links name SimBaseDriver and
// SimMasterDriver as its base and master classes.
ClassSpec simCoreClass() {
  return ClassSpec("SimCore", {"Zentrope"}, "IODD Read / write simulation core")
      .nested(paramStateEnum())
      .method("__init__", kInitParams, d::simCoreInit)
      .method("plugin", "self, address=None, port=None", d::plugin)
      .method("pluggedin", "self", d::pluggedin)
      .method("unplug", "self, force=False", d::unplug)
      .method("connected", "self", d::connected)
      .method("hasIolink", "self", d::coreHasIolink)
      .method("disconnect", "self, options=None, iodd=None", d::disconnect)
      .method("connect", "self, options=None, iodd=None", d::connect)
      .method("read", kReadParams, d::read)
      .method("write", kWriteParams, d::write)
      .method("setBlockParamWriteCheckDataCallback", "self, callback", d::setBlockParamWriteCheckDataCallback)
      .method("readProcessData", "self", d::readProcessData)
      .method("writeProcessData", "self, pdOut", d::writeProcessData)
      .method("transferProcessData", "self, pdOut", d::transferProcessData)
      .method("setWriteProcessDataValid", "self, pdValid", d::setWriteProcessDataValid)
      .method("setReadProcessData", "self, pdIn, invalid=False", d::setReadProcessData)
      .method("getWriteProcessData", "self", d::getWriteProcessData)
      .method("getDeviceInfo", kDeviceInfoParams, d::getDeviceInfo)
      .method("triggerEvent", "self, event, evtype, mode, source", d::triggerEvent)
      .method("isSimDevice", "self", d::isSimDevice, "Driver belongs to sim device ?")
      .method("matchIdentifier", "self, text, identIndexes=range(16, 25)", d::matchIdentifier)
      .staticmethod("getBaseDriverType", "", moduleClassLink("SimBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("SimMasterDriver"))
      .staticmethod("convertPdInRaw", "pdIn", d::convertPdInRaw)
      .method("_checkPluggedIn", "self", d::checkPluggedIn)
      .method("_reset", "self", d::reset)
      .method("_updateDSchecksum", "self", d::updateDSchecksum)
      .method("_resetPdValues", "self", d::resetPdValues)
      .method("_execDsCmd", "self, cmd", d::execDsCmd)
      .method("_blockParamWriteCheckInactive", "self", d::blockParamWriteCheckInactive)
      .method("_blockParamWriteCheckData", "self", d::blockParamWriteCheckData)
      .method("_execSysCmd", "self, cmd", d::execSysCmd,
              "Execute system command.\n"
              "\n"
              "        0x80: device reset\n"
              "\n"
              "        Raises:\n"
              "            IOLinkException: Function not available\n"
              "        ")
      .method("_uploadRequest", "self", d::uploadRequest)
      .method("_setPdLen", "self, pdDef=None", d::setPdLen)
      .method("_getInfo", "self, name", d::getInfo)
      .method("__repr__", "self", d::coreRepr, kSimDeviceReprDoc);
}

// Sim overrides SimCore's access methods with the front* bodies and adds getMasterInfo, the status
// queries, _checkMasterComm and _checkComm. Each override reuses the core's signature string, so a
// Sim can be used in place of a SimCore.
ClassSpec simClass() {
  // Sim's __init__ uses the same kInitParams as SimCore, so the two classes are built with
  // identical arguments.
  return ClassSpec("Sim", {"SimCore"}, "IODD Read / write simulation class")
      .method("__init__", kInitParams, d::simInit)
      .method("getDeviceInfo", kDeviceInfoParams, d::frontGetDeviceInfo)
      .method("getMasterInfo", "self", d::frontGetMasterInfo)
      .method("hasIolink", "self", d::simHasIolink)
      .method("read", kReadParams, d::frontRead)
      .method("write", kWriteParams, d::frontWrite)
      .method("readProcessData", "self", d::frontReadProcessData)
      .method("writeProcessData", "self, pdOut", d::frontWriteProcessData)
      .method("transferProcessData", "self, pdOut", d::frontTransferProcessData)
      .method("getWriteProcessData", "self", d::frontGetWriteProcessData)
      .method("setWriteProcessDataValid", "self, pdValid", d::frontSetWriteProcessDataValid)
      .method("getStatusEventAvailable", "self", d::frontGetStatusEventAvailable)
      .method("getStatusPdInvalid", "self", d::frontGetStatusPdInvalid)
      .method("_checkMasterComm", "self", d::checkMasterComm)
      .method("_checkComm", "self, checkIol=False", d::checkComm)
      .method("__repr__", "self", d::simRepr, kSimDeviceReprDoc);
}

}  // namespace zentrope
