"""Expected shapes of the simulated master and device classes and of the
transport classes, in the format of shapes.py, which merges them into its
table (import shapes, not this file)."""
from shapes import FUNCTION, STATIC, _shape

CLASSES = {}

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
