// IoddMasterDriver, the root of every master driver (one object per master
// address), with its class-level tables, command registries and port-model
// enumerations; and CommonMasterDriver, the common layer of the TMG and ifm
// master drivers.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/master/streaming.hpp"
#include "base/_Zentrope/master/vendor_table.hpp"

namespace zentrope {
namespace {

// Names of the IO-Link identification indexes 16 to 24, in index order.
py::tuple identNames() {
  // Position i names identification index 16 + i. For example, index 21 is position 5,
  // "serialNumber", and index 24 is position 8, "applicationSpecificTag". The nine names cover
  // exactly the default identIndexes, range(16, 25), used by getDeviceInfo.
  return py::make_tuple("vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
                        "hardwareRevision", "firmwareRevision", "applicationSpecificTag");
}

// The IO-Link consortium's published vendor-ID table. Its last path segment
// names every local copy of the table.
constexpr const char* kVendorUrl = "https://io-link.com/share/Downloads/Vendor_ID_Table.xml";

}  // namespace

// The attributes set with .attr are class attributes. Every master object and subclass therefore
// sees the same _vendors dict and the same _emptyCommands instance until one of them assigns its
// own; changing the dict in place is visible to all of them. Most operations are abstract here, so
// concrete masters must override them.
ClassSpec ioddMasterDriverClass() {
  // A single abstract placeholder is created once and bound to every member that has no common
  // body: the event, port-config, I/O, streaming, data-storage and type-link members.
  // CommonMasterDriver and the family drivers replace them.
  const Impl abstract = abstractMember();
  // Order matters: BaseCommands is nested before _emptyCommands, so that name is in the class
  // body's namespace when the attribute callback runs. The setPortConfig and setPortModes
  // signatures use DataStorageCfg, IolVersion and InspectionLevel defaults, and the enumerations
  // are nested before them.
  return ClassSpec("IoddMasterDriver", {}, "Abstract master driver class.")
      .attr("_identNames", identNames())
      .attr("_userDir", py::none())
      .attr("_vendorUrl", py::str(kVendorUrl))
      .attr("_vendors", [](const pyclass::BodyContext&) { return py::dict(); })
      .attr("_vendorsVersion", py::int_(0))
      .nested(baseCommandsClass())
      .attr("_emptyCommands",
            [](const pyclass::BodyContext& body) {
              // The callback runs while the class body is built. It resolves "BaseCommands"
              // through the body's globals and namespace and calls the result with no arguments.
              // This yields one registry built with master=None, which every master driver shares
              // as _emptyCommands.
              return pyclass::resolveDotted(body.globals, body.namespace_, "BaseCommands")();
            })
      .nested(ipCommandsClass())
      .nested(baudRateEnum())
      .nested(modeEnum())
      .nested(dioModeEnum())
      .nested(dataStorageCfgEnum())
      .nested(dataStorageCmdEnum())
      .nested(iolVersionEnum())
      .nested(inspectionLevelEnum())
      .method("__init__", "self, baseDrv, address, options=None, connect=False", master::masterDriverInit, "Constructor.")
      .method("readEvent", "self, port=None", abstract)
      .method("logEvent", "self, port, event, description=None, logger=None", events::logEvent)
      .method("getStatusEventAvailable", "self, port=None", abstract)
      .method("getStatusPdInvalid", "self, port", abstract)
      .method("disableEventChecking", "self", abstract)
      .method("enableEventChecking", "self", abstract)
      .method("getEventCallback", "self, port=None", events::getEventCallback)
      .method("setEventCallback", "self, port=None, callback=None, iodd=None", events::setEventCallback)
      .method("getEventCollectionSize", "self, port=None", events::getEventCollectionSize)
      .method("setEventCollectionSize", "self, port, size", events::setEventCollectionSize)
      .method("getEventCollection", "self, port=None", events::getEventCollection)
      .method("clearEventCollection", "self, port=None", events::clearEventCollection)
      .method("registerWaitEvent",
              "self, port, eventcode=None, drvmode=None, drvsource=None, command=None, args=None, iodd=None",
              events::registerWaitEvent)
      .method("getWaitEvent", "self, ports", events::getWaitEvent)
      .method("popWaitEvent", "self, ports", events::popWaitEvent)
      .method("getWaitEventRet", "self, ports", events::getWaitEventRet)
      .method("execWaitEventCommand", "self, ports", events::execWaitEventCommand)
      .method("getDriverInfo", "self", master::getDriverInfo)
      .method("getDriverVersion", "self", master::getDriverVersion)
      .method("connected", "self", master::connected)
      .method("isStreamingActive", "self, port=None", streaming::isStreamingActive)
      .method("checkWrongDevice", "self, port, vid, did", master::checkWrongDevice,
              "Check if device is wrong (by event or inspection level).")
      .method("getLostDeviceInfo", "self, port", abstract)
      .method("getCachedInspectionLevel", "self, port", master::getCachedInspectionLevel,
              "Get cached inspection level (vid, did).\n"
              "\n"
              "        Empty tuple, if no inspection level set.\n"
              "        ")
      .method("hasConnectionError", "self", abstract)
      .method("getPortMode", "self, port", abstract)
      .method("getPortConfig", "self, port", abstract)
      .method("setPortConfig",
              "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DataStorageCfg.DISABLED, "
              "iolVer=IolVersion.IOL_11, inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True",
              abstract)
      .method("getPortModes", "self, ports=None", master::getPortModes)
      .method("setPortModes",
              "self, ports, pinCQ=None, pinDIO=None, dsCfg=DataStorageCfg.DISABLED, iolVer=IolVersion.IOL_11, "
              "inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, inBytes=32, outBytes=32",
              master::setPortModes)
      .method("getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None", abstract)
      .method("getDevices", "self, maxNum=0, ports=None, options=None", abstract)
      .method("connect", "self, options=None, check=False, activatePorts=True", abstract)
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", abstract)
      .method("reconnect", "self, options=None", master::reconnect)
      .method("readPage1", "self, port, iodd=None", master::readPage1)
      .method("read", "self, port, index, subIdx=0, stat=None, iodd=None", abstract)
      .method("write", "self, port, index, subIdx, data, stat, iodd=None", abstract)
      .method("readProcessData", "self, ports, stat, noLock=False", abstract)
      .method("writeProcessData", "self, ports, pdOut, stat", abstract)
      .method("transferProcessData", "self, ports, pdOut, stat", abstract)
      .method("getWriteProcessData", "self, ports, stat", abstract)
      .method("getStreamingSpec", "self", abstract)
      .method("streamProcessDataStart",
              "self, port, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, format='', append=False",
              streaming::streamProcessDataStart)
      .method("streamProcessDataStop", "self, port=None, maxNumber=0, maxDurationSecs=0", streaming::streamProcessDataStop)
      .method("readStreamProcessData", "self, finish=False", streaming::readStreamProcessData)
      .method("streamProcessDataStartCmd", "self, port, sampleTimeMs=100, timedSampling=None", abstract)
      .method("parseStreamProcessDataCmd", "self, data, finish", abstract)
      .method("streamProcessDataStopCmd", "self", abstract)
      .method("getCachedMasterInfo", "self", master::getCachedMasterInfo)
      .method("getMasterInfo", "self", abstract)
      .method("isValid", "self", master::isValid)
      .method("refreshOptions", "self, options", master::refreshOptions)
      .method("dataStorageCommand", "self, port, cmd, iodd=None", abstract)
      .method("getDataStorage", "self, port, iodd=None", abstract)
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", abstract)
      .method("isMasterEventCode", "self, code", events::isMasterEventCode)
      .method("getMasterEventDef", "self", abstract)
      .method("getMasterEventName", "self, code, mode=None", abstract)
      .method("getIoddMasterBridge", "self", abstract)
      .property("eventCheckPeriod", events::eventCheckPeriodGet, events::eventCheckPeriodSet,
                "Event checking update period [s].\n"
                "\n"
                "        Writing 0 or less turns event checking off.\n"
                "        ")
      .method("_hasData", "self", abstract)
      .method("_checkRefreshConnection", "self", master::_checkRefreshConnection)
      .method("_getWrongDeviceInfo", "self, port", abstract)
      .method("_connectStat", "self, dt", master::_connectStat)
      .method("_setCachedInspLevel", "self, port, inspLevel, vid, did", master::_setCachedInspLevel)
      .method("_getWaitEvent", "self, port", events::getWaitEventEntry)
      .method("_popWaitEvent", "self, port", events::popWaitEventEntry)
      .method("_addEventOrder", "self, port", events::addEventOrder)
      .method("_removeEventOrder", "self, port=None", events::removeEventOrder)
      .method("_eventTimerCallback", "self", events::eventTimerCallback, "Event timer callback")
      .method("_pdStreamTimerCallback", "self", streaming::_pdStreamTimerCallback)
      .method("_parseEvent", "self, drvev, iodd=None", events::parseEvent)
      .method("_processWaitEvent", "self, port, drvev", events::processWaitEvent)
      .method("_checkLock", "self", master::_checkLock)
      .method("_stopEventTimer", "self", events::stopEventTimer, "Stop event timer")
      .method("_setupEventTimer", "self", events::setupEventTimer, "Setup and start event timer")
      .method("_checkStreamSetup", "self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None",
              streaming::_checkStreamSetup)
      .method("_stopPdStreamTimer", "self", streaming::_stopPdStreamTimer)
      .method("_preparePdStream", "self, filename, iodd, format, append=False", streaming::_preparePdStream)
      .method("_disconnectDefault", "self, ports, options=None, iodd=None, defMode=None", master::_disconnectDefault,
              "Default disconnect actions to be called within disconnect.")
      .method("_disconnectMaster", "self, options=None, force=False, removeDriverOrigin=False, checkOnly=False",
              master::_disconnectMaster)
      .method("_getPorts", "self, onlyConnected=None", master::_getPorts)
      .method("_parsePorts", "self, ports, data=None", master::_parsePorts)
      .method("_getStat", "self, port", master::_getStat)
      .staticmethod("driverName", "", abstract)
      .staticmethod("getBaseDriverType", "", abstract)
      .staticmethod("getDriverType", "", abstract)
      .staticmethod("getMinEventCheckPeriod", "", master::getMinEventCheckPeriod)
      .staticmethod("isSpeedSlow", "", master::isSpeedSlow)
      .staticmethod("getMasterEventNameEx", "events, code, mode=None", events::getMasterEventNameEx)
      .staticmethod("_hasIolink", "mode", master::_hasIolink)
      .staticmethod("getIdentName", "index, var=None", master::getIdentName)
      .staticmethod("checkValidationCfg", "inspLevel, vid, did", master::checkValidationCfg)
      .staticmethod("_processMasterStdEventsState", "mode, code, address, port, wrongDevice, lostDevice",
                    events::processMasterStdEventsState)
      .staticmethod("clearVendorList", "", master::clearVendorList)
      .staticmethod("_readVendorList", "", master::readVendorList)
      .staticmethod("_readVendorListEx", "file=None, path=None", master::readVendorListEx)
      .staticmethod("deleteUserVendorList", "", master::deleteUserVendorList)
      .staticmethod("_updateVendorList", "checkOnly=False", master::updateVendorList);
}

// The constructor adds numPorts and has no defaults for options or connect, unlike the root's
// constructor, so subclasses must pass all of them. getIoddMasterBridge is given a common body
// here, replacing the root's abstract member for both the TMG and ifm families.
ClassSpec commonMasterDriverClass() {
  return ClassSpec("CommonMasterDriver", {"IoddMasterDriver"}, "Common master communication driver.")
      .method("__init__", "self, baseDrv, address, options, connect, numPorts", master::commonMasterDriverInit)
      .method("getIoddMasterBridge", "self", master::commonGetIoddMasterBridge);
}

}  // namespace zentrope
