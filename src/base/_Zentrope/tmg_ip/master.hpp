// The TMG-IP master driver and its device driver: connect, connection
// refresh and release with the master's requests, events and streams on the
// base driver's shared socket (master.cpp), data storage
// (data_storage.cpp), the master commands (commands.cpp) and the device
// driver of one port, TmgIp (device.cpp). Telegrams the master driver
// builds itself are plain C++ in telegrams.hpp.
#pragma once

#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg::ip {

// Shared by the bodies (master.cpp): send the connect telegram and stamp
// `lastConnTime` when the master accepts it. With `noLock` the caller holds
// the socket lock already; the exchange and the stamp then take none.
bool sendConnect(Call& call, py::handle self, bool noLock);

// master.cpp: TmgIpMasterDriver
py::object masterDriverInit(Call& call);
py::object masterConnect(Call& call);
py::object masterConnected(Call& call);
py::object masterDisconnect(Call& call);
py::object masterGetMasterInfo(Call& call);
py::object masterReadEvent(Call& call);
py::object masterGetStatusEventAvailable(Call& call);
py::object disableEventChecking(Call& call);
py::object enableEventChecking(Call& call);
py::object getMasterEventDef(Call& call);
py::object masterIsMasterEventCode(Call& call);
py::object masterGetMasterEventName(Call& call);
py::object getIoddMasterBridge(Call& call);
py::object masterHasConnectionError(Call& call);
py::object streamProcessDataStopCmdIp(Call& call);  // streamProcessDataStopCmd
py::object clearStreamBuffer(Call& call);
py::object getStreamBuffer(Call& call);
py::object hasData(Call& call);  // _hasData
py::object checkRefreshConnection(Call& call);
py::object sendConnectCmd(Call& call);
py::object masterProcessTMGmsg(Call& call);
py::object masterProcessTMG(Call& call);
py::object masterSendTMGdata(Call& call);
py::object masterRecvTMG(Call& call);
py::object masterGetWrongDeviceInfo(Call& call);
py::object masterGetLostDeviceInfo(Call& call);
py::object masterRepr(Call& call);

// data_storage.cpp
py::object getDataStorage(Call& call);
py::object setDataStorage(Call& call);
py::object setDataStorageChunk(Call& call);  // _setDataStorageChunk

// commands.cpp: TmgIpMasterCommands and the V2 web-server command set
py::object factoryReset(Call& call);
py::object setRTC(Call& call);
py::object getRTC(Call& call);

// device.cpp: TmgIp
py::object deviceInit(Call& call);
py::object deviceConnected(Call& call);
py::object deviceDisconnect(Call& call);
py::object deviceConnect(Call& call);
py::object deviceRead(Call& call);
py::object deviceWrite(Call& call);
py::object deviceReadProcessData(Call& call);
py::object deviceWriteProcessData(Call& call);
py::object deviceTransferProcessData(Call& call);
py::object deviceGetWriteProcessData(Call& call);
py::object deviceSetWriteProcessDataValid(Call& call);
py::object deviceRepr(Call& call);

}  // namespace zentrope::tmg::ip
