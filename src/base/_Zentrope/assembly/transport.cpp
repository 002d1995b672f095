// The transport layer the IP and USB master families build on:
// HttpBaseDriver and SerialBaseDriver (base drivers), UsbSerialMasterDriver
// (a mixin listed first by the USB master drivers, so that its connection
// handling wins over the generic master driver's) and UsbSerial (the device
// driver of one port of a USB master).
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope {

namespace t = transport;

// The base driver for masters reached over HTTP serves every IP family, which fetch pages and post
// forms through `getHttp` and `postHttp` on its one connection pool. `initHttp` must run before
// those calls; it creates the pool on the first call and leaves it unchanged on later ones, so
// several drivers may call it.
ClassSpec httpBaseDriverClass() {
  // The constructor's default timeout is 5.0. The static helpers list host interfaces and work out
  // a broadcast address from an IP and netmask. They also look up MAC addresses across an address
  // range, skipping a blacklist when one is given.
  return ClassSpec("HttpBaseDriver", {"IoddBaseDriver"}, "Http base driver.")
      .method("__init__", "self, driverPaths=None, options=None, timeout=5.0", t::httpInit)
      .method("refreshOptions", "self, options", t::httpRefreshOptions)
      .method("initHttp", "self, maxsize=3", t::initHttp,
              "Initialize http manager.\n"
              "\n"
              "        Creates the connection pool once; later calls keep it as it is.\n"
              "\n"
              "        Args:\n"
              "            maxsize: largest number of connections per host\n"
              "        ")
      .method("getHttp", "self, addr", t::getHttp)
      .method("postHttp", "self, addr, body, headers", t::postHttp)
      .method("getDriverInfo", "self", framework::getDriverInfo)
      .method("hasConnectionError", "self, address=None", t::hasConnectionError,
              "Returns connection error state.\n"
              "\n"
              "        Args:\n"
              "            address: master address; None gives the flags of all addresses\n"
              "\n"
              "        Returns:\n"
              "            error flag of the address (bool), or the map of all flags\n"
              "        ")
      .staticmethod("exist", "searchPaths=None", t::hostInterfaces)
      .staticmethod("_getBroadcastIP", "ipAddr, netmask", t::broadcastAddress)
      .staticmethod("_macThreadId", "addr, macs", t::macLookup)
      .staticmethod("_checkMacs", "ipaddr, rng, blacklist=None", t::checkMacs);
}

// The base driver for masters on a USB virtual COM port finds masters by USB vendor and product id
// through `_getSerialMasters`. It can also narrow the search to one address or a match.
// `_usbToNameCode` maps a vid/pid pair for the families built on it.
ClassSpec serialBaseDriverClass() {
  // `getMasterInfo` takes an address, while the underscored `_getMasterInfo` also takes a serial
  // number, a special value and `noLock`, so a caller already holding the lock can read without
  // taking it again.
  return ClassSpec("SerialBaseDriver", {"IoddBaseDriver"}, "USB serial base driver.")
      .method("__init__", "self, driverPaths=None, options=None", t::serialInit)
      .method("getDriverInfo", "self", framework::getDriverInfo)
      .method("getMaster", "self, target, options=None, connect=False", t::serialGetMaster)
      .method("getMasterInfo", "self, address", t::serialGetMasterInfo)
      .method("_getMasterInfo", "self, address, serialNumber=None, special=None, noLock=False", t::serialReadMasterInfo)
      .method("_getSerialMasters", "self, usbvid, usbpid, address=None, match=None, info=None, noLock=False", t::getSerialMasters)
      .staticmethod("exist", "searchPaths=None", t::serialExist)
      .staticmethod("_usbToNameCode", "vid, pid", t::usbToNameCode);
}

// The mixin has no base classes of its own and is meant to be listed first by a USB master driver.
// Its `connect` and `disconnect` wrap the transport functions in `master::asConnect` and
// `asDisconnect`. `getMasterInfo` is only `abstractMember()` here, so every concrete USB master
// must define it.
ClassSpec usbSerialMasterDriverClass() {
  // `getUsbMasterInfo` answers None while unconnected. The event-checking switches let a caller
  // pause and resume the event polling around traffic that must not be interleaved with it.
  return ClassSpec("UsbSerialMasterDriver", {}, "USB master driver.")
      .method("__init__", "self, baseDrv, address, options=None, connect=False", t::usbMasterInit)
      .method("connect", "self, options=None, check=False, activatePorts=True", master::asConnect<t::usbMasterConnect>)
      .method("connected", "self", t::usbMasterConnected)
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", master::asDisconnect<t::usbMasterDisconnect>)
      .method("reconnect", "self, options=None", t::usbMasterReconnect)
      .method("refreshOptions", "self, options", t::usbMasterRefreshOptions)
      .method("getUsbMasterInfo", "self, serialNumber=None, special=None, noLock=False", t::getUsbMasterInfo,
              "Retrieve USB master information.\n"
              "\n"
              "        Returns:\n"
              "            None if not connected, else the master info dict with\n"
              "            'Firmware Version' and 'Stack Version'\n"
              "        ")
      .method("getMasterInfo", "self, noLock=False", abstractMember(), "Get master info.")
      .method("disableEventChecking", "self", t::disableEventChecking)
      .method("enableEventChecking", "self", t::enableEventChecking);
}

// The device driver for one port of a USB master is built from the master, the port number and the
// device description. Reads and writes check access rights by default, and writes also check
// values unless the flags are turned off.
ClassSpec usbSerialClass() {
  // `transferProcessData` moves output and input in one call, whereas `writeProcessData` only
  // sends output and `getWriteProcessData` reads back what was last written.
  return ClassSpec("UsbSerial", {"CommonDrv"}, "USB IO-Link driver.")
      .method("__init__", "self, master, port, iodd", t::usbDeviceInit)
      .method("connected", "self", t::usbDeviceConnected)
      .method("disconnect", "self, options=None, iodd=None", t::usbDeviceDisconnect)
      .method("connect", "self, options=None, iodd=None", t::usbDeviceConnect)
      .method("read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None", t::usbDeviceRead)
      .method("write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", t::usbDeviceWrite)
      .method("readProcessData", "self", t::usbDeviceReadProcessData, "Read the Input Process Data from the Sensor connected")
      .method("getWriteProcessData", "self", t::usbDeviceGetWriteProcessData, "Read back the written Output Process Data from the Sensor connected")
      .method("writeProcessData", "self, pdOut", t::usbDeviceWriteProcessData, "Write Output Process Data to the USB IO-Link Master")
      .method("transferProcessData", "self, pdOut", t::usbDeviceTransferProcessData, "Transfers Process Data in both directions (in/out)")
      .method("__repr__", "self", t::usbDeviceRepr, "Returns the object data in JSON format");
}

}  // namespace zentrope
