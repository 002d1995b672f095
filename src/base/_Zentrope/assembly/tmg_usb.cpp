// The TMG family on a USB virtual COM port: the base driver (sharing the TMG
// master-event table), the master driver that joins the serial transport to
// the TMG protocol with its command set and port enumerations, and the device
// driver of one master port.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"
#include "base/_Zentrope/tmg_usb/tmg_usb.hpp"

namespace zentrope {
namespace {

// Builds the command class nested in TmgUsbSerialMasterDriver; it lives only in this file's
// anonymous namespace, so that nesting is the only way it reaches Python. Its base is named by a
// dotted path, BaseCommands inside IoddMasterDriver. That base must already be bound when the
// master driver's body runs. `__init__` takes the master that owns the commands and shares
// `familyCommandsInit` with the other families' command classes.
ClassSpec tmgUsbMasterCommandsClass() {
  // The parameter text carries the Python defaults, so a bare `setTransparentMode()` asks for
  // 38400 baud, transmission flags 1, a minimum wait of 1000, no wake-up and empty start and
  // return patterns.
  return ClassSpec("TmgUsbMasterCommands", {"IoddMasterDriver.BaseCommands"}, "TMG-USB master commands.")
      .method("__init__", "self, master", familyCommandsInit())
      .method("setTransparentMode",
              "self, tPowerDown1=0, tRecover1=0, initiateWakeup=False, tWakeup=0, transmissionFlags=1, "
              "baudrate=38400, tMinWait=1000, tWaitReturn=0, tPowerDown2=0, startPattern='', returnPattern=''",
              tmg::usbSetTransparentMode,
              "Activates the transparent mode.\n"
              "\n"
              "        The master then passes the port's line through, with the given\n"
              "        power-down, recovery, wake-up and wait times, transmission flags,\n"
              "        baud rate and start and return patterns.\n"
              "        ");
}

}  // namespace

// The USB base driver of the TMG family builds on the serial transport's SerialBaseDriver. It adds
// discovery and a discovery blink, and names its master driver class through a module link rather
// than a direct reference.
ClassSpec tmgUsbSerialBaseDriverClass() {
  // `_masterEvents` resolves `TmgIpBaseDriver._masterEvents` while the class body runs, so both
  // families hold the one dict built by `tmgMasterEvents`, and a change made through either class
  // shows in the other. TmgIpBaseDriver must therefore be defined before this body.
  return ClassSpec("TmgUsbSerialBaseDriver", {"SerialBaseDriver"}, "TMG USB base driver.")
      .attr("_masterEvents", sharedTmgMasterEvents)
      .method("__init__", "self, driverPaths=None, options=None", tmg::usbBaseInit)
      .method("discover", "self, address=None, match=None, info=None, noLock=False", tmg::usbDiscover)
      .method("discoveryBlink", "self, target", tmg::usbDiscoveryBlink)
      .staticmethod("driverName", "", fixedDriverName("TMG-USB"), "Returns driver name")
      .staticmethod("getMasterDriverType", "", moduleClassLink("TmgUsbSerialMasterDriver"));
}

// The master driver lists UsbSerialMasterDriver first, so its connect, disconnect and reconnect
// come before those of TmgMasterDriver and TmgCommDriver. It still defines its own
// `getMasterInfo`, which the mixin leaves as `abstractMember()`.
ClassSpec tmgUsbSerialMasterDriverClass() {
  // The TMG exchange is layered: `_processTMG` sends, receives and checks the confirmation code.
  // The locked `_sendTMG` waits 0.0001 by default and `_sendTMGnoLock` waits 0. `driverName` comes
  // from the base driver class rather than a fixed text.
  return ClassSpec("TmgUsbSerialMasterDriver", {"UsbSerialMasterDriver", "TmgMasterDriver", "TmgCommDriver"},
                   "TMG USB master driver.")
      .nested(tmgUsbMasterCommandsClass())
      .nested(portCommandEnum())
      .nested(sensorStatusEnum())
      .method("__init__", "self, baseDrv, address, options=None, connect=False", tmg::usbMasterInit)
      .method("setPortConfig", kHardwareSetPortConfigParams, tmg::usbSetPortConfig)
      .method("readEvent", "self, port=None", tmg::usbReadEvent, "Read event.")
      .method("getStatusEventAvailable", "self, port=None", tmg::usbGetStatusEventAvailable, "Returns event available of sensor status.")
      .method("getMasterInfo", "self, noLock=False", tmg::usbGetMasterInfo)
      .method("getDataStorage", "self, port, iodd=None", tmg::usbGetDataStorage)
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", tmg::usbSetDataStorage)
      .method("getMasterEventDef", "self", tmg::usbGetMasterEventDef)
      .method("isMasterEventCode", "self, code", tmg::usbIsMasterEventCode)
      .method("getMasterEventName", "self, code, mode=None", tmg::usbGetMasterEventName)
      .method("getLostDeviceInfo", "self, port", tmg::usbGetLostDeviceInfo)
      .method("hasConnectionError", "self", tmg::usbHasConnectionError)
      .method("streamProcessDataStopCmd", "self", tmg::usbStreamProcessDataStopCmd)
      .method("clearStreamBuffer", "self", tmg::usbClearStreamBuffer)
      .method("getStreamBuffer", "self", tmg::usbGetStreamBuffer)
      .method("_activatePorts", "self, ports=None, options=None, noLock=False", tmg::activatePorts)
      .method("_setDataStorageChunk", "self, port, cnt, data, stat, iodd=None", tmg::usbSetDataStorageChunk)
      .method("_sendTMG", "self, bytesdata, stat, wait=0.0001", tmg::usbSendTMG)
      .method("_sendTMGnoLock", "self, bytesdata, stat, wait=0", tmg::usbSendTMGnoLock)
      .method("_sendTMGdata", "self, data, wait=0.0001", tmg::usbSendTMGdata)
      .method("_hasData", "self", tmg::usbHasData)
      .method("_recvTMG", "self, stat, readStream=False", tmg::usbRecvTMG)
      .method("_processTMGmsg", "self, ret, confCode, retPort=None", tmg::usbProcessTMGmsg)
      .method("_processTMG",
              "self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None, retPort=None, "
              "noLock=False",
              tmg::usbProcessTMG)
      .method("_getWrongDeviceInfo", "self, port", tmg::usbGetWrongDeviceInfo)
      .method("_checkUpdateEvents", "self", tmg::usbCheckUpdateEvents)
      .method("__repr__", "self", tmg::usbMasterRepr, "Returns the object data in JSON format")
      .staticmethod("driverName", "", baseDriverName("TmgUsbSerialBaseDriver"))
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgUsbSerialBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("TmgUsbSerial"));
}

// The device driver of one port of a USB master adds only `setWriteProcessDataValid` to UsbSerial.
// Together with the links in the base and master classes, each of the three classes can reach the
// other two by class name.
ClassSpec tmgUsbSerialClass() {
  // Read, write and process-data traffic is inherited from UsbSerial; only the validity flag of
  // written process data is TMG-specific.
  return ClassSpec("TmgUsbSerial", {"UsbSerial"}, "TMG USB IO-Link driver.")
      .method("setWriteProcessDataValid", "self, pdValid", tmg::usbSetWriteProcessDataValid)
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgUsbSerialBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("TmgUsbSerialMasterDriver"));
}

}  // namespace zentrope
