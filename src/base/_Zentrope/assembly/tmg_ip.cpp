// The TMG-IP family: the UDP base driver shared by every TMG-IP master (with
// the TMG class-level tables), the TMG-IP master driver and its Balluff
// web-server variant with their command sets, and the device driver of one
// master port.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"
#include "base/_Zentrope/tmg/tmg_ports.hpp"
#include "base/_Zentrope/tmg/tmg_ip.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope {
namespace {

ClassSpec tmgIpMasterCommandsClass() {
  return ClassSpec("TmgIpMasterCommands", {"IoddMasterDriver.IpCommands"}, "TMG-IP master commands.")
      .method("__init__", "self, master", familyCommandsInit())
      .method("factoryReset", "self, password", {})
      .method("setRTC", "self", {});
}

ClassSpec balluffMasterCommandsV1Class() {
  return ClassSpec("BalluffMasterCommandsV1", {"TmgIpMasterDriver.TmgIpMasterCommands"},
                   "Balluff V1 master commands additionally to TMG-IP master commands.")
      .method("configNames", "self, name=None, location=None, contact=None", {})
      .method("login", "self, password", {})
      .method("logout", "self", {})
      .method("reboot", "self, user, password", {})
      .method("getLog", "self", {})
      .method("clearLog", "self", {})
      .method("getStatus", "self, decode=True", {});
}

ClassSpec balluffMasterCommandsV2Class() {
  // The base is the class this same body has just made.
  return ClassSpec("BalluffMasterCommandsV2", {"BalluffMasterCommandsV1"},
                   "Balluff V2 master commands additionally to V1.")
      .method("getRTC", "self, format='%Y-%m-%d %H:%M:%S'", {});
}

}  // namespace

ClassSpec tmgIpBaseDriverClass() {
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

ClassSpec tmgIpMasterDriverClass() {
  return ClassSpec("TmgIpMasterDriver", {"TmgMasterDriver"}, "TMG IP master.")
      .nested(tmgIpMasterCommandsClass())
      .method("__init__", "self, baseDrv, address, options=None, connect=False", {})
      .method("connect", "self, options=None, check=False, activatePorts=True", {})
      .method("connected", "self", {})
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", {})
      .method("getMasterInfo", "self", {})
      .method("getDataStorage", "self, port, iodd=None", {})
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", {})
      .method("readEvent", "self, port=None", {})
      .method("getStatusEventAvailable", "self, port=None", {})
      .method("disableEventChecking", "self", {})
      .method("enableEventChecking", "self", {})
      .method("getMasterEventDef", "self", {})
      .method("isMasterEventCode", "self, code", {})
      .method("getMasterEventName", "self, code, mode=None", {})
      .method("getIoddMasterBridge", "self", {})
      .method("hasConnectionError", "self", {})
      .method("streamProcessDataStopCmd", "self", {})
      .method("clearStreamBuffer", "self", {})
      .method("getStreamBuffer", "self", {})
      .method("_activatePorts", "self, ports=None, options=None, noLock=False", tmg::activatePorts)
      .method("_setDataStorageChunk", "self, port, cnt, data, stat, iodd=None", {})
      .method("_hasData", "self", {})
      .method("_checkRefreshConnection", "self", {})
      .method("_sendConnectCmd", "self", {})
      .method("_processTMGmsg", "self, ret, confCode, retPort=None", {})
      .method("_processTMG",
              "self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, retPort=None, "
              "noLock=False",
              {})
      .method("_sendTMGdata", "self, data, wait=0", {})
      .method("_recvTMG", "self, stat, readStream=False", {})
      .method("_getWrongDeviceInfo", "self, port", {})
      .method("getLostDeviceInfo", "self, port", {})
      .method("__repr__", "self", {})
      .staticmethod("driverName", "", baseDriverName("TmgIpBaseDriver"))
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgIpBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("TmgIp"));
}

ClassSpec balluffMasterDriverClass() {
  return ClassSpec("BalluffMasterDriver", {"TmgIpMasterDriver"}, "Balluff webserver master.")
      .nested(balluffMasterCommandsV1Class())
      .nested(balluffMasterCommandsV2Class())
      .method("__init__", "self, baseDrv, address=None, options=None, connect=False", {})
      .method("getDriverInfo", "self", {})
      .method("getMasterWebServerInfo", "self", {})
      .method("getMasterInfo", "self", {})
      .method("_getHtml", "self, addr, encoding='UTF-8', errors='strict'", {})
      .method("_postHtmlRaw", "self, addr, data, auth=None", {})
      .method("_postHtml", "self, addr, data, auth=None", {})
      .method("_getJson", "self, addr", {})
      .staticmethod("_findLineData", "lines, name, addLines, prefix, suffix, maxLines=3", {})
      .staticmethod("driverName", "", fixedDriverName("Balluff"));
}

ClassSpec tmgIpClass() {
  return ClassSpec("TmgIp", {"CommonDrv"}, "TMG IP driver.")
      .method("__init__", "self, master, port, iodd", {})
      .method("connected", "self", {})
      .method("disconnect", "self, options=None, iodd=None", {})
      .method("connect", "self, options=None, iodd=None", {})
      .method("read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None", {})
      .method("write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", {})
      .method("readProcessData", "self", {})
      .method("writeProcessData", "self, pdOut", {})
      .method("transferProcessData", "self, pdOut", {})
      .method("getWriteProcessData", "self", {})
      .method("setWriteProcessDataValid", "self, pdValid", {})
      .method("__repr__", "self", {})
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgIpBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("TmgIpMasterDriver"));
}

}  // namespace zentrope
