// The simulated masters: SimBaseDriver (the simulator's base driver, with the
// standard master-event table), SimMasterCore (the simulated master itself),
// BaseMaster (the null master) and SimMasterDriver (the front that adds the
// connection checks of a real master driver).
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/sim/sim_device.hpp"

#include <utility>

namespace zentrope {
namespace {

// The standard IO-Link port events a simulated master in "STD" event mode
// reports, in the order it lists them.
py::dict standardMasterEvents() {
  static constexpr std::pair<int, const char*> kEvents[] = {
      {0x1800, "No Device communication (COMLOST)"},
      {0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"},
      {0x1803, "Incorrect DeviceID \u2013 Inspection Level mismatch"},
      {0x180A, "Backup inconsistency \u2013 identity fault"},
      {0x180C, "Backup inconsistency \u2013 upload fault"},
      {0x180D, "Parameter inconsistency \u2013 download fault"},
      {0x6001, "Revision fault \u2013 incompatible protocol version"},
      {0xFF27, "Data Storage upload completed and new data object available"},
  };
  py::dict events;
  for (const auto& [code, text] : kEvents) events[py::int_(code)] = py::str(text);
  return events;
}

constexpr const char* kPortConfigParams =
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=IoddMasterDriver.IolVersion.IOL_11, "
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True";

constexpr const char* kSimMasterInitParams =
    "self, baseDrv, address=None, options=None, connect=False, numPorts=16, masterEventMode='TMG'";

constexpr const char* kReprDoc = "Returns the object data in JSON format";

}  // namespace

ClassSpec simBaseDriverClass() {
  return ClassSpec("SimBaseDriver", {"IoddBaseDriver"}, "IODD simulation base driver.")
      .attr("_masterEvents", [](const pyclass::BodyContext&) { return standardMasterEvents(); })
      .method("__init__", "self, driverPaths=None, options=None", {})
      .method("close", "self", {})
      .method("getDriverInfo", "self", {})
      .method("getMaster", "self, target, options=None, connect=False", {})
      .method("discover", "self, address=None, match=None", {})
      .method("discoveryBlink", "self, target", {})
      .method("isSimMasterDriver", "self, address", {})
      .method("addUnpluggedSimDevice", "self, simdrv", {})
      .method("getUnpluggedSimDevices", "self, onlyConnected=None", {})
      .method("removeUnpluggedSimDevice", "self, simdrv, force=False", {})
      .method("getSimMasterAddresses", "self", {})
      .method("getSimMasterDrivers", "self, address=None", {})
      .method("createSimMasterDriver", "self, address, numPorts, masterEventMode=None, options=None", {})
      .method("addSimMasterDriver", "self, master", {})
      .method("removeSimMasterDriver", "self, address, force=False", {},
              "Remove simulation master.\n"
              "\n"
              "        Args:\n"
              "            address: master address\n"
              "            force: if True, force disconnecting connected sim devices\n"
              "        ")
      .method("_deleteUnpluggedSimDevice", "self, sim", {})
      .staticmethod("driverName", "", fixedDriverName("Sim"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("SimMasterDriver"))
      .staticmethod("exist", "searchPaths=None", {});
}

ClassSpec simMasterCoreClass() {
  return ClassSpec("SimMasterCore", {"IoddMasterDriver"}, "IODD simulation master core.")
      .method("__init__", kSimMasterInitParams, {})
      .method("setNumPorts", "self, numPorts", {}, "Change number of master ports (max. 1024).")
      .method("plugin", "self", {}, "Plug in simulation master into world.")
      .method("pluggedin", "self", {})
      .method("unplug", "self, force=False", {}, "Unplug simulation master from world.")
      .method("hasIolink", "self, port", {})
      .method("connect", "self, options=None, check=False, activatePorts=True", {}, "Connect to master.")
      .method("connected", "self", {})
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", {}, "Disconnect from master.")
      .method("getDevices", "self, maxNum=0, ports=None, options=None", simdev::getDevices)
      .method("getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None", simdev::masterGetDeviceInfo)
      .method("getMasterInfo", "self", {}, "Retrieve sim master firmware information.")
      .method("getPortMode", "self, port", {})
      .method("getPortConfig", "self, port", {})
      .method("setPortConfig", kPortConfigParams, {})
      .method("read", "self, port, index, subIdx=0, stat=None, iodd=None", simdev::masterRead)
      .method("write", "self, port, index, subIdx, data, stat, iodd=None", simdev::masterWrite)
      .method("readProcessData", "self, ports, stat, noLock=False", simdev::masterReadProcessData)
      .method("writeProcessData", "self, ports, pdOut, stat", simdev::masterWriteProcessData)
      .method("transferProcessData", "self, ports, pdOut, stat", simdev::masterTransferProcessData)
      .method("getWriteProcessData", "self, ports, stat", simdev::masterGetWriteProcessData)
      .method("setReadProcessData", "self, ports, pdIn, invalid=False", simdev::masterSetReadProcessData)
      .method("getStreamingSpec", "self", {})
      .method("streamProcessDataStartCmd", "self, port, sampleTimeMs=100, timedSampling=None", {})
      .method("parseStreamProcessDataCmd", "self, data, finish", {})
      .method("streamProcessDataStopCmd", "self", {})
      .method("readEvent", "self, port=None", {})
      .method("getStatusEventAvailable", "self, port=None", {})
      .method("getStatusPdInvalid", "self, port", simdev::masterGetStatusPdInvalid)
      .method("triggerEvent", "self, port, code, evtype, mode, source=Zentrope.EventSource.MASTER", {},
              "Trigger master event")
      .method("disableEventChecking", "self", {})
      .method("enableEventChecking", "self", {})
      .method("dataStorageCommand", "self, port, cmd, iodd=None", {})
      .method("getDataStorage", "self, port, iodd=None", {})
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", {})
      .method("getLostDeviceInfo", "self, port", {})
      .method("hasConnectionError", "self", {})
      .method("getSimDevicePorts", "self, onlyConnected=None", simdev::getSimDevicePorts)
      .method("getSimDevices", "self, ports=None, onlyConnected=None, onlyActive=None, unlist=True", {})
      .method("createSimDevice", "self, port, iodd", {})
      .method("addSimDevice", "self, simdrv, port=None", simdev::addSimDevice)
      .method("removeSimDevice", "self, simdrv, force=False", simdev::removeSimDevice)
      .method("getSimNewPort", "self", simdev::getSimNewPort)
      .method("getMasterEventDef", "self", {})
      .method("isMasterEventCode", "self, code", {})
      .method("getMasterEventName", "self, code, mode=None", {})
      .staticmethod("getBaseDriverType", "", moduleClassLink("SimBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("Sim"))
      .staticmethod("driverName", "", baseDriverName("SimBaseDriver"))
      .staticmethod("checkMasterEventMode", "mode", {})
      .method("_getWrongDeviceInfo", "self, port", {})
      .method("_useTmgEvents", "self", {})
      .method("_isDsEnabled", "self, port", {})
      .method("_isDsInvalid", "self, dsCfg, port", {})
      .method("_getDsConfig", "self, port", {})
      .method("_getSimDev", "self, port", {})
      .method("_getSimDrv", "self, port", {})
      .method("_unplugSimDevice", "self, sim", simdev::unplugSimDevice)
      .method("_hasData", "self", {})
      .method("_pdGenStreamTimerCallback", "self", {})
      .method("getIoddMasterBridge", "self", {})
      .method("_getInfo", "self, name", {})
      .method("__repr__", "self", {}, kReprDoc);
}

ClassSpec baseMasterClass() {
  return ClassSpec("BaseMaster", {"SimMasterCore"}, "Base master driver.")
      .method("__init__", "self", {})
      .method("plugin", "self", {})
      .method("unplug", "self, force=False", {})
      .method("connect", "self, options=None, check=False, activatePorts=True", {})
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", {})
      .method("addSimDevice", "self, simdrv, port=None", {})
      .method("getEventCallback", "self, port=None", {})
      .method("setEventCallback", "self, port=None, callback=None, iodd=None", {})
      .method("getEventCollectionSize", "self, port=None", {})
      .method("setEventCollectionSize", "self, port, size", {})
      .method("getEventCollection", "self, port=None", {})
      .method("clearEventCollection", "self, port=None", {})
      .method("registerWaitEvent",
              "self, port, eventcode=None, drvmode=None, drvsource=None, command=None, args=None, iodd=None", {})
      .method("getWaitEvent", "self, ports", {})
      .method("popWaitEvent", "self, ports", {})
      .method("getWaitEventRet", "self, ports", {})
      .method("execWaitEventCommand", "self, ports", {})
      // Its own getter and setter; the setter is still to be built.
      .property("eventCheckPeriod", {}, pyclass::stub())
      .staticmethod("driverName", "", fixedDriverName("Base"))
      .method("getIoddMasterBridge", "self", {})
      .method("__repr__", "self", {});
}

ClassSpec simMasterDriverClass() {
  return ClassSpec("SimMasterDriver", {"SimMasterCore"}, "IODD simulation master.")
      .method("__init__", kSimMasterInitParams, {})
      .method("getPortMode", "self, port", {})
      .method("setPortConfig", kPortConfigParams, {})
      .method("getPortModes", "self, ports=None", {})
      .method("setPortModes",
              "self, ports, pinCQ=None, pinDIO=None, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
              "iolVer=IoddMasterDriver.IolVersion.IOL_11, inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, "
              "vid=0, did=0, inBytes=32, outBytes=32",
              {})
      .method("readEvent", "self, port=None", {})
      .method("getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None", {})
      .method("getDevices", "self, maxNum=0, ports=None, options=None", {})
      .method("getMasterInfo", "self", {})
      .method("streamProcessDataStartCmd", "self, port, sampleTimeMs=100, timedSampling=None", {})
      .method("streamProcessDataStopCmd", "self", {})
      .method("_checkComm", "self", {})
      .method("__repr__", "self", {}, kReprDoc);
}

}  // namespace zentrope
