"""Expected shapes of the classes of ``tarvix.base._Zentrope``.

One row per class, nested classes included, keyed by qualified name. A row
gives the bases (qualified names of the module's classes, or ``enum.X`` for
the standard bases), the module's own classes in the resolution order, the
docstring and the members in definition order. A member is
``(name, kind, detail)`` or ``(name, kind, detail, docstring)``:

- ``FUNCTION``, ``STATIC``, ``CLASSMETHOD``: detail is the text of
  ``inspect.signature`` of the function itself (``self``/``cls`` included);
- ``PROPERTY`` (getter only) and ``PROPERTY_RW`` (getter and setter): detail
  is None, the docstring is the getter's;
- ``ATTRIBUTE``: detail is the value (compared with ==), or ``ANY`` for an
  object that a test of its own looks at;
- ``CLASS``: a nested class, with a row of its own;
- ``MEMBER``: an enumeration member, detail is its value.

Classes are added here as their class statements join the module body.
"""

FUNCTION = "function"
STATIC = "staticmethod"
CLASSMETHOD = "classmethod"
PROPERTY = "property"
PROPERTY_RW = "property with setter"
ATTRIBUTE = "attribute"
CLASS = "class"
MEMBER = "member"


class _Any:
    def __repr__(self):
        return "ANY"


ANY = _Any()

MODULE = "tarvix.base._Zentrope"

# Names the module body binds before its first class statement, in order.
IMPORTED_NAMES = [
    "IntEnum", "Enum", "urlencode", "OrderedDict", "deque", "ElementTree",
    "inspect", "array", "platform", "os", "io", "struct", "re", "json", "time", "datetime",
    "threading", "socket", "ipaddress", "zlib", "psutil", "shutil", "tempfile", "csv", "queue",
    "base64", "bitstring", "urllib3", "getmac", "serial", "Kolbrand",
]

# Module-level classes in the order of their class statements.
CLASS_NAMES = [
    "SubAccMode",
    "DrvEnum",
    "IoddBaseDriver",
    "IoddMasterBridge",
    "IoddMasterDriver",
    "Zentrope",
    "SimBaseDriver",
    "SimMasterCore",
    "BaseMaster",
    "SimMasterDriver",
    "SimData",
    "SimCore",
    "Sim",
    "CommonMasterDriver",
    "TmgMasterDriver",
    "CommonDrv",
    "HttpBaseDriver",
    "TmgCommDriver",
    "TmgIpBaseDriver",
    "TmgIpMasterDriver",
    "BalluffMasterDriver",
    "TmgIp",
    "IfmCommDriver",
    "IfmIpBaseDriver",
    "IfmMasterDriver",
    "IfmIpMasterDriver",
    "IfmIp",
    "SerialBaseDriver",
    "TmgUsbSerialBaseDriver",
    "UsbSerialMasterDriver",
    "TmgUsbSerialMasterDriver",
    "UsbSerial",
    "TmgUsbSerial",
    "IfmUsbSerialBaseDriver",
    "IfmUsbSerialMasterDriver",
    "IfmUsbSerial",
]

# Names the module body binds after its last class statement.
FINAL_NAMES = ["driverlist"]


def _shape(bases, mro, doc, members):
    return {"bases": tuple(bases), "mro": tuple(mro), "doc": doc, "members": list(members)}


def _members(*pairs):
    return [(name, MEMBER, value) for name, value in pairs]


CLASSES = {}

CLASSES["SubAccMode"] = _shape(
    ["enum.Enum"], ["SubAccMode"],
    "Sub index access mode.\n"
    "\n"
    "    NONE            = No sub index access\n"
    "    DIRECT          = Direct sub index access\n"
    "    INDIRECT_RECORD = Indirect (emulated) record sub index access\n"
    "    INDIRECT_ARRAY  = Indirect (emulated) array sub index access\n"
    "    ",
    _members(("NONE", 0), ("DIRECT", 1), ("INDIRECT_RECORD", 2), ("INDIRECT_ARRAY", 3)))

CLASSES["DrvEnum"] = _shape(
    ["enum.IntEnum"], ["DrvEnum"], "Base driver enum class", [
        ("__str__", FUNCTION, "(self)", "Returns the enum name"),
        ("fromStr", CLASSMETHOD, "(cls, name)",
         "Enum to string.\n\n        Returns:\n            uppercase name (str)\n\n"
         "        Raises:\n            ValueError: not defined\n        "),
    ])

CLASSES["IoddBaseDriver"] = _shape(
    [], ["IoddBaseDriver"], "Abstract IODD base driver.", [
        ("commonDrivers", ATTRIBUTE, ANY),
        ("globalStat", ATTRIBUTE, ANY),  # the store made after the last class
        ("_basemaster", ATTRIBUTE, None),
        ("__init__", FUNCTION, "(self, driverPaths=None, options=None)"),
        ("getDriverInfo", FUNCTION, "(self)"),
        ("getDriverVersion", FUNCTION, "(self)"),
        ("getMaster", FUNCTION, "(self, target, options=None, connect=False)"),
        ("connect", FUNCTION, "(self, target, options=None)"),
        ("discover", FUNCTION, "(self, address=None, match=None)"),
        ("discoveryBlink", FUNCTION, "(self, target)"),
        ("refreshOptions", FUNCTION, "(self, options)"),
        ("isValid", FUNCTION, "(self)"),
        ("close", FUNCTION, "(self)"),
        ("getOptions", FUNCTION, "(self, optionslist, drvs=None)"),
        ("_getStat", FUNCTION, "(self, address, port=None)"),
        ("_genMasterBridge", FUNCTION,
         "(self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, "
         "serialNumber, special=None, masterDrv=None)"),
        ("__del__", FUNCTION, "(self)"),
        ("__repr__", FUNCTION, "(self)"),
        ("driverName", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
        ("exist", STATIC, "(searchPaths=None)"),
        ("getDriverOptions", STATIC, "(optionslist, drvs)"),
        ("getBaseMaster", STATIC, "()"),
        ("updateDriverOptions", STATIC, "(options, drv, newoptions)"),
        ("_targetToAddress", STATIC, "(target)"),
        ("_vidToStr", STATIC, "(vid, default='')"),
    ])

CLASSES["IoddMasterBridge"] = _shape(
    [], ["IoddMasterBridge"], "IODD master bridge class.",
    [("__init__", FUNCTION,
      "(self, baseDrv, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, "
      "serialNumber, special=None, masterDrv=None)")]
    + [(field, PROPERTY, None) for field in (
        "address", "mac", "vendorId", "deviceId", "name", "vendor", "productName", "productCode",
        "fwVersion", "serial", "special")]
    + [("__repr__", FUNCTION, "(self)")])

_DS_DEFAULTS = ("dsCfg=<DataStorageCfg.DISABLED: 0>, iolVer=<IolVersion.IOL_11: 17>, "
                "inspLevel=<InspectionLevel.NO_CHECK: 0>")

CLASSES["IoddMasterDriver"] = _shape(
    [], ["IoddMasterDriver"], "Abstract master driver class.", [
        ("_identNames", ATTRIBUTE, ("vendorName", "vendorText", "productName", "productId", "productText",
                                    "serialNumber", "hardwareRevision", "firmwareRevision",
                                    "applicationSpecificTag")),
        ("_userDir", ATTRIBUTE, None),
        ("_vendorUrl", ATTRIBUTE, "https://io-link.com/share/Downloads/Vendor_ID_Table.xml"),
        ("_vendors", ATTRIBUTE, {}),
        ("_vendorsVersion", ATTRIBUTE, 0),
        ("BaseCommands", CLASS, None),
        ("_emptyCommands", ATTRIBUTE, ANY),
        ("IpCommands", CLASS, None),
        ("BaudRate", CLASS, None),
        ("Mode", CLASS, None),
        ("DioMode", CLASS, None),
        ("DataStorageCfg", CLASS, None),
        ("DataStorageCmd", CLASS, None),
        ("IolVersion", CLASS, None),
        ("InspectionLevel", CLASS, None),
        ("__init__", FUNCTION, "(self, baseDrv, address, options=None, connect=False)", "Constructor."),
        ("readEvent", FUNCTION, "(self, port=None)"),
        ("logEvent", FUNCTION, "(self, port, event, description=None, logger=None)"),
        ("getStatusEventAvailable", FUNCTION, "(self, port=None)"),
        ("getStatusPdInvalid", FUNCTION, "(self, port)"),
        ("disableEventChecking", FUNCTION, "(self)"),
        ("enableEventChecking", FUNCTION, "(self)"),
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
        ("getDriverInfo", FUNCTION, "(self)"),
        ("getDriverVersion", FUNCTION, "(self)"),
        ("connected", FUNCTION, "(self)"),
        ("isStreamingActive", FUNCTION, "(self, port=None)"),
        ("checkWrongDevice", FUNCTION, "(self, port, vid, did)",
         "Check if device is wrong (by event or inspection level)."),
        ("getLostDeviceInfo", FUNCTION, "(self, port)"),
        ("getCachedInspectionLevel", FUNCTION, "(self, port)",
         "Get cached inspection level (vid, did).\n\n        Empty tuple, if no inspection level set.\n        "),
        ("hasConnectionError", FUNCTION, "(self)"),
        ("getPortMode", FUNCTION, "(self, port)"),
        ("getPortConfig", FUNCTION, "(self, port)"),
        ("setPortConfig", FUNCTION,
         "(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, " + _DS_DEFAULTS
         + ", vid=0, did=0, lastPort=True)"),
        ("getPortModes", FUNCTION, "(self, ports=None)"),
        ("setPortModes", FUNCTION,
         "(self, ports, pinCQ=None, pinDIO=None, " + _DS_DEFAULTS + ", vid=0, did=0, inBytes=32, outBytes=32)"),
        ("getDeviceInfo", FUNCTION, "(self, ports=None, identIndexes=range(16, 25), logger=None)"),
        ("getDevices", FUNCTION, "(self, maxNum=0, ports=None, options=None)"),
        ("connect", FUNCTION, "(self, options=None, check=False, activatePorts=True)"),
        ("disconnect", FUNCTION, "(self, options=None, force=False, removeDriverOrigin=False)"),
        ("reconnect", FUNCTION, "(self, options=None)"),
        ("readPage1", FUNCTION, "(self, port, iodd=None)"),
        ("read", FUNCTION, "(self, port, index, subIdx=0, stat=None, iodd=None)"),
        ("write", FUNCTION, "(self, port, index, subIdx, data, stat, iodd=None)"),
        ("readProcessData", FUNCTION, "(self, ports, stat, noLock=False)"),
        ("writeProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("transferProcessData", FUNCTION, "(self, ports, pdOut, stat)"),
        ("getWriteProcessData", FUNCTION, "(self, ports, stat)"),
        ("getStreamingSpec", FUNCTION, "(self)"),
        ("streamProcessDataStart", FUNCTION,
         "(self, port, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, format='', append=False)"),
        ("streamProcessDataStop", FUNCTION, "(self, port=None, maxNumber=0, maxDurationSecs=0)"),
        ("readStreamProcessData", FUNCTION, "(self, finish=False)"),
        ("streamProcessDataStartCmd", FUNCTION, "(self, port, sampleTimeMs=100, timedSampling=None)"),
        ("parseStreamProcessDataCmd", FUNCTION, "(self, data, finish)"),
        ("streamProcessDataStopCmd", FUNCTION, "(self)"),
        ("getCachedMasterInfo", FUNCTION, "(self)"),
        ("getMasterInfo", FUNCTION, "(self)"),
        ("isValid", FUNCTION, "(self)"),
        ("refreshOptions", FUNCTION, "(self, options)"),
        ("dataStorageCommand", FUNCTION, "(self, port, cmd, iodd=None)"),
        ("getDataStorage", FUNCTION, "(self, port, iodd=None)"),
        ("setDataStorage", FUNCTION, "(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)"),
        ("isMasterEventCode", FUNCTION, "(self, code)"),
        ("getMasterEventDef", FUNCTION, "(self)"),
        ("getMasterEventName", FUNCTION, "(self, code, mode=None)"),
        ("getIoddMasterBridge", FUNCTION, "(self)"),
        ("eventCheckPeriod", PROPERTY_RW, None,
         "Event checking update period [s].\n\n        Writing 0 or less turns event checking off.\n        "),
        ("_hasData", FUNCTION, "(self)"),
        ("_checkRefreshConnection", FUNCTION, "(self)"),
        ("_getWrongDeviceInfo", FUNCTION, "(self, port)"),
        ("_connectStat", FUNCTION, "(self, dt)"),
        ("_setCachedInspLevel", FUNCTION, "(self, port, inspLevel, vid, did)"),
        ("_getWaitEvent", FUNCTION, "(self, port)"),
        ("_popWaitEvent", FUNCTION, "(self, port)"),
        ("_addEventOrder", FUNCTION, "(self, port)"),
        ("_removeEventOrder", FUNCTION, "(self, port=None)"),
        ("_eventTimerCallback", FUNCTION, "(self)", "Event timer callback"),
        ("_pdStreamTimerCallback", FUNCTION, "(self)"),
        ("_parseEvent", FUNCTION, "(self, drvev, iodd=None)"),
        ("_processWaitEvent", FUNCTION, "(self, port, drvev)"),
        ("_checkLock", FUNCTION, "(self)"),
        ("_stopEventTimer", FUNCTION, "(self)", "Stop event timer"),
        ("_setupEventTimer", FUNCTION, "(self)", "Setup and start event timer"),
        ("_checkStreamSetup", FUNCTION,
         "(self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None)"),
        ("_stopPdStreamTimer", FUNCTION, "(self)"),
        ("_preparePdStream", FUNCTION, "(self, filename, iodd, format, append=False)"),
        ("_disconnectDefault", FUNCTION, "(self, ports, options=None, iodd=None, defMode=None)",
         "Default disconnect actions to be called within disconnect."),
        ("_disconnectMaster", FUNCTION,
         "(self, options=None, force=False, removeDriverOrigin=False, checkOnly=False)"),
        ("_getPorts", FUNCTION, "(self, onlyConnected=None)"),
        ("_parsePorts", FUNCTION, "(self, ports, data=None)"),
        ("_getStat", FUNCTION, "(self, port)"),
        ("driverName", STATIC, "()"),
        ("getBaseDriverType", STATIC, "()"),
        ("getDriverType", STATIC, "()"),
        ("getMinEventCheckPeriod", STATIC, "()"),
        ("isSpeedSlow", STATIC, "()"),
        ("getMasterEventNameEx", STATIC, "(events, code, mode=None)"),
        ("_hasIolink", STATIC, "(mode)"),
        ("getIdentName", STATIC, "(index, var=None)"),
        ("checkValidationCfg", STATIC, "(inspLevel, vid, did)"),
        ("_processMasterStdEventsState", STATIC, "(mode, code, address, port, wrongDevice, lostDevice)"),
        ("clearVendorList", STATIC, "()"),
        ("_readVendorList", STATIC, "()"),
        ("_readVendorListEx", STATIC, "(file=None, path=None)"),
        ("deleteUserVendorList", STATIC, "()"),
        ("_updateVendorList", STATIC, "(checkOnly=False)"),
    ])

CLASSES["IoddMasterDriver.BaseCommands"] = _shape(
    [], ["IoddMasterDriver.BaseCommands"],
    "Base master commands.\n\n        getNames() gives the names of all available commands, has(name)\n"
    "        tells whether a command is available.\n        ", [
        ("__init__", FUNCTION, "(self, master=None)"),
        ("has", FUNCTION, "(self, cmd)"),
        ("getNames", FUNCTION, "(self)"),
        ("__repr__", FUNCTION, "(self)"),
    ])

CLASSES["IoddMasterDriver.IpCommands"] = _shape(
    ["IoddMasterDriver.BaseCommands"], ["IoddMasterDriver.IpCommands", "IoddMasterDriver.BaseCommands"],
    "Base master commands.", [
        ("discoveryBlink", FUNCTION, "(self)", "Activate discovery blinking for the master."),
    ])


def _driver_enum(qualname, doc, members, functions=()):
    CLASSES[qualname] = _shape(["DrvEnum"], [qualname, "DrvEnum"], doc, _members(*members) + list(functions))


_driver_enum("IoddMasterDriver.BaudRate",
             "Baud rate.\n\n        COM1 = 4.8 kbit/s\n        COM2 = 38.4 kbit/s\n"
             "        COM3 = 230.4 kbit/s\n        ",
             [("COM1", 0), ("COM2", 1), ("COM3", 2)])
_driver_enum("IoddMasterDriver.Mode", "IO-Link port mode.",
             [("INACTIVE", 0), ("SIO_INPUT", 1), ("SIO_INVERTED_INPUT", 2), ("SIO_DIAGNOSTIC_INPUT", 3),
              ("SIO_OUTPUT", 4), ("STARTUP", 5), ("PREOPERATE", 6), ("PREOPERATE_FALLBACK", 7), ("OPERATE", 8),
              ("OPERATE_FALLBACK", 9), ("FALLBACK", 10), ("UNKNOWN", 256)],
             [("activated", FUNCTION, "(self)")])
_driver_enum("IoddMasterDriver.DioMode", "Digital input/output mode.",
             [("DISABLED", 0), ("INPUT", 1), ("OUTPUT", 2), ("DIAGNOSTIC_INPUT", 3), ("INVERTED_INPUT", 4)])
_driver_enum("IoddMasterDriver.DataStorageCfg", "Data Storage port config.",
             [("DISABLED", 0), ("ENABLED", 0x80), ("UPLOAD", 0x81), ("DOWNLOAD", 0x82), ("UPLOAD_DOWNLOAD", 0x83)],
             [("hasUpload", FUNCTION, "(self)"), ("hasUpOrDownload", FUNCTION, "(self)")])
_driver_enum("IoddMasterDriver.DataStorageCmd", "Data Storage command.",
             [("UPLOAD", 1), ("DOWNLOAD", 2), ("CLEAR", 3)])
_driver_enum("IoddMasterDriver.IolVersion", "IO-Link revision.",
             [("IOL_10", 0x10), ("IOL_11", 0x11)],
             [("fromStr", CLASSMETHOD, "(cls, name)")])
_driver_enum("IoddMasterDriver.InspectionLevel", "Inspection level (validation).",
             [("NO_CHECK", 0), ("COMPATIBLE", 1), ("IDENTICAL", 2)])

CLASSES["Zentrope"] = _shape(
    [], ["Zentrope"], "Abstract IODD device class.", [
        ("EventType", CLASS, None),
        ("EventMode", CLASS, None),
        ("EventSource", CLASS, None),
        ("__init__", FUNCTION, "(self, master, port, iodd, baseDrv=None)"),
        ("encodePdLength", STATIC, "(pdLen, sio=False)"),
        ("parsePdLength", STATIC, "(pdLen, isPdIn=False)"),
        ("parseCycleTime", STATIC, "(cycleTime)"),
        ("parseIolRev", STATIC, "(val)"),
        ("toStr", STATIC, "(obj)"),
        ("parseDirectParameterPage", STATIC, "(page, subIdx=0)"),
        ("connected", FUNCTION, "(self)"),
        ("isStreamingActive", FUNCTION, "(self)"),
        ("hasIolink", FUNCTION, "(self)"),
        ("disconnect", FUNCTION, "(self, options=None, iodd=None)"),
        ("connect", FUNCTION, "(self, options=None, iodd=None)"),
        ("isValid", FUNCTION, "(self)"),
        ("getDeviceInfo", FUNCTION, "(self, identIndexes=range(16, 25), data=None)"),
        ("getCachedDevIdent", FUNCTION, "(self)"),
        ("getCachedPage1", FUNCTION, "(self)"),
        ("getMasterInfo", FUNCTION, "(self)"),
        ("read", FUNCTION, "(self, index, subIdx=0, simAccessRightsCheck=True, data=None)"),
        ("write", FUNCTION, "(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)"),
        ("readProcessData", FUNCTION, "(self)"),
        ("writeProcessData", FUNCTION, "(self, pdOut)"),
        ("transferProcessData", FUNCTION, "(self, pdOut)"),
        ("getWriteProcessData", FUNCTION, "(self)"),
        ("setWriteProcessDataValid", FUNCTION, "(self, pdValid)"),
        ("streamProcessDataStart", FUNCTION,
         "(self, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, format='', append=False)"),
        ("streamProcessDataStop", FUNCTION, "(self, maxNumber=0, maxDurationSecs=0)"),
        ("readEvent", FUNCTION, "(self)"),
        ("getStatusEventAvailable", FUNCTION, "(self)"),
        ("getStatusPdInvalid", FUNCTION, "(self)"),
        ("getEventCollectionSize", FUNCTION, "(self)"),
        ("setEventCollectionSize", FUNCTION, "(self, size)"),
        ("getEventCollection", FUNCTION, "(self)"),
        ("clearEventCollection", FUNCTION, "(self)"),
        ("getEventCallback", FUNCTION, "(self)"),
        ("setEventCallback", FUNCTION, "(self, callback=None, iodd=None)"),
        ("driverName", CLASSMETHOD, "(cls)"),
        ("getBaseDriverType", STATIC, "()"),
        ("getMasterDriverType", STATIC, "()"),
    ])

_driver_enum("Zentrope.EventType", "Event type.", [("NOTIFICATION", 1), ("WARNING", 2), ("ERROR", 3)])
_driver_enum("Zentrope.EventMode", "Event mode.", [("SINGLE_SHOT", 1), ("DISAPPEARED", 2), ("APPEARED", 3)])
_driver_enum("Zentrope.EventSource", "Event source.", [("DEVICE", 0), ("MASTER", 1)])

CLASSES["CommonMasterDriver"] = _shape(
    ["IoddMasterDriver"], ["CommonMasterDriver", "IoddMasterDriver"], "Common master communication driver.", [
        ("__init__", FUNCTION, "(self, baseDrv, address, options, connect, numPorts)"),
        ("getIoddMasterBridge", FUNCTION, "(self)"),
    ])

CLASSES["CommonDrv"] = _shape(
    ["Zentrope"], ["CommonDrv", "Zentrope"], "Common driver.", [
        ("hasIolink", FUNCTION, "(self)"),
    ])

# Rows kept in files of their own; they take the helpers above from here.
from shapes_sim_transport import CLASSES as _SIM_TRANSPORT  # noqa: E402
CLASSES.update(_SIM_TRANSPORT)
from shapes_tmg_ifm import CLASSES as _TMG_IFM  # noqa: E402
CLASSES.update(_TMG_IFM)

# Operations the roots leave to their subclasses: they raise a bare
# NotImplementedError. Listed per class.
ABSTRACT = {
    "IoddBaseDriver": ["getDriverInfo", "getMaster", "discover", "discoveryBlink", "driverName",
                       "getMasterDriverType", "exist"],
    "IoddMasterDriver": ["readEvent", "getStatusEventAvailable", "getStatusPdInvalid", "disableEventChecking",
                         "enableEventChecking", "getLostDeviceInfo", "hasConnectionError", "getPortMode",
                         "getPortConfig", "setPortConfig", "getDeviceInfo", "getDevices", "connect", "disconnect",
                         "read", "write", "readProcessData", "writeProcessData", "transferProcessData",
                         "getWriteProcessData", "getStreamingSpec", "streamProcessDataStartCmd",
                         "parseStreamProcessDataCmd", "streamProcessDataStopCmd", "getMasterInfo",
                         "dataStorageCommand", "getDataStorage", "setDataStorage", "getMasterEventDef",
                         "getMasterEventName", "getIoddMasterBridge", "_hasData", "_getWrongDeviceInfo",
                         "driverName", "getBaseDriverType", "getDriverType"],
    "TmgMasterDriver": ["clearStreamBuffer", "getStreamBuffer", "getDataStorage", "setDataStorage", "_activatePorts",
                        "_setDataStorageChunk", "_processTMGmsg", "_processTMG", "_sendTMGdata", "_recvTMG"],
    # setPortConfig of the ifm masters refuses with NotSupportedError instead
    # (tests/ifm/test_ifm_master.py).
    "IfmMasterDriver": ["_getTlg"],
    "Zentrope": ["connected", "hasIolink", "disconnect", "connect", "read", "write", "readProcessData",
                 "writeProcessData", "transferProcessData", "getWriteProcessData", "setWriteProcessDataValid",
                 "getBaseDriverType", "getMasterDriverType"],
}
