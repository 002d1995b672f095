"""Expected shapes of the simulated master and device classes and of the
transport classes, in the format of shapes.py, which merges them into its
table (import shapes, not this file)."""
from shapes import _DS_DEFAULTS, ATTRIBUTE, CLASS, FUNCTION, PROPERTY_RW, STATIC, _members, _shape

CLASSES = {}

_REPR_DOC = "Returns the object data in JSON format"
_SIM_MASTER_INIT = "(self, baseDrv, address=None, options=None, connect=False, numPorts=16, masterEventMode='TMG')"
_PORT_CONFIG = ("(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, " + _DS_DEFAULTS
                + ", vid=0, did=0, lastPort=True)")

# The standard master events of a simulated master, in table order.
SIM_MASTER_EVENTS = {
    0x1800: "No Device communication (COMLOST)",
    0x1802: "Incorrect VendorID \u2013 Inspection Level mismatch",
    0x1803: "Incorrect DeviceID \u2013 Inspection Level mismatch",
    0x180A: "Backup inconsistency \u2013 identity fault",
    0x180C: "Backup inconsistency \u2013 upload fault",
    0x180D: "Parameter inconsistency \u2013 download fault",
    0x6001: "Revision fault \u2013 incompatible protocol version",
    0xFF27: "Data Storage upload completed and new data object available",
}

CLASSES["SimBaseDriver"] = _shape(
    ["IoddBaseDriver"], ["SimBaseDriver", "IoddBaseDriver"], "IODD simulation base driver.", [
        ("_masterEvents", ATTRIBUTE, SIM_MASTER_EVENTS),
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None)"),
        ("close", FUNCTION, "(self)"),
        ("getDriverInfo", FUNCTION, "(self)"),
        ("getMaster", FUNCTION, "(self, target, options=None, connect=False)"),
        ("discover", FUNCTION, "(self, address=None, match=None)"),
        ("discoveryBlink", FUNCTION, "(self, target)"),
        ("isSimMasterDriver", FUNCTION, "(self, address)"),
        ("addUnpluggedSimDevice", FUNCTION, "(self, simdrv)"),
        ("getUnpluggedSimDevices", FUNCTION, "(self, onlyConnected=None)"),
        ("removeUnpluggedSimDevice", FUNCTION, "(self, simdrv, force=False)"),
        ("getSimMasterAddresses", FUNCTION, "(self)"),
        ("getSimMasterDrivers", FUNCTION, "(self, address=None)"),
        ("createSimMasterDriver", FUNCTION, "(self, address, numPorts, masterEventMode=None, options=None)"),
        ("addSimMasterDriver", FUNCTION, "(self, master)"),
        ("removeSimMasterDriver", FUNCTION, "(self, address, force=False)",
         "Remove simulation master.\n\n        Args:\n            address: master address\n"
         "            force: if True, force disconnecting connected sim devices\n        "),
        ("_deleteUnpluggedSimDevice", FUNCTION, "(self, sim)"),
        ("driverName", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
        ("exist", STATIC, "(searchPaths=None)"),
    ])

CLASSES["SimMasterCore"] = _shape(
    ["IoddMasterDriver"], ["SimMasterCore", "IoddMasterDriver"], "IODD simulation master core.", [
        ("__init__", FUNCTION, _SIM_MASTER_INIT),
        ("setNumPorts", FUNCTION, "(self, numPorts)", "Change number of master ports (max. 1024)."),
        ("plugin", FUNCTION, "(self)", "Plug in simulation master into world."),
        ("pluggedin", FUNCTION, "(self)"),
        ("unplug", FUNCTION, "(self, force=False)", "Unplug simulation master from world."),
        ("hasIolink", FUNCTION, "(self, port)"),
        ("connect", FUNCTION, "(self, options=None, check=False, activatePorts=True)", "Connect to master."),
        ("connected", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, force=False, removeDriverOrigin=False)",
         "Disconnect from master."),
        ("getDevices", FUNCTION, "(self, maxNum=0, ports=None, options=None)"),
        ("getDeviceInfo", FUNCTION, "(self, ports=None, identIndexes=range(16, 25), logger=None)"),
        ("getMasterInfo", FUNCTION, "(self)", "Retrieve sim master firmware information."),
        ("getPortMode", FUNCTION, "(self, port)"),
        ("getPortConfig", FUNCTION, "(self, port)"),
        ("setPortConfig", FUNCTION, _PORT_CONFIG),
        ("read", FUNCTION, "(self, port, index, subIdx=0, stat=None, iodd=None)"),
        ("write", FUNCTION, "(self, port, index, subIdx, data, stat, iodd=None)"),
        ("readProcessData", FUNCTION, "(self, ports, stat, noLock=False)"),
        ("writeProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("transferProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("getWriteProcessData", FUNCTION, "(self, ports, stat)"),
        ("setReadProcessData", FUNCTION, "(self, ports, pdIn, invalid=False)"),
        ("getStreamingSpec", FUNCTION, "(self)"),
        ("streamProcessDataStartCmd", FUNCTION, "(self, port, sampleTimeMs=100, timedSampling=None)"),
        ("parseStreamProcessDataCmd", FUNCTION, "(self, data, finish)"),
        ("streamProcessDataStopCmd", FUNCTION, "(self)"),
        ("readEvent", FUNCTION, "(self, port=None)"),
        ("getStatusEventAvailable", FUNCTION, "(self, port=None)"),
        ("getStatusPdInvalid", FUNCTION, "(self, port)"),
        ("triggerEvent", FUNCTION, "(self, port, code, evtype, mode, source=<EventSource.MASTER: 1>)",
         "Trigger master event"),
        ("disableEventChecking", FUNCTION, "(self)"),
        ("enableEventChecking", FUNCTION, "(self)"),
        ("dataStorageCommand", FUNCTION, "(self, port, cmd, iodd=None)"),
        ("getDataStorage", FUNCTION, "(self, port, iodd=None)"),
        ("setDataStorage", FUNCTION, "(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)"),
        ("getLostDeviceInfo", FUNCTION, "(self, port)"),
        ("hasConnectionError", FUNCTION, "(self)"),
        ("getSimDevicePorts", FUNCTION, "(self, onlyConnected=None)"),
        ("getSimDevices", FUNCTION, "(self, ports=None, onlyConnected=None, onlyActive=None, unlist=True)"),
        ("createSimDevice", FUNCTION, "(self, port, iodd)"),
        ("addSimDevice", FUNCTION, "(self, simdrv, port=None)"),
        ("removeSimDevice", FUNCTION, "(self, simdrv, force=False)"),
        ("getSimNewPort", FUNCTION, "(self)"),
        ("getMasterEventDef", FUNCTION, "(self)"),
        ("isMasterEventCode", FUNCTION, "(self, code)"),
        ("getMasterEventName", FUNCTION, "(self, code, mode=None)"),
        ("getBaseDriverType", STATIC, "()"),
        ("getDriverType", STATIC, "()"),
        ("driverName", STATIC, "()"),
        ("checkMasterEventMode", STATIC, "(mode)"),
        ("_getWrongDeviceInfo", FUNCTION, "(self, port)"),
        ("_useTmgEvents", FUNCTION, "(self)"),
        ("_isDsEnabled", FUNCTION, "(self, port)"),
        ("_isDsInvalid", FUNCTION, "(self, dsCfg, port)"),
        ("_getDsConfig", FUNCTION, "(self, port)"),
        ("_getSimDev", FUNCTION, "(self, port)"),
        ("_getSimDrv", FUNCTION, "(self, port)"),
        ("_unplugSimDevice", FUNCTION, "(self, sim)"),
        ("_hasData", FUNCTION, "(self)"),
        ("_pdGenStreamTimerCallback", FUNCTION, "(self)"),
        ("getIoddMasterBridge", FUNCTION, "(self)"),
        ("_getInfo", FUNCTION, "(self, name)"),
        ("__repr__", FUNCTION, "(self)", _REPR_DOC),
    ])

CLASSES["BaseMaster"] = _shape(
    ["SimMasterCore"], ["BaseMaster", "SimMasterCore", "IoddMasterDriver"], "Base master driver.", [
        ("__init__", FUNCTION, "(self)"),
        ("plugin", FUNCTION, "(self)"),
        ("unplug", FUNCTION, "(self, force=False)"),
        ("connect", FUNCTION, "(self, options=None, check=False, activatePorts=True)"),
        ("disconnect", FUNCTION, "(self, options=None, force=False, removeDriverOrigin=False)"),
        ("addSimDevice", FUNCTION, "(self, simdrv, port=None)"),
        ("getEventCallback", FUNCTION, "(self, port=None)"),
        ("setEventCallback", FUNCTION, "(self, port=None, callback=None, iodd=None)"),
        ("getEventCollectionSize", FUNCTION, "(self, port=None)"),
        ("setEventCollectionSize", FUNCTION, "(self, port, size)"),
        ("getEventCollection", FUNCTION, "(self, port=None)"),
        ("clearEventCollection", FUNCTION, "(self, port=None)"),
        ("registerWaitEvent", FUNCTION,
         "(self, port, eventcode=None, drvmode=None, drvsource=None, command=None, args=None, iodd=None)"),
        ("getWaitEvent", FUNCTION, "(self, ports)"),
        ("popWaitEvent", FUNCTION, "(self, ports)"),
        ("getWaitEventRet", FUNCTION, "(self, ports)"),
        ("execWaitEventCommand", FUNCTION, "(self, ports)"),
        ("eventCheckPeriod", PROPERTY_RW, None),
        ("driverName", STATIC, "()"),
        ("getIoddMasterBridge", FUNCTION, "(self)"),
        ("__repr__", FUNCTION, "(self)"),
    ])

CLASSES["SimMasterDriver"] = _shape(
    ["SimMasterCore"], ["SimMasterDriver", "SimMasterCore", "IoddMasterDriver"], "IODD simulation master.", [
        ("__init__", FUNCTION, _SIM_MASTER_INIT),
        ("getPortMode", FUNCTION, "(self, port)"),
        ("setPortConfig", FUNCTION, _PORT_CONFIG),
        ("getPortModes", FUNCTION, "(self, ports=None)"),
        ("setPortModes", FUNCTION,
         "(self, ports, pinCQ=None, pinDIO=None, " + _DS_DEFAULTS + ", vid=0, did=0, inBytes=32, outBytes=32)"),
        ("readEvent", FUNCTION, "(self, port=None)"),
        ("getDeviceInfo", FUNCTION, "(self, ports=None, identIndexes=range(16, 25), logger=None)"),
        ("getDevices", FUNCTION, "(self, maxNum=0, ports=None, options=None)"),
        ("getMasterInfo", FUNCTION, "(self)"),
        ("streamProcessDataStartCmd", FUNCTION, "(self, port, sampleTimeMs=100, timedSampling=None)"),
        ("streamProcessDataStopCmd", FUNCTION, "(self)"),
        ("_checkComm", FUNCTION, "(self)"),
        ("__repr__", FUNCTION, "(self)", _REPR_DOC),
    ])

_READ = "(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"
_WRITE = "(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"
_DEVICE_INIT = "(self, master, port, iodd, baseDrv=None, content=False)"
_DEVICE_INFO = "(self, identIndexes=range(16, 25), data=None)"

CLASSES["SimData"] = _shape(
    [], ["SimData"], "Simulation data reader.", [
        ("__init__", FUNCTION, "(self, simdrv, blockdata)"),
        ("read", FUNCTION, "(self, var, subIdx=0)"),
        ("readRaw", FUNCTION, "(self, index='??', subIdx=0)"),
        ("help", FUNCTION, "(self, name='?', subIdx=0, doPrint=True)"),
    ])

CLASSES["SimCore"] = _shape(
    ["Zentrope"], ["SimCore", "Zentrope"], "IODD Read / write simulation core", [
        ("ParamState", CLASS, None),
        ("__init__", FUNCTION, _DEVICE_INIT),
        ("plugin", FUNCTION, "(self, address=None, port=None)"),
        ("pluggedin", FUNCTION, "(self)"),
        ("unplug", FUNCTION, "(self, force=False)"),
        ("connected", FUNCTION, "(self)"),
        ("hasIolink", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, iodd=None)"),
        ("connect", FUNCTION, "(self, options=None, iodd=None)"),
        ("read", FUNCTION, _READ),
        ("write", FUNCTION, _WRITE),
        ("setBlockParamWriteCheckDataCallback", FUNCTION, "(self, callback)"),
        ("readProcessData", FUNCTION, "(self)"),
        ("writeProcessData", FUNCTION, "(self, pdOut)"),
        ("transferProcessData", FUNCTION, "(self, pdOut)"),
        ("setWriteProcessDataValid", FUNCTION, "(self, pdValid)"),
        ("setReadProcessData", FUNCTION, "(self, pdIn, invalid=False)"),
        ("getWriteProcessData", FUNCTION, "(self)"),
        ("getDeviceInfo", FUNCTION, _DEVICE_INFO),
        ("triggerEvent", FUNCTION, "(self, event, evtype, mode, source)"),
        ("isSimDevice", FUNCTION, "(self)", "Driver belongs to sim device ?"),
        ("matchIdentifier", FUNCTION, "(self, text, identIndexes=range(16, 25))"),
        ("getBaseDriverType", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
        ("convertPdInRaw", STATIC, "(pdIn)"),
        ("_checkPluggedIn", FUNCTION, "(self)"),
        ("_reset", FUNCTION, "(self)"),
        ("_updateDSchecksum", FUNCTION, "(self)"),
        ("_resetPdValues", FUNCTION, "(self)"),
        ("_execDsCmd", FUNCTION, "(self, cmd)"),
        ("_blockParamWriteCheckInactive", FUNCTION, "(self)"),
        ("_blockParamWriteCheckData", FUNCTION, "(self)"),
        ("_execSysCmd", FUNCTION, "(self, cmd)",
         "Execute system command.\n\n        0x80: device reset\n\n        Raises:\n"
         "            IOLinkException: Function not available\n        "),
        ("_uploadRequest", FUNCTION, "(self)"),
        ("_setPdLen", FUNCTION, "(self, pdDef=None)"),
        ("_getInfo", FUNCTION, "(self, name)"),
        ("__repr__", FUNCTION, "(self)", _REPR_DOC),
    ])

CLASSES["SimCore.ParamState"] = _shape(
    ["enum.IntEnum"], ["SimCore.ParamState"], "Block parameter/data storage state.",
    _members(("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)))

CLASSES["Sim"] = _shape(
    ["SimCore"], ["Sim", "SimCore", "Zentrope"], "IODD Read / write simulation class", [
        ("__init__", FUNCTION, _DEVICE_INIT),
        ("getDeviceInfo", FUNCTION, _DEVICE_INFO),
        ("getMasterInfo", FUNCTION, "(self)"),
        ("hasIolink", FUNCTION, "(self)"),
        ("read", FUNCTION, _READ),
        ("write", FUNCTION, _WRITE),
        ("readProcessData", FUNCTION, "(self)"),
        ("writeProcessData", FUNCTION, "(self, pdOut)"),
        ("transferProcessData", FUNCTION, "(self, pdOut)"),
        ("getWriteProcessData", FUNCTION, "(self)"),
        ("setWriteProcessDataValid", FUNCTION, "(self, pdValid)"),
        ("getStatusEventAvailable", FUNCTION, "(self)"),
        ("getStatusPdInvalid", FUNCTION, "(self)"),
        ("_checkMasterComm", FUNCTION, "(self)"),
        ("_checkComm", FUNCTION, "(self, checkIol=False)"),
        ("__repr__", FUNCTION, "(self)", _REPR_DOC),
    ])

CLASSES["HttpBaseDriver"] = _shape(
    ["IoddBaseDriver"], ["HttpBaseDriver", "IoddBaseDriver"], "Http base driver.", [
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None, timeout=5.0)"),
        ("refreshOptions", FUNCTION, "(self, options)"),
        ("initHttp", FUNCTION, "(self, maxsize=3)",
         "Initialize http manager.\n\n        Creates the connection pool once; later calls keep it as it is.\n\n"
         "        Args:\n            maxsize: largest number of connections per host\n        "),
        ("getHttp", FUNCTION, "(self, addr)"),
        ("postHttp", FUNCTION, "(self, addr, body, headers)"),
        ("getDriverInfo", FUNCTION, "(self)"),
        ("hasConnectionError", FUNCTION, "(self, address=None)",
         "Returns connection error state.\n\n        Args:\n"
         "            address: master address; None gives the flags of all addresses\n\n"
         "        Returns:\n            error flag of the address (bool), or the map of all flags\n        "),
        ("exist", STATIC, "(searchPaths=None)"),
        ("_getBroadcastIP", STATIC, "(ipAddr, netmask)"),
        ("_macThreadId", STATIC, "(addr, macs)"),
        ("_checkMacs", STATIC, "(ipaddr, rng, blacklist=None)"),
    ])

CLASSES["SerialBaseDriver"] = _shape(
    ["IoddBaseDriver"], ["SerialBaseDriver", "IoddBaseDriver"], "USB serial base driver.", [
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None)"),
        ("getDriverInfo", FUNCTION, "(self)"),
        ("getMaster", FUNCTION, "(self, target, options=None, connect=False)"),
        ("getMasterInfo", FUNCTION, "(self, address)"),
        ("_getMasterInfo", FUNCTION, "(self, address, serialNumber=None, special=None, noLock=False)"),
        ("_getSerialMasters", FUNCTION, "(self, usbvid, usbpid, address=None, match=None, info=None, noLock=False)"),
        ("exist", STATIC, "(searchPaths=None)"),
        ("_usbToNameCode", STATIC, "(vid, pid)"),
    ])

CLASSES["UsbSerialMasterDriver"] = _shape(
    [], ["UsbSerialMasterDriver"], "USB master driver.", [
        ("__init__", FUNCTION, "(self, baseDrv, address, options=None, connect=False)"),
        ("connect", FUNCTION, "(self, options=None, check=False, activatePorts=True)"),
        ("connected", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, force=False, removeDriverOrigin=False)"),
        ("reconnect", FUNCTION, "(self, options=None)"),
        ("refreshOptions", FUNCTION, "(self, options)"),
        ("getUsbMasterInfo", FUNCTION, "(self, serialNumber=None, special=None, noLock=False)",
         "Retrieve USB master information.\n\n        Returns:\n"
         "            None if not connected, else the master info dict with\n"
         "            'Firmware Version' and 'Stack Version'\n        "),
        ("getMasterInfo", FUNCTION, "(self, noLock=False)", "Get master info."),
        ("disableEventChecking", FUNCTION, "(self)"),
        ("enableEventChecking", FUNCTION, "(self)"),
    ])

CLASSES["UsbSerial"] = _shape(
    ["CommonDrv"], ["UsbSerial", "CommonDrv", "Zentrope"], "USB IO-Link driver.", [
        ("__init__", FUNCTION, "(self, master, port, iodd)"),
        ("connected", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, iodd=None)"),
        ("connect", FUNCTION, "(self, options=None, iodd=None)"),
        ("read", FUNCTION, "(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"),
        ("write", FUNCTION, "(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"),
        ("readProcessData", FUNCTION, "(self)", "Read the Input Process Data from the Sensor connected"),
        ("getWriteProcessData", FUNCTION, "(self)", "Read back the written Output Process Data from the Sensor connected"),
        ("writeProcessData", FUNCTION, "(self, pdOut)", "Write Output Process Data to the USB IO-Link Master"),
        ("transferProcessData", FUNCTION, "(self, pdOut)", "Transfers Process Data in both directions (in/out)"),
        ("__repr__", FUNCTION, "(self)", "Returns the object data in JSON format"),
    ])
