// The TMG-IP family: the UDP base driver shared by every TMG-IP master (with
// the TMG class-level tables), the TMG-IP master driver and its Balluff
// web-server variant with their command sets, and the device driver of one
// master port.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/balluff/balluff.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"
#include "base/_Zentrope/tmg_ip/tmg_ip.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope {
namespace {

// Command set of a TMG-IP master, kept in the anonymous namespace because it is reached only
// through .nested in tmgIpMasterDriverClass. Its constructor comes from the familyCommandsInit()
// call rather than a named function. It adds factoryReset, which takes a password, and setRTC,
// which takes nothing, to IoddMasterDriver.IpCommands.
ClassSpec tmgIpMasterCommandsClass() {
  // The base is named as a nested class path: IpCommands inside IoddMasterDriver.
  return ClassSpec("TmgIpMasterCommands", {"IoddMasterDriver.IpCommands"}, "TMG-IP master commands.")
      .method("__init__", "self, master", familyCommandsInit())
      .method("factoryReset", "self, password", tmg::ip::factoryReset)
      .method("setRTC", "self", tmg::ip::setRTC);
}

// The Balluff V1 commands extend the TMG-IP set through the dotted name
// TmgIpMasterDriver.TmgIpMasterCommands, which is where tmgIpMasterDriverClass nests that class.
// They add name configuration, login and logout, reboot with user and password, log reading and
// clearing, and a status query whose decode flag defaults to True.
ClassSpec balluffMasterCommandsV1Class() {
  return ClassSpec("BalluffMasterCommandsV1", {"TmgIpMasterDriver.TmgIpMasterCommands"},
                   "Balluff V1 master commands additionally to TMG-IP master commands.")
      .method("configNames", "self, name=None, location=None, contact=None", tmg::balluff::configNames)
      .method("login", "self, password", tmg::balluff::login)
      .method("logout", "self", tmg::balluff::logout)
      .method("reboot", "self, user, password", tmg::balluff::reboot)
      .method("getLog", "self", tmg::balluff::getLog)
      .method("clearLog", "self", tmg::balluff::clearLog)
      .method("getStatus", "self, decode=True", tmg::balluff::getStatus);
}

// V2 inherits all V1 and TMG-IP commands and adds only getRTC. That binding exists only here, even
// though its function tmg::ip::getRTC belongs to the TMG-IP group and TmgIpMasterCommands does not
// bind it.
ClassSpec balluffMasterCommandsV2Class() {
  // The base is the class this same body has just made.
  return ClassSpec("BalluffMasterCommandsV2", {"BalluffMasterCommandsV1"},
                   "Balluff V2 master commands additionally to V1.")
      .method("getRTC", "self, format='%Y-%m-%d %H:%M:%S'", tmg::ip::getRTC);
}

}  // namespace

// Builds the base driver shared by all TMG-IP masters. It inherits HTTP handling from
// HttpBaseDriver and event-telegram decoding from TmgCommDriver, and it sets the TMG class-level
// tables for CQ modes, DIO modes and master events. Its operations take an address because one
// base driver serves several masters. TmgIpMasterDriver exposes the same names without it:
// readEvent(self, address, port=None) here against readEvent(self, port=None) there.
ClassSpec tmgIpBaseDriverClass() {
  // The table attributes receive the tmg* callables directly, with no wrapping lambda as
  // SimBaseDriver uses. _sendTMG and _sendTMGnoLock share one signature and differ only in which
  // tmg::ip function backs them. _processTMG defaults wait to 0 here, while the master driver's
  // version defaults it to 0.001.
  return ClassSpec("TmgIpBaseDriver", {"HttpBaseDriver", "TmgCommDriver"}, "TMG IP base driver.")
      .attr("_modeCQmap", tmgModeCQMap)
      .attr("_modeDIOmap", tmgModeDIOMap)
      .attr("_masterEvents", tmgMasterEvents)
      .method("__init__", "self, driverPaths=None, options=None", tmg::ip::init)
      .method("setTimeout", "self, secs=None", tmg::ip::setTimeout)
      .method("getMaster", "self, target, options=None, connect=False", tmg::ip::getMaster)
      .method("discover", "self, address=None, match=None", tmg::ip::discover)
      .method("discoveryBlink", "self, target", tmg::ip::discoveryBlink)
      .method("getMasterInfo", "self, address, stat", tmg::ip::getMasterInfo)
      .method("readEvent", "self, address, port=None", tmg::ip::readEvent)
      .method("getStatusEventAvailable", "self, address, port=None, numPorts=0", tmg::ip::getStatusEventAvailable)
      .method("hasConnectionError", "self, address=None", transport::hasConnectionError)
      .method("close", "self", tmg::ip::close)
      .method("refreshOptions", "self, options", tmg::ip::refreshOptions)
      .method("_clearBuffer", "self", tmg::ip::clearBuffer)
      .method("_processStream", "self, addr, data", tmg::ip::processStream)
      .method("_checkAndStopStreaming", "self, stat", tmg::ip::checkAndStopStreaming)
      .method("_streamProcessDataStopCmd", "self, addr, port", tmg::ip::streamProcessDataStopCmd)
      .method("_sendTMG", "self, address, bytesdata, stat, wait=0", tmg::ip::sendTMG)
      .method("_sendTMGnoLock", "self, address, bytesdata, stat, wait=0", tmg::ip::sendTMGnoLock)
      .method("_sendTMGdata", "self, address, data, wait=0", tmg::ip::sendTMGdata)
      .method("_recvTMG", "self, address, stat, readStream=False", tmg::ip::recvTMG)
      .method("_processTMG",
              "self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None, "
              "retPort=None, noLock=False",
              tmg::ip::processTMG)
      .staticmethod("_processTMGmsg", "ret, confCode, retPort", tmg::processTMGmsg)
      .method("_checkUpdateEvents", "self, address", tmg::ip::checkUpdateEvents)
      .method("_getWrongDeviceInfo", "self, address, port", tmg::ip::getWrongDeviceInfo)
      .method("getLostDeviceInfo", "self, address, port", tmg::ip::getLostDeviceInfo)
      .staticmethod("driverName", "", fixedDriverName("TMG-IP"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("TmgIpMasterDriver"))
      .staticmethod("isMasterEventCode", "code", events::tmgIsMasterEventCode)
      .staticmethod("getMasterEventName", "code, mode=None", events::tmgGetMasterEventName)
      .staticmethod("_getMasterInfo", "data, address", tmg::getMasterInfo)
      .staticmethod("_didToNameCode", "vid, did", tmg::didToNameCode);
}

// Builds the TMG-IP master on top of TmgMasterDriver and binds every member TmgMasterDriver leaves
// abstract: the stream-buffer pair, getDataStorage and setDataStorage, _activatePorts,
// _setDataStorageChunk and the four TMG message, processing, send and receive hooks. Dropping one
// of these bindings would leave the abstract placeholder in place. connect and disconnect go
// through the same master::asConnect and asDisconnect wrappers that the simulated master uses.
ClassSpec tmgIpMasterDriverClass() {
  // driverName reports the base driver's name through baseDriverName, while getBaseDriverType and
  // getDriverType link by name to TmgIpBaseDriver and to the TmgIp device class.
  return ClassSpec("TmgIpMasterDriver", {"TmgMasterDriver"}, "TMG IP master.")
      .nested(tmgIpMasterCommandsClass())
      .method("__init__", "self, baseDrv, address, options=None, connect=False", tmg::ip::masterDriverInit)
      .method("connect", "self, options=None, check=False, activatePorts=True", master::asConnect<tmg::ip::masterConnect>)
      .method("connected", "self", tmg::ip::masterConnected)
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", master::asDisconnect<tmg::ip::masterDisconnect>)
      .method("getMasterInfo", "self", tmg::ip::masterGetMasterInfo)
      .method("getDataStorage", "self, port, iodd=None", tmg::ip::getDataStorage)
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", tmg::ip::setDataStorage)
      .method("readEvent", "self, port=None", tmg::ip::masterReadEvent)
      .method("getStatusEventAvailable", "self, port=None", tmg::ip::masterGetStatusEventAvailable)
      .method("disableEventChecking", "self", tmg::ip::disableEventChecking)
      .method("enableEventChecking", "self", tmg::ip::enableEventChecking)
      .method("getMasterEventDef", "self", tmg::ip::getMasterEventDef)
      .method("isMasterEventCode", "self, code", tmg::ip::masterIsMasterEventCode)
      .method("getMasterEventName", "self, code, mode=None", tmg::ip::masterGetMasterEventName)
      .method("getIoddMasterBridge", "self", tmg::ip::getIoddMasterBridge)
      .method("hasConnectionError", "self", tmg::ip::masterHasConnectionError)
      .method("streamProcessDataStopCmd", "self", tmg::ip::streamProcessDataStopCmdIp)
      .method("clearStreamBuffer", "self", tmg::ip::clearStreamBuffer)
      .method("getStreamBuffer", "self", tmg::ip::getStreamBuffer)
      .method("_activatePorts", "self, ports=None, options=None, noLock=False", tmg::activatePorts)
      .method("_setDataStorageChunk", "self, port, cnt, data, stat, iodd=None", tmg::ip::setDataStorageChunk)
      .method("_hasData", "self", tmg::ip::hasData)
      .method("_checkRefreshConnection", "self", tmg::ip::checkRefreshConnection)
      .method("_sendConnectCmd", "self", tmg::ip::sendConnectCmd)
      .method("_processTMGmsg", "self, ret, confCode, retPort=None", tmg::ip::masterProcessTMGmsg)
      .method("_processTMG",
              "self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, retPort=None, "
              "noLock=False",
              tmg::ip::masterProcessTMG)
      .method("_sendTMGdata", "self, data, wait=0", tmg::ip::masterSendTMGdata)
      .method("_recvTMG", "self, stat, readStream=False", tmg::ip::masterRecvTMG)
      .method("_getWrongDeviceInfo", "self, port", tmg::ip::masterGetWrongDeviceInfo)
      .method("getLostDeviceInfo", "self, port", tmg::ip::masterGetLostDeviceInfo)
      .method("__repr__", "self", tmg::ip::masterRepr)
      .staticmethod("driverName", "", baseDriverName("TmgIpBaseDriver"))
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgIpBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("TmgIp"));
}

// Builds the Balluff web-server master: a TmgIpMasterDriver with both Balluff command sets nested
// and with HTTP helpers for fetching HTML or JSON and for posting data, optionally with auth.
// Unlike TmgIpMasterDriver, its constructor lets address default to None. Its driverName is the
// fixed 'Balluff' rather than the base driver's name.
ClassSpec balluffMasterDriverClass() {
  // getMasterInfo is overridden here and getMasterWebServerInfo is added beside it. _findLineData
  // is static, so it works only on the lines passed in, without a master instance.
  return ClassSpec("BalluffMasterDriver", {"TmgIpMasterDriver"}, "Balluff webserver master.")
      .nested(balluffMasterCommandsV1Class())
      .nested(balluffMasterCommandsV2Class())
      .method("__init__", "self, baseDrv, address=None, options=None, connect=False", tmg::balluff::masterInit)
      .method("getDriverInfo", "self", framework::getDriverInfo)
      .method("getMasterWebServerInfo", "self", tmg::balluff::getMasterWebServerInfo)
      .method("getMasterInfo", "self", tmg::balluff::getMasterInfo)
      .method("_getHtml", "self, addr, encoding='UTF-8', errors='strict'", tmg::balluff::getHtml)
      .method("_postHtmlRaw", "self, addr, data, auth=None", tmg::balluff::postHtmlRaw)
      .method("_postHtml", "self, addr, data, auth=None", tmg::balluff::postHtml)
      .method("_getJson", "self, addr", tmg::balluff::getJson)
      .staticmethod("_findLineData", "lines, name, addLines, prefix, suffix, maxLines=3", tmg::balluff::findLineData)
      .staticmethod("driverName", "", fixedDriverName("Balluff"));
}

// Builds the device driver for one master port on CommonDrv. Its constructor takes the master, the
// port and the iodd, so its read, write and process-data methods carry no port argument, unlike
// the master-level methods of the same names. read and write take sim* check flags, all of which
// default to True.
ClassSpec tmgIpClass() {
  return ClassSpec("TmgIp", {"CommonDrv"}, "TMG IP driver.")
      .method("__init__", "self, master, port, iodd", tmg::ip::deviceInit)
      .method("connected", "self", tmg::ip::deviceConnected)
      .method("disconnect", "self, options=None, iodd=None", tmg::ip::deviceDisconnect)
      .method("connect", "self, options=None, iodd=None", tmg::ip::deviceConnect)
      .method("read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None", tmg::ip::deviceRead)
      .method("write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", tmg::ip::deviceWrite)
      .method("readProcessData", "self", tmg::ip::deviceReadProcessData)
      .method("writeProcessData", "self, pdOut", tmg::ip::deviceWriteProcessData)
      .method("transferProcessData", "self, pdOut", tmg::ip::deviceTransferProcessData)
      .method("getWriteProcessData", "self", tmg::ip::deviceGetWriteProcessData)
      .method("setWriteProcessDataValid", "self, pdValid", tmg::ip::deviceSetWriteProcessDataValid)
      .method("__repr__", "self", tmg::ip::deviceRepr)
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgIpBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("TmgIpMasterDriver"));
}

}  // namespace zentrope
