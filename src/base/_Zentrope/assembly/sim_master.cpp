// The simulated masters: SimBaseDriver (the simulator's base driver, with the
// standard master-event table), SimMasterCore (the simulated master itself),
// BaseMaster (the null master) and SimMasterDriver (the front that adds the
// connection checks of a real master driver).
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/sim/device.hpp"
#include "base/_Zentrope/sim/master.hpp"
#include "base/_Zentrope/sim/streaming.hpp"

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
  // A new dict is built on every call, so a caller that edits the returned dict changes neither
  // the constant table nor any later result.
  py::dict events;
  // Keys become Python ints, not hex text: the entry 0x1800 is stored under 6144, so lookups must
  // use the integer code. Python dicts keep insertion order, which is how the table's order
  // reaches the caller.
  for (const auto& [code, text] : kEvents) events[py::int_(code)] = py::str(text);
  return events;
}

// Parameter text for setPortConfig, shared by SimMasterCore and SimMasterDriver so both expose the
// same arguments and defaults. The defaults name nested types of IoddMasterDriver. setPortModes on
// SimMasterDriver writes its own list, with inBytes and outBytes moved to the end, so a change
// here does not reach it.
constexpr const char* kPortConfigParams =
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=IoddMasterDriver.IolVersion.IOL_11, "
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True";

// Constructor parameters shared by SimMasterCore and SimMasterDriver. The default event mode is
// 'TMG', not the 'STD' mode whose table SimBaseDriver exposes. numPorts starts at 16, and
// setNumPorts is documented as allowing up to 1024.
constexpr const char* kSimMasterInitParams =
    "self, baseDrv, address=None, options=None, connect=False, numPorts=16, masterEventMode='TMG'";

// One docstring for both simulated-master __repr__ methods; BaseMaster's __repr__ is registered
// without one.
constexpr const char* kSimMasterReprDoc = "Returns the object data in JSON format";

}  // namespace

// Builds the class spec of the simulator's base driver, derived from IoddBaseDriver. Each member
// binds a Python-style parameter text to a sim:: function, except getDriverInfo, which reuses
// framework::getDriverInfo. getMasterDriverType refers to SimMasterDriver by name, and the create,
// add and remove master methods select a master by the address they are given.
ClassSpec simBaseDriverClass() {
  namespace s = sim;
  // The _masterEvents callback ignores its body context and simply returns the standard event
  // table built above.
  return ClassSpec("SimBaseDriver", {"IoddBaseDriver"}, "IODD simulation base driver.")
      .attr("_masterEvents", [](const pyclass::BodyContext&) { return standardMasterEvents(); })
      .method("__init__", "self, driverPaths=None, options=None", s::simBaseDriverInit)
      .method("close", "self", s::simBaseDriverClose)
      .method("getDriverInfo", "self", framework::getDriverInfo)
      .method("getMaster", "self, target, options=None, connect=False", s::getMaster)
      .method("discover", "self, address=None, match=None", s::discover)
      .method("discoveryBlink", "self, target", s::discoveryBlink)
      .method("isSimMasterDriver", "self, address", s::isSimMasterDriver)
      .method("addUnpluggedSimDevice", "self, simdrv", s::addUnpluggedSimDevice)
      .method("getUnpluggedSimDevices", "self, onlyConnected=None", s::getUnpluggedSimDevices)
      .method("removeUnpluggedSimDevice", "self, simdrv, force=False", s::removeUnpluggedSimDevice)
      .method("getSimMasterAddresses", "self", s::getSimMasterAddresses)
      .method("getSimMasterDrivers", "self, address=None", s::getSimMasterDrivers)
      .method("createSimMasterDriver", "self, address, numPorts, masterEventMode=None, options=None", s::createSimMasterDriver)
      .method("addSimMasterDriver", "self, master", s::addSimMasterDriver)
      .method("removeSimMasterDriver", "self, address, force=False", s::removeSimMasterDriver,
              "Remove simulation master.\n"
              "\n"
              "        Args:\n"
              "            address: master address\n"
              "            force: if True, force disconnecting connected sim devices\n"
              "        ")
      .method("_deleteUnpluggedSimDevice", "self, sim", s::deleteUnpluggedSimDevice)
      .staticmethod("driverName", "", fixedDriverName("Sim"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("SimMasterDriver"))
      .staticmethod("exist", "searchPaths=None", s::exist);
}

// Builds the class spec of the simulated master on top of IoddMasterDriver. Master-level
// operations bind to sim:: functions, while device traffic (read, write, process data, device
// lists and device adding or removing) binds to simdev:: functions. connect and disconnect pass
// through the master::asConnect and master::asDisconnect wrappers around the sim implementations.
// disableEventChecking and enableEventChecking are both bound to s::ignoreEventChecking, so they
// behave alike.
ClassSpec simMasterCoreClass() {
  namespace s = sim;
  // driverName gives the base driver's name through baseDriverName, unlike SimBaseDriver's fixed
  // 'Sim'. __init__ and setPortConfig reuse the shared parameter texts, so SimMasterDriver matches
  // them exactly.
  return ClassSpec("SimMasterCore", {"IoddMasterDriver"}, "IODD simulation master core.")
      .method("__init__", kSimMasterInitParams, s::simMasterCoreInit)
      .method("setNumPorts", "self, numPorts", s::setNumPorts, "Change number of master ports (max. 1024).")
      .method("plugin", "self", s::plugin, "Plug in simulation master into world.")
      .method("pluggedin", "self", s::pluggedin)
      .method("unplug", "self, force=False", s::unplug, "Unplug simulation master from world.")
      .method("hasIolink", "self, port", s::hasIolink)
      .method("connect", "self, options=None, check=False, activatePorts=True", master::asConnect<s::connect>, "Connect to master.")
      .method("connected", "self", s::connected)
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", master::asDisconnect<s::disconnect>, "Disconnect from master.")
      .method("getDevices", "self, maxNum=0, ports=None, options=None", simdev::getDevices)
      .method("getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None", simdev::masterGetDeviceInfo)
      .method("getMasterInfo", "self", s::getMasterInfo, "Retrieve sim master firmware information.")
      .method("getPortMode", "self, port", s::getPortMode)
      .method("getPortConfig", "self, port", s::getPortConfig)
      .method("setPortConfig", kPortConfigParams, s::setPortConfig)
      .method("read", "self, port, index, subIdx=0, stat=None, iodd=None", simdev::masterRead)
      .method("write", "self, port, index, subIdx, data, stat, iodd=None", simdev::masterWrite)
      .method("readProcessData", "self, ports, stat, noLock=False", simdev::masterReadProcessData)
      .method("writeProcessData", "self, ports, pdOut, stat", simdev::masterWriteProcessData)
      .method("transferProcessData", "self, ports, pdOut, stat", simdev::masterTransferProcessData)
      .method("getWriteProcessData", "self, ports, stat", simdev::masterGetWriteProcessData)
      .method("setReadProcessData", "self, ports, pdIn, invalid=False", simdev::masterSetReadProcessData)
      .method("getStreamingSpec", "self", s::getStreamingSpec)
      .method("streamProcessDataStartCmd", "self, port, sampleTimeMs=100, timedSampling=None", s::streamProcessDataStartCmd)
      .method("parseStreamProcessDataCmd", "self, data, finish", s::parseStreamProcessDataCmd)
      .method("streamProcessDataStopCmd", "self", s::streamProcessDataStopCmd)
      .method("readEvent", "self, port=None", s::coreReadEvent)
      .method("getStatusEventAvailable", "self, port=None", s::getStatusEventAvailable)
      .method("getStatusPdInvalid", "self, port", simdev::masterGetStatusPdInvalid)
      .method("triggerEvent", "self, port, code, evtype, mode, source=Zentrope.EventSource.MASTER", s::triggerEvent,
              "Trigger master event")
      .method("disableEventChecking", "self", s::ignoreEventChecking)
      .method("enableEventChecking", "self", s::ignoreEventChecking)
      .method("dataStorageCommand", "self, port, cmd, iodd=None", s::dataStorageCommand)
      .method("getDataStorage", "self, port, iodd=None", s::getDataStorage)
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", s::setDataStorage)
      .method("getLostDeviceInfo", "self, port", s::getLostDeviceInfo)
      .method("hasConnectionError", "self", s::hasConnectionError)
      .method("getSimDevicePorts", "self, onlyConnected=None", simdev::getSimDevicePorts)
      .method("getSimDevices", "self, ports=None, onlyConnected=None, onlyActive=None, unlist=True", s::getSimDevices)
      .method("createSimDevice", "self, port, iodd", s::createSimDevice)
      .method("addSimDevice", "self, simdrv, port=None", simdev::addSimDevice)
      .method("removeSimDevice", "self, simdrv, force=False", simdev::removeSimDevice)
      .method("getSimNewPort", "self", simdev::getSimNewPort)
      .method("getMasterEventDef", "self", s::getMasterEventDef)
      .method("isMasterEventCode", "self, code", s::isMasterEventCode)
      .method("getMasterEventName", "self, code, mode=None", s::getMasterEventName)
      .staticmethod("getBaseDriverType", "", moduleClassLink("SimBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("Sim"))
      .staticmethod("driverName", "", baseDriverName("SimBaseDriver"))
      .staticmethod("checkMasterEventMode", "mode", s::checkMasterEventMode)
      .method("_getWrongDeviceInfo", "self, port", s::getWrongDeviceInfo)
      .method("_useTmgEvents", "self", s::useTmgEvents)
      .method("_isDsEnabled", "self, port", s::isDsEnabled)
      .method("_isDsInvalid", "self, dsCfg, port", s::_isDsInvalid)
      .method("_getDsConfig", "self, port", s::getDsConfig)
      .method("_getSimDev", "self, port", s::getSimDev)
      .method("_getSimDrv", "self, port", s::getSimDrv)
      .method("_unplugSimDevice", "self, sim", simdev::unplugSimDevice)
      .method("_hasData", "self", s::_hasData)
      .method("_pdGenStreamTimerCallback", "self", s::_pdGenStreamTimerCallback)
      .method("getIoddMasterBridge", "self", s::getIoddMasterBridge)
      .method("_getInfo", "self, name", s::getInfo)
      .method("__repr__", "self", s::simMasterCoreRepr, kSimMasterReprDoc);
}

// Builds the null master: a SimMasterCore whose plug, connect, device-adding and event-collection
// members are all bound to s::notSupported<N>. N equals the number of parameters in each
// signature, self included: plugin has 1, connect has 4 (self, options, check, activatePorts) and
// registerWaitEvent has 8. The eventCheckPeriod property uses 1 for the getter and 2 for the
// setter (self and value).
ClassSpec baseMasterClass() {
  namespace s = sim;
  // Only __init__, driverName ('Base'), getIoddMasterBridge and __repr__ get working
  // implementations of their own; every member not named in this spec is inherited from
  // SimMasterCore.
  return ClassSpec("BaseMaster", {"SimMasterCore"}, "Base master driver.")
      .method("__init__", "self", s::baseMasterInit)
      .method("plugin", "self", s::notSupported<1>)
      .method("unplug", "self, force=False", s::notSupported<2>)
      .method("connect", "self, options=None, check=False, activatePorts=True", s::notSupported<4>)
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", s::notSupported<4>)
      .method("addSimDevice", "self, simdrv, port=None", s::notSupported<3>)
      .method("getEventCallback", "self, port=None", s::notSupported<2>)
      .method("setEventCallback", "self, port=None, callback=None, iodd=None", s::notSupported<4>)
      .method("getEventCollectionSize", "self, port=None", s::notSupported<2>)
      .method("setEventCollectionSize", "self, port, size", s::notSupported<3>)
      .method("getEventCollection", "self, port=None", s::notSupported<2>)
      .method("clearEventCollection", "self, port=None", s::notSupported<2>)
      .method("registerWaitEvent",
              "self, port, eventcode=None, drvmode=None, drvsource=None, command=None, args=None, iodd=None", s::notSupported<8>)
      .method("getWaitEvent", "self, ports", s::notSupported<2>)
      .method("popWaitEvent", "self, ports", s::notSupported<2>)
      .method("getWaitEventRet", "self, ports", s::notSupported<2>)
      .method("execWaitEventCommand", "self, ports", s::notSupported<2>)
      .property("eventCheckPeriod", s::notSupported<1>, s::notSupported<2>)
      .staticmethod("driverName", "", fixedDriverName("Base"))
      .method("getIoddMasterBridge", "self", s::baseMasterBridge)
      .method("__repr__", "self", s::baseMasterRepr);
}

// Builds the front master class on top of SimMasterCore. It replaces the port-mode, event,
// device-info, master-info and streaming start and stop members with s::front* functions. It also
// adds getPortModes and setPortModes, which SimMasterCore does not bind, and adds _checkComm. All
// other members come from SimMasterCore unchanged.
ClassSpec simMasterDriverClass() {
  namespace s = sim;
  // __init__ and __repr__ reuse the shared parameter and doc texts, so the constructor signature
  // is the same as SimMasterCore's.
  return ClassSpec("SimMasterDriver", {"SimMasterCore"}, "IODD simulation master.")
      .method("__init__", kSimMasterInitParams, s::simMasterDriverInit)
      .method("getPortMode", "self, port", s::frontGetPortMode)
      .method("setPortConfig", kPortConfigParams, s::frontSetPortConfig)
      .method("getPortModes", "self, ports=None", s::frontGetPortModes)
      .method("setPortModes",
              "self, ports, pinCQ=None, pinDIO=None, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
              "iolVer=IoddMasterDriver.IolVersion.IOL_11, inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, "
              "vid=0, did=0, inBytes=32, outBytes=32",
              s::frontSetPortModes)
      .method("readEvent", "self, port=None", s::frontReadEvent)
      .method("getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None", s::frontGetDeviceInfo)
      .method("getDevices", "self, maxNum=0, ports=None, options=None", s::frontGetDevices)
      .method("getMasterInfo", "self", s::frontGetMasterInfo)
      .method("streamProcessDataStartCmd", "self, port, sampleTimeMs=100, timedSampling=None", s::frontStreamProcessDataStartCmd)
      .method("streamProcessDataStopCmd", "self", s::frontStreamProcessDataStopCmd)
      .method("_checkComm", "self", s::checkComm)
      .method("__repr__", "self", s::simMasterDriverRepr, kSimMasterReprDoc);
}

}  // namespace zentrope
