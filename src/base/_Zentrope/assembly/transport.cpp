// The transport layer the IP and USB master families build on:
// HttpBaseDriver and SerialBaseDriver (base drivers), UsbSerialMasterDriver
// (a mixin listed first by the USB master drivers, so that its connection
// handling wins over the generic master driver's) and UsbSerial (the device
// driver of one port of a USB master).
#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {

ClassSpec httpBaseDriverClass() {
  return ClassSpec("HttpBaseDriver", {"IoddBaseDriver"}, "Http base driver.")
      .method("__init__", "self, driverPaths=None, options=None, timeout=5.0", {})
      .method("refreshOptions", "self, options", {})
      .method("initHttp", "self, maxsize=3", {},
              "Initialize http manager.\n"
              "\n"
              "        Creates the connection pool once; later calls keep it as it is.\n"
              "\n"
              "        Args:\n"
              "            maxsize: largest number of connections per host\n"
              "        ")
      .method("getHttp", "self, addr", {})
      .method("postHttp", "self, addr, body, headers", {})
      .method("getDriverInfo", "self", {})
      .method("hasConnectionError", "self, address=None", {},
              "Returns connection error state.\n"
              "\n"
              "        Args:\n"
              "            address: master address; None gives the flags of all addresses\n"
              "\n"
              "        Returns:\n"
              "            error flag of the address (bool), or the map of all flags\n"
              "        ")
      .staticmethod("exist", "searchPaths=None", {})
      .staticmethod("_getBroadcastIP", "ipAddr, netmask", {})
      .staticmethod("_macThreadId", "addr, macs", {})
      .staticmethod("_checkMacs", "ipaddr, rng, blacklist=None", {});
}

ClassSpec serialBaseDriverClass() {
  return ClassSpec("SerialBaseDriver", {"IoddBaseDriver"}, "USB serial base driver.")
      .method("__init__", "self, driverPaths=None, options=None", {})
      .method("getDriverInfo", "self", {})
      .method("getMaster", "self, target, options=None, connect=False", {})
      .method("getMasterInfo", "self, address", {})
      .method("_getMasterInfo", "self, address, serialNumber=None, special=None, noLock=False", {})
      .method("_getSerialMasters", "self, usbvid, usbpid, address=None, match=None, info=None, noLock=False", {})
      .staticmethod("exist", "searchPaths=None", {})
      .staticmethod("_usbToNameCode", "vid, pid", {});
}

ClassSpec usbSerialMasterDriverClass() {
  return ClassSpec("UsbSerialMasterDriver", {}, "USB master driver.")
      .method("__init__", "self, baseDrv, address, options=None, connect=False", {})
      .method("connect", "self, options=None, check=False, activatePorts=True", {})
      .method("connected", "self", {})
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", {})
      .method("reconnect", "self, options=None", {})
      .method("refreshOptions", "self, options", {})
      .method("getUsbMasterInfo", "self, serialNumber=None, special=None, noLock=False", {},
              "Retrieve USB master information.\n"
              "\n"
              "        Returns:\n"
              "            None if not connected, else the master info dict with\n"
              "            'Firmware Version' and 'Stack Version'\n"
              "        ")
      .method("getMasterInfo", "self, noLock=False", {}, "Get master info.")
      .method("disableEventChecking", "self", {})
      .method("enableEventChecking", "self", {});
}

ClassSpec usbSerialClass() {
  return ClassSpec("UsbSerial", {"CommonDrv"}, "USB IO-Link driver.")
      .method("__init__", "self, master, port, iodd", {})
      .method("connected", "self", {})
      .method("disconnect", "self, options=None, iodd=None", {})
      .method("connect", "self, options=None, iodd=None", {})
      .method("read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None", {})
      .method("write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", {})
      .method("readProcessData", "self", {}, "Read the Input Process Data from the Sensor connected")
      .method("getWriteProcessData", "self", {}, "Read back the written Output Process Data from the Sensor connected")
      .method("writeProcessData", "self, pdOut", {}, "Write Output Process Data to the USB IO-Link Master")
      .method("transferProcessData", "self, pdOut", {}, "Transfers Process Data in both directions (in/out)")
      .method("__repr__", "self", {}, "Returns the object data in JSON format");
}

}  // namespace zentrope
