"""Expected shapes of the TMG and ifm classes (TMG master protocol, TMG-IP and
Balluff, TMG USB, ifm over IP and USB), in the format of shapes.py, which
merges them into its table (import shapes, not this file)."""
from shapes import (ANY, ATTRIBUTE, CLASS, FUNCTION, MEMBER, STATIC, _DS_DEFAULTS,  # noqa: F401
                    _shape)

CLASSES = {}

CLASSES["TmgMasterDriver"] = _shape(
    ["CommonMasterDriver"], ["TmgMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
    "TMG master communication driver.", [
        ("__init__", FUNCTION, "(self, baseDrv, address, options, connect, numPorts)"),
        ("getPortMode", FUNCTION, "(self, port, noLock=False)"),
        ("getPortConfig", FUNCTION, "(self, port, noLock=False)"),
        ("setPortConfig", FUNCTION,
         "(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, " + _DS_DEFAULTS
         + ", vid=0, did=0, lastPort=True, noLock=False)"),
        ("getMode", FUNCTION, "(self, port, noLock=False)"),
        ("getDevices", FUNCTION, "(self, maxNum=0, ports=None, options=None)"),
        ("getDeviceInfo", FUNCTION, "(self, ports=None, identIndexes=range(16, 25), logger=None)"),
        ("read", FUNCTION, "(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)"),
        ("write", FUNCTION, "(self, port, index, subIdx, data, stat, iodd=None)"),
        ("readProcessData", FUNCTION, "(self, ports, stat, noLock=False)"),
        ("writeProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("transferProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("getWriteProcessData", FUNCTION, "(self, ports, stat)"),
        ("getStreamingSpec", FUNCTION, "(self)"),
        ("streamProcessDataStartCmd", FUNCTION, "(self, port, sampleTimeMs=100, timedSampling=None)"),
        ("parseStreamProcessDataCmd", FUNCTION, "(self, data, finish)"),
        ("clearStreamBuffer", FUNCTION, "(self)"),
        ("getStreamBuffer", FUNCTION, "(self)"),
        ("getStatusPdInvalid", FUNCTION, "(self, port)"),
        ("dataStorageCommand", FUNCTION, "(self, port, cmd, iodd=None)"),
        ("getDataStorage", FUNCTION, "(self, port, iodd=None)"),
        ("setDataStorage", FUNCTION, "(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)"),
        ("_activatePorts", FUNCTION, "(self, ports=None, options=None, noLock=False)"),
        ("_activatePortsEx", FUNCTION, "(self, ports=None, options=None, activatePortsDef='auto', noLock=False)"),
        ("_checkAndReactivateIolinkMode", FUNCTION,
         "(self, port, portMode, dsCfg=<DataStorageCfg.DISABLED: 0>, outBytes=32, checkConn=False, "
         "noLock=False)"),
        ("_readPortModes", FUNCTION, "(self)"),
        ("_getNumPorts", FUNCTION, "(self, options=None)"),
        ("_readProcessData", FUNCTION, "(self, ports, stat, code, noLock=False)"),
        ("_writeProcessData", FUNCTION, "(self, ports, pdOut, stat, code='0B')"),
        ("_processPdIn", FUNCTION, "(self, ret, port, code)"),
        ("_readDataStorage", FUNCTION, "(self, port, iodd=None)"),
        ("_readDataStorageChunk", FUNCTION, "(self, stat, iodd=None)"),
        ("_writeDataStorage", FUNCTION, "(self, port, data, iodd=None)"),
        ("_setDataStorageChunk", FUNCTION, "(self, port, cnt, data, stat, iodd=None)"),
        ("_setCommand", FUNCTION, "(self, port, cmd)"),
        ("_processTMGmsg", FUNCTION, "(self, ret, confCode, retPort=None)"),
        ("_processTMG", FUNCTION,
         "(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, "
         "retPort=None, noLock=False)"),
        ("_sendTMGdata", FUNCTION, "(self, data, wait=0)"),
        ("_recvTMG", FUNCTION, "(self, stat, readStream=False)"),
        ("_parsePdPorts", STATIC, "(ports)"),
        ("_processPDret", STATIC, "(ports, retPD)"),
        ("_cqToRaw", STATIC, "(pinCQ)"),
        ("_cqFromRaw", STATIC, "(cqMode, detail, address, port)"),
        ("_evModeFromRaw", STATIC, "(ret)"),
        ("_evTypeFromRaw", STATIC, "(ret)"),
        ("_processMasterEventsState", STATIC, "(mode, code, address, port, wrongDevice, lostDevice)"),
        ("_processDataStorageData", STATIC, "(numChunks, chunks, isV3=False)"),
        ("_crc16Xmodem", STATIC, "(data, crc=65535)"),
        ("_genDataStorageData", STATIC, "(vid, did, chksum, indexList, dsdata, ds0, isV3=False)"),
        ("_genDataStorageChunk", STATIC, "(port, cnt, data)"),
    ])

CLASSES["TmgCommDriver"] = _shape(
    [], ["TmgCommDriver"],
    "TMG communication driver.", [
        ("__init__", FUNCTION, "(self)"),
        ("_processEvent", FUNCTION, "(self, ret, address=None)"),
    ])

CLASSES["TmgIpBaseDriver"] = _shape(
    ["HttpBaseDriver", "TmgCommDriver"], ["TmgIpBaseDriver", "HttpBaseDriver", "IoddBaseDriver", "TmgCommDriver"],
    "TMG IP base driver.", [
        ("_modeCQmap", ATTRIBUTE, ANY),
        ("_modeDIOmap", ATTRIBUTE, ANY),
        ("_masterEvents", ATTRIBUTE, ANY),
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None)"),
        ("setTimeout", FUNCTION, "(self, secs=None)"),
        ("getMaster", FUNCTION, "(self, target, options=None, connect=False)"),
        ("discover", FUNCTION, "(self, address=None, match=None)"),
        ("discoveryBlink", FUNCTION, "(self, target)"),
        ("getMasterInfo", FUNCTION, "(self, address, stat)"),
        ("readEvent", FUNCTION, "(self, address, port=None)"),
        ("getStatusEventAvailable", FUNCTION, "(self, address, port=None, numPorts=0)"),
        ("hasConnectionError", FUNCTION, "(self, address=None)"),
        ("close", FUNCTION, "(self)"),
        ("refreshOptions", FUNCTION, "(self, options)"),
        ("_clearBuffer", FUNCTION, "(self)"),
        ("_processStream", FUNCTION, "(self, addr, data)"),
        ("_checkAndStopStreaming", FUNCTION, "(self, stat)"),
        ("_streamProcessDataStopCmd", FUNCTION, "(self, addr, port)"),
        ("_sendTMG", FUNCTION, "(self, address, bytesdata, stat, wait=0)"),
        ("_sendTMGnoLock", FUNCTION, "(self, address, bytesdata, stat, wait=0)"),
        ("_sendTMGdata", FUNCTION, "(self, address, data, wait=0)"),
        ("_recvTMG", FUNCTION, "(self, address, stat, readStream=False)"),
        ("_processTMG", FUNCTION,
         "(self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None, "
         "retPort=None, noLock=False)"),
        ("_processTMGmsg", STATIC, "(ret, confCode, retPort)"),
        ("_checkUpdateEvents", FUNCTION, "(self, address)"),
        ("_getWrongDeviceInfo", FUNCTION, "(self, address, port)"),
        ("getLostDeviceInfo", FUNCTION, "(self, address, port)"),
        ("driverName", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
        ("isMasterEventCode", STATIC, "(code)"),
        ("getMasterEventName", STATIC, "(code, mode=None)"),
        ("_getMasterInfo", STATIC, "(data, address)"),
        ("_didToNameCode", STATIC, "(vid, did)"),
    ])

CLASSES["TmgIpMasterDriver"] = _shape(
    ["TmgMasterDriver"], ["TmgIpMasterDriver", "TmgMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
    "TMG IP master.", [
        ("TmgIpMasterCommands", CLASS, None),
        ("__init__", FUNCTION, "(self, baseDrv, address, options=None, connect=False)"),
        ("connect", FUNCTION, "(self, options=None, check=False, activatePorts=True)"),
        ("connected", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, force=False, removeDriverOrigin=False)"),
        ("getMasterInfo", FUNCTION, "(self)"),
        ("getDataStorage", FUNCTION, "(self, port, iodd=None)"),
        ("setDataStorage", FUNCTION, "(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)"),
        ("readEvent", FUNCTION, "(self, port=None)"),
        ("getStatusEventAvailable", FUNCTION, "(self, port=None)"),
        ("disableEventChecking", FUNCTION, "(self)"),
        ("enableEventChecking", FUNCTION, "(self)"),
        ("getMasterEventDef", FUNCTION, "(self)"),
        ("isMasterEventCode", FUNCTION, "(self, code)"),
        ("getMasterEventName", FUNCTION, "(self, code, mode=None)"),
        ("getIoddMasterBridge", FUNCTION, "(self)"),
        ("hasConnectionError", FUNCTION, "(self)"),
        ("streamProcessDataStopCmd", FUNCTION, "(self)"),
        ("clearStreamBuffer", FUNCTION, "(self)"),
        ("getStreamBuffer", FUNCTION, "(self)"),
        ("_activatePorts", FUNCTION, "(self, ports=None, options=None, noLock=False)"),
        ("_setDataStorageChunk", FUNCTION, "(self, port, cnt, data, stat, iodd=None)"),
        ("_hasData", FUNCTION, "(self)"),
        ("_checkRefreshConnection", FUNCTION, "(self)"),
        ("_sendConnectCmd", FUNCTION, "(self)"),
        ("_processTMGmsg", FUNCTION, "(self, ret, confCode, retPort=None)"),
        ("_processTMG", FUNCTION,
         "(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, "
         "retPort=None, noLock=False)"),
        ("_sendTMGdata", FUNCTION, "(self, data, wait=0)"),
        ("_recvTMG", FUNCTION, "(self, stat, readStream=False)"),
        ("_getWrongDeviceInfo", FUNCTION, "(self, port)"),
        ("getLostDeviceInfo", FUNCTION, "(self, port)"),
        ("__repr__", FUNCTION, "(self)"),
        ("driverName", STATIC, "()"),
        ("getBaseDriverType", STATIC, "()"),
        ("getDriverType", STATIC, "()"),
    ])

CLASSES["TmgIpMasterDriver.TmgIpMasterCommands"] = _shape(
    ["IoddMasterDriver.IpCommands"],
    ["TmgIpMasterDriver.TmgIpMasterCommands", "IoddMasterDriver.IpCommands", "IoddMasterDriver.BaseCommands"],
    "TMG-IP master commands.", [
        ("__init__", FUNCTION, "(self, master)"),
        ("factoryReset", FUNCTION, "(self, password)"),
        ("setRTC", FUNCTION, "(self)"),
    ])

CLASSES["BalluffMasterDriver"] = _shape(
    ["TmgIpMasterDriver"],
    ["BalluffMasterDriver", "TmgIpMasterDriver", "TmgMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
    "Balluff webserver master.", [
        ("BalluffMasterCommandsV1", CLASS, None),
        ("BalluffMasterCommandsV2", CLASS, None),
        ("__init__", FUNCTION, "(self, baseDrv, address=None, options=None, connect=False)"),
        ("getDriverInfo", FUNCTION, "(self)"),
        ("getMasterWebServerInfo", FUNCTION, "(self)"),
        ("getMasterInfo", FUNCTION, "(self)"),
        ("_getHtml", FUNCTION, "(self, addr, encoding='UTF-8', errors='strict')"),
        ("_postHtmlRaw", FUNCTION, "(self, addr, data, auth=None)"),
        ("_postHtml", FUNCTION, "(self, addr, data, auth=None)"),
        ("_getJson", FUNCTION, "(self, addr)"),
        ("_findLineData", STATIC, "(lines, name, addLines, prefix, suffix, maxLines=3)"),
        ("driverName", STATIC, "()"),
    ])

CLASSES["BalluffMasterDriver.BalluffMasterCommandsV1"] = _shape(
    ["TmgIpMasterDriver.TmgIpMasterCommands"],
    ["BalluffMasterDriver.BalluffMasterCommandsV1",
     "TmgIpMasterDriver.TmgIpMasterCommands",
     "IoddMasterDriver.IpCommands",
     "IoddMasterDriver.BaseCommands"],
    "Balluff V1 master commands additionally to TMG-IP master commands.", [
        ("configNames", FUNCTION, "(self, name=None, location=None, contact=None)"),
        ("login", FUNCTION, "(self, password)"),
        ("logout", FUNCTION, "(self)"),
        ("reboot", FUNCTION, "(self, user, password)"),
        ("getLog", FUNCTION, "(self)"),
        ("clearLog", FUNCTION, "(self)"),
        ("getStatus", FUNCTION, "(self, decode=True)"),
    ])

CLASSES["BalluffMasterDriver.BalluffMasterCommandsV2"] = _shape(
    ["BalluffMasterDriver.BalluffMasterCommandsV1"],
    ["BalluffMasterDriver.BalluffMasterCommandsV2",
     "BalluffMasterDriver.BalluffMasterCommandsV1",
     "TmgIpMasterDriver.TmgIpMasterCommands",
     "IoddMasterDriver.IpCommands",
     "IoddMasterDriver.BaseCommands"],
    "Balluff V2 master commands additionally to V1.", [
        ("getRTC", FUNCTION, "(self, format='%Y-%m-%d %H:%M:%S')"),
    ])

CLASSES["TmgIp"] = _shape(
    ["CommonDrv"], ["TmgIp", "CommonDrv", "Zentrope"],
    "TMG IP driver.", [
        ("__init__", FUNCTION, "(self, master, port, iodd)"),
        ("connected", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, iodd=None)"),
        ("connect", FUNCTION, "(self, options=None, iodd=None)"),
        ("read", FUNCTION, "(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"),
        ("write", FUNCTION, "(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"),
        ("readProcessData", FUNCTION, "(self)"),
        ("writeProcessData", FUNCTION, "(self, pdOut)"),
        ("transferProcessData", FUNCTION, "(self, pdOut)"),
        ("getWriteProcessData", FUNCTION, "(self)"),
        ("setWriteProcessDataValid", FUNCTION, "(self, pdValid)"),
        ("__repr__", FUNCTION, "(self)"),
        ("getBaseDriverType", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
    ])

CLASSES["IfmCommDriver"] = _shape(
    [], ["IfmCommDriver"],
    "ifm communication driver.", [
        ("__init__", FUNCTION, "(self)"),
        ("_getMasterInfo", STATIC, "(address, sendRcvFnc, stat, noLock=False)"),
        ("_getTlgValue", STATIC, "(address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, noLock=False)"),
        ("_getTlgData", STATIC, "(address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, noLock=False)"),
        ("_getTlg", STATIC,
         "(address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, noLock=False)",
         "Request data and return result"),
    ])

CLASSES["IfmIpBaseDriver"] = _shape(
    ["HttpBaseDriver", "IfmCommDriver"], ["IfmIpBaseDriver", "HttpBaseDriver", "IoddBaseDriver", "IfmCommDriver"],
    "ifm IP base driver.", [
        ("_codes", ATTRIBUTE, ANY),
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None)"),
        ("getMaster", FUNCTION, "(self, target, options=None, connect=False)"),
        ("getMasterInfo", FUNCTION, "(self, address, stat, noLock=False)"),
        ("discover", FUNCTION, "(self, address=None, match=None)"),
        ("discoveryBlink", FUNCTION, "(self, target)"),
        ("_getTlgValue", FUNCTION, "(self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False)"),
        ("_getTlgData", FUNCTION, "(self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False)"),
        ("_getTlg", FUNCTION, "(self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False)"),
        ("_sendRcv", FUNCTION, "(self, address, data, stat=None, wait=0, noLock=False)"),
        ("_getTree", FUNCTION, "(self, address, stat, auth=None, cid=-1)"),
        ("driverName", STATIC, "()", "Returns driver name"),
        ("getMasterDriverType", STATIC, "()"),
        ("_getCodeText", STATIC, "(code)"),
    ])

CLASSES["IfmMasterDriver"] = _shape(
    ["CommonMasterDriver"], ["IfmMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
    "ifm master communication driver.", [
        ("IfmMasterCommands", CLASS, None),
        ("getPortMode", FUNCTION, "(self, port, noLock=False)"),
        ("getPortConfig", FUNCTION, "(self, port, noLock=False)"),
        ("setPortConfig", FUNCTION,
         "(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, " + _DS_DEFAULTS
         + ", vid=0, did=0, lastPort=True, noLock=False)"),
        ("getDevices", FUNCTION, "(self, maxNum=0, ports=None, options=None)", ANY),
        ("getDeviceInfo", FUNCTION, "(self, ports=None, identIndexes=range(16, 25), logger=None)"),
        ("read", FUNCTION, "(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)"),
        ("write", FUNCTION, "(self, port, index, subIdx, data, stat, iodd=None)"),
        ("readProcessData", FUNCTION, "(self, ports, stat, noLock=False)"),
        ("writeProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("transferProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("getWriteProcessData", FUNCTION, "(self, ports, stat)", ANY),
        ("getLostDeviceInfo", FUNCTION, "(self, port)"),
        ("_getNumPorts", FUNCTION, "(self, options=None)"),
        ("_readPortModes", FUNCTION, "(self)"),
        ("_activatePorts", FUNCTION, "(self, ports=None, options=None, noLock=False)"),
        ("_readProcessData", FUNCTION, "(self, ports, stat, adr='pdin')"),
        ("_getTree", FUNCTION, "(self, address, stat, auth=None, cid=-1)"),
        ("_getTlgValue", FUNCTION,
         "(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)",
         "Request data and return value data"),
        ("_getTlgData", FUNCTION,
         "(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)",
         "Request data and return data content"),
        ("_getTlg", FUNCTION,
         "(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)",
         "Request data and return result"),
        ("__repr__", FUNCTION, "(self)", "Returns the object data in JSON format"),
        ("getMinEventCheckPeriod", STATIC, "()"),
        ("_getDevAdr", STATIC, "(port)"),
        ("_getPortAdr", STATIC, "(port)"),
    ])

CLASSES["IfmMasterDriver.IfmMasterCommands"] = _shape(
    ["IoddMasterDriver.IpCommands"],
    ["IfmMasterDriver.IfmMasterCommands", "IoddMasterDriver.IpCommands", "IoddMasterDriver.BaseCommands"],
    "ifm master commands.", [
        ("__init__", FUNCTION, "(self, master)"),
    ])

CLASSES["IfmIpMasterDriver"] = _shape(
    ["IfmMasterDriver"], ["IfmIpMasterDriver", "IfmMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
    "ifm IP master.", [
        ("__init__", FUNCTION, "(self, baseDrv, address, options=None, connect=False)"),
        ("connect", FUNCTION, "(self, options=None, check=False, activatePorts=True)"),
        ("connected", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, force=False, removeDriverOrigin=False)"),
        ("getMasterInfo", FUNCTION, "(self)"),
        ("getStatusEventAvailable", FUNCTION, "(self, port=None)"),
        ("getStatusPdInvalid", FUNCTION, "(self, port)"),
        ("disableEventChecking", FUNCTION, "(self)"),
        ("enableEventChecking", FUNCTION, "(self)"),
        ("hasConnectionError", FUNCTION, "(self)"),
        ("_getWrongDeviceInfo", FUNCTION, "(self, port)"),
        ("_getTlg", FUNCTION, "(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)"),
        ("driverName", STATIC, "()"),
        ("getBaseDriverType", STATIC, "()"),
        ("getDriverType", STATIC, "()"),
    ])

CLASSES["IfmIp"] = _shape(
    ["CommonDrv"], ["IfmIp", "CommonDrv", "Zentrope"],
    "ifm IP driver.", [
        ("__init__", FUNCTION, "(self, master, port, iodd)", ANY),
        ("connected", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, iodd=None)"),
        ("connect", FUNCTION, "(self, options=None, iodd=None)"),
        ("read", FUNCTION, "(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"),
        ("write", FUNCTION, "(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"),
        ("readProcessData", FUNCTION, "(self)"),
        ("writeProcessData", FUNCTION, "(self, pdOut)"),
        ("transferProcessData", FUNCTION, "(self, pdOut)"),
        ("getWriteProcessData", FUNCTION, "(self)"),
        ("setWriteProcessDataValid", FUNCTION, "(self, pdValid)"),
        ("__repr__", FUNCTION, "(self)", "Returns the object data in JSON format"),
        ("getBaseDriverType", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
    ])

CLASSES["TmgUsbSerialBaseDriver"] = _shape(
    ["SerialBaseDriver"], ["TmgUsbSerialBaseDriver", "SerialBaseDriver", "IoddBaseDriver"],
    "TMG USB base driver.", [
        ("_masterEvents", ATTRIBUTE, ANY),
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None)"),
        ("discover", FUNCTION, "(self, address=None, match=None, info=None, noLock=False)"),
        ("discoveryBlink", FUNCTION, "(self, target)"),
        ("driverName", STATIC, "()", "Returns driver name"),
        ("getMasterDriverType", STATIC, "()"),
    ])

CLASSES["TmgUsbSerialMasterDriver"] = _shape(
    ["UsbSerialMasterDriver", "TmgMasterDriver", "TmgCommDriver"],
    ["TmgUsbSerialMasterDriver",
     "UsbSerialMasterDriver",
     "TmgMasterDriver",
     "CommonMasterDriver",
     "IoddMasterDriver",
     "TmgCommDriver"],
    "TMG USB master driver.", [
        ("TmgUsbMasterCommands", CLASS, None),
        ("PortCommand", CLASS, None),
        ("SensorStatus", CLASS, None),
        ("__init__", FUNCTION, "(self, baseDrv, address, options=None, connect=False)"),
        ("setPortConfig", FUNCTION,
         "(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, " + _DS_DEFAULTS
         + ", vid=0, did=0, lastPort=True, noLock=False)"),
        ("readEvent", FUNCTION, "(self, port=None)", "Read event."),
        ("getStatusEventAvailable", FUNCTION, "(self, port=None)", "Returns event available of sensor status."),
        ("getMasterInfo", FUNCTION, "(self, noLock=False)"),
        ("getDataStorage", FUNCTION, "(self, port, iodd=None)"),
        ("setDataStorage", FUNCTION, "(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)"),
        ("getMasterEventDef", FUNCTION, "(self)"),
        ("isMasterEventCode", FUNCTION, "(self, code)"),
        ("getMasterEventName", FUNCTION, "(self, code, mode=None)"),
        ("getLostDeviceInfo", FUNCTION, "(self, port)"),
        ("hasConnectionError", FUNCTION, "(self)"),
        ("streamProcessDataStopCmd", FUNCTION, "(self)"),
        ("clearStreamBuffer", FUNCTION, "(self)"),
        ("getStreamBuffer", FUNCTION, "(self)"),
        ("_activatePorts", FUNCTION, "(self, ports=None, options=None, noLock=False)"),
        ("_setDataStorageChunk", FUNCTION, "(self, port, cnt, data, stat, iodd=None)"),
        ("_sendTMG", FUNCTION, "(self, bytesdata, stat, wait=0.0001)"),
        ("_sendTMGnoLock", FUNCTION, "(self, bytesdata, stat, wait=0)"),
        ("_sendTMGdata", FUNCTION, "(self, data, wait=0.0001)"),
        ("_hasData", FUNCTION, "(self)"),
        ("_recvTMG", FUNCTION, "(self, stat, readStream=False)"),
        ("_processTMGmsg", FUNCTION, "(self, ret, confCode, retPort=None)"),
        ("_processTMG", FUNCTION,
         "(self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None, "
         "retPort=None, noLock=False)"),
        ("_getWrongDeviceInfo", FUNCTION, "(self, port)"),
        ("_checkUpdateEvents", FUNCTION, "(self)"),
        ("__repr__", FUNCTION, "(self)", "Returns the object data in JSON format"),
        ("driverName", STATIC, "()"),
        ("getBaseDriverType", STATIC, "()"),
        ("getDriverType", STATIC, "()"),
    ])

CLASSES["TmgUsbSerialMasterDriver.TmgUsbMasterCommands"] = _shape(
    ["IoddMasterDriver.BaseCommands"],
    ["TmgUsbSerialMasterDriver.TmgUsbMasterCommands", "IoddMasterDriver.BaseCommands"],
    "TMG-USB master commands.", [
        ("__init__", FUNCTION, "(self, master)"),
        ("setTransparentMode", FUNCTION,
         "(self, tPowerDown1=0, tRecover1=0, initiateWakeup=False, tWakeup=0, transmissionFlags=1, "
         "baudrate=38400, tMinWait=1000, tWaitReturn=0, tPowerDown2=0, startPattern='', "
         "returnPattern='')",
         ANY),
    ])

CLASSES["TmgUsbSerialMasterDriver.PortCommand"] = _shape(
    ["enum.IntEnum"], ["TmgUsbSerialMasterDriver.PortCommand"],
    "Commands which are used to switch the actual state of a port via the\n"
    "        function SM_SetCommand.\n"
    "        Note that not all state changes are allowed at any time", [
        ("FALLBACK", MEMBER, 5),
        ("PD_OUT_VALID", MEMBER, 6),
        ("PD_OUT_INVALID", MEMBER, 7),
        ("OPERATE", MEMBER, 8),
        ("RESTART", MEMBER, 9),
    ])

CLASSES["TmgUsbSerialMasterDriver.SensorStatus"] = _shape(
    ["enum.IntEnum"], ["TmgUsbSerialMasterDriver.SensorStatus"],
    "Sensor Status", [
        ("SS_LOST", MEMBER, 0),
        ("SS_CONNECTED", MEMBER, 1),
        ("SS_PREOPERATE", MEMBER, 2),
        ("SS_WRONGSENSOR", MEMBER, 16),
        ("SS_MASK", MEMBER, 19),
        ("SS_EVENTAVAILABLE", MEMBER, 4),
        ("SS_PDVALID", MEMBER, 8),
        ("__repr__", FUNCTION, "(self)", "returns the sensor status as string"),
    ])

CLASSES["TmgUsbSerial"] = _shape(
    ["UsbSerial"], ["TmgUsbSerial", "UsbSerial", "CommonDrv", "Zentrope"],
    "TMG USB IO-Link driver.", [
        ("setWriteProcessDataValid", FUNCTION, "(self, pdValid)"),
        ("getBaseDriverType", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
    ])

CLASSES["IfmUsbSerialBaseDriver"] = _shape(
    ["SerialBaseDriver"], ["IfmUsbSerialBaseDriver", "SerialBaseDriver", "IoddBaseDriver"],
    "ifm USB base driver.", [
        ("_masterEvents", ATTRIBUTE, ANY),
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None)"),
        ("discover", FUNCTION, "(self, address=None, match=None, info=None, noLock=False)"),
        ("discoveryBlink", FUNCTION, "(self, target)"),
        ("driverName", STATIC, "()", "Returns driver name"),
        ("getMasterDriverType", STATIC, "()"),
    ])

CLASSES["IfmUsbSerialMasterDriver"] = _shape(
    ["UsbSerialMasterDriver", "IfmMasterDriver", "IfmCommDriver"],
    ["IfmUsbSerialMasterDriver",
     "UsbSerialMasterDriver",
     "IfmMasterDriver",
     "CommonMasterDriver",
     "IoddMasterDriver",
     "IfmCommDriver"],
    "ifm USB master driver.", [
        ("__init__", FUNCTION, "(self, baseDrv, address, options=None, connect=False)"),
        ("getMasterInfo", FUNCTION, "(self, noLock=False)"),
        ("getStatusEventAvailable", FUNCTION, "(self, port=None)"),
        ("getStatusPdInvalid", FUNCTION, "(self, port)"),
        ("hasConnectionError", FUNCTION, "(self)"),
        ("_getWrongDeviceInfo", FUNCTION, "(self, port)"),
        ("_getTlg", FUNCTION, "(self, adr, stat, data=None, auth=None, cid=-1, noLock=False)"),
        ("_sendRcv", FUNCTION, "(self, address, data, stat, wait=0.0001, noLock=False)"),
        ("_sendRcvLock", FUNCTION, "(self, address, data, stat, wait=0.0001)"),
        ("_sendRcvNoLock", FUNCTION, "(self, address, data, stat, wait=0.0001)"),
        ("driverName", STATIC, "()"),
        ("getBaseDriverType", STATIC, "()"),
        ("getDriverType", STATIC, "()"),
    ])

CLASSES["IfmUsbSerial"] = _shape(
    ["UsbSerial"], ["IfmUsbSerial", "UsbSerial", "CommonDrv", "Zentrope"],
    "ifm USB IO-Link driver.", [
        ("setWriteProcessDataValid", FUNCTION, "(self, pdValid)"),
        ("getBaseDriverType", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
    ])

