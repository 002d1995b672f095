// TmgMasterDriver, the master driver of every master that speaks the TMG
// protocol whatever the transport, and TmgCommDriver, the mixin that decodes
// unsolicited event telegrams. The transport classes fill in the operations
// left abstract here.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/events.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope {

// Builds the protocol-level master driver on CommonMasterDriver. Port modes and configuration,
// reads and writes, process data, streaming and Data Storage commands are bound to tmg::
// functions. Ten members are left abstract: the stream-buffer pair, getDataStorage,
// setDataStorage, _activatePorts, _setDataStorageChunk, and the _processTMGmsg, _processTMG,
// _sendTMGdata and _recvTMG hooks. A transport subclass has to bind all of them.
ClassSpec tmgMasterDriverClass() {
  // A single abstract marker is made once and reused for all ten abstract members, rather than
  // being created per member.
  const Impl abstract = abstractMember();
  // The static helpers are bound to tmg:: or events:: functions and need no instance.
  // _crc16Xmodem's crc defaults to 0xFFFF unless a value is passed, and the Data Storage
  // generators and parsers take an isV3 switch that defaults to False. Among the instance helpers,
  // _writeProcessData defaults its code to '0B' and _activatePortsEx defaults activatePortsDef to
  // 'auto'.
  return ClassSpec("TmgMasterDriver", {"CommonMasterDriver"}, "TMG master communication driver.")
      .method("__init__", "self, baseDrv, address, options, connect, numPorts", tmg::masterInit)
      .method("getPortMode", "self, port, noLock=False", tmg::getPortMode)
      .method("getPortConfig", "self, port, noLock=False", tmg::getPortConfig)
      .method("setPortConfig",
              kHardwareSetPortConfigParams,
              tmg::setPortConfig)
      .method("getMode", "self, port, noLock=False", tmg::getMode)
      .method("getDevices", "self, maxNum=0, ports=None, options=None", tmg::getDevices)
      .method("getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None", tmg::getDeviceInfo)
      .method("read", "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False", tmg::read)
      .method("write", "self, port, index, subIdx, data, stat, iodd=None", tmg::write)
      .method("readProcessData", "self, ports, stat, noLock=False", tmg::readProcessData)
      .method("writeProcessData", "self, ports, pdOut, stat", tmg::writeProcessData)
      .method("transferProcessData", "self, ports, pdOut, stat", tmg::transferProcessData)
      .method("getWriteProcessData", "self, ports, stat", tmg::getWriteProcessData)
      .method("getStreamingSpec", "self", tmg::getStreamingSpec)
      .method("streamProcessDataStartCmd", "self, port, sampleTimeMs=100, timedSampling=None",
              tmg::streamProcessDataStartCmd)
      .method("parseStreamProcessDataCmd", "self, data, finish", tmg::parseStreamProcessDataCmd)
      .method("clearStreamBuffer", "self", abstract)
      .method("getStreamBuffer", "self", abstract)
      .method("getStatusPdInvalid", "self, port", tmg::getStatusPdInvalid)
      .method("dataStorageCommand", "self, port, cmd, iodd=None", tmg::dataStorageCommand)
      .method("getDataStorage", "self, port, iodd=None", abstract)
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", abstract)
      .method("_activatePorts", "self, ports=None, options=None, noLock=False", abstract)
      .method("_activatePortsEx", "self, ports=None, options=None, activatePortsDef='auto', noLock=False",
              tmg::activatePortsEx)
      .method("_checkAndReactivateIolinkMode",
              "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
              "checkConn=False, noLock=False",
              tmg::checkAndReactivateIolinkMode)
      .method("_readPortModes", "self", tmg::readPortModes)
      .method("_getNumPorts", "self, options=None", tmg::getNumPorts)
      .method("_readProcessData", "self, ports, stat, code, noLock=False", tmg::readProcessDataEx)
      .method("_writeProcessData", "self, ports, pdOut, stat, code='0B'", tmg::writeProcessDataEx)
      .method("_processPdIn", "self, ret, port, code", tmg::processPdIn)
      .method("_readDataStorage", "self, port, iodd=None", tmg::readDataStorage)
      .method("_readDataStorageChunk", "self, stat, iodd=None", tmg::readDataStorageChunk)
      .method("_writeDataStorage", "self, port, data, iodd=None", tmg::writeDataStorage)
      .method("_setDataStorageChunk", "self, port, cnt, data, stat, iodd=None", abstract)
      .method("_setCommand", "self, port, cmd", tmg::setCommand)
      .method("_processTMGmsg", "self, ret, confCode, retPort=None", abstract)
      .method("_processTMG",
              "self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, retPort=None, "
              "noLock=False",
              abstract)
      .method("_sendTMGdata", "self, data, wait=0", abstract)
      .method("_recvTMG", "self, stat, readStream=False", abstract)
      .staticmethod("_parsePdPorts", "ports", tmg::parsePdPorts)
      .staticmethod("_processPDret", "ports, retPD", tmg::processPDret)
      .staticmethod("_cqToRaw", "pinCQ", tmg::cqToRaw)
      .staticmethod("_cqFromRaw", "cqMode, detail, address, port", tmg::cqFromRaw)
      .staticmethod("_evModeFromRaw", "ret", tmg::evModeFromRaw)
      .staticmethod("_evTypeFromRaw", "ret", tmg::evTypeFromRaw)
      .staticmethod("_processMasterEventsState", "mode, code, address, port, wrongDevice, lostDevice", events::processMasterEventsState)
      .staticmethod("_processDataStorageData", "numChunks, chunks, isV3=False", tmg::processDataStorageData)
      .staticmethod("_crc16Xmodem", "data, crc=0xFFFF", tmg::crc16Xmodem)
      .staticmethod("_genDataStorageData", "vid, did, chksum, indexList, dsdata, ds0, isV3=False",
                    tmg::genDataStorageData)
      .staticmethod("_genDataStorageChunk", "port, cnt, data", tmg::genDataStorageChunk);
}

// A mixin with no base classes, listed as the second base of TmgIpBaseDriver. _processEvent takes
// the received telegram plus an address that defaults to None.
ClassSpec tmgCommDriverClass() {
  return ClassSpec("TmgCommDriver", {}, "TMG communication driver.")
      .method("__init__", "self", tmg::commInit)
      .method("_processEvent", "self, ret, address=None", tmg::processEvent);
}

}  // namespace zentrope
