// The TMG family on a USB virtual COM port: the base driver (sharing the TMG
// master-event table), the master driver that joins the serial transport to
// the TMG protocol with its command set and port enumerations, and the device
// driver of one master port.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"
#include "base/_Zentrope/tmg/tmg_ports.hpp"

namespace zentrope {
namespace {

ClassSpec tmgUsbMasterCommandsClass() {
  return ClassSpec("TmgUsbMasterCommands", {"IoddMasterDriver.BaseCommands"}, "TMG-USB master commands.")
      .method("__init__", "self, master", familyCommandsInit())
      .method("setTransparentMode",
              "self, tPowerDown1=0, tRecover1=0, initiateWakeup=False, tWakeup=0, transmissionFlags=1, "
              "baudrate=38400, tMinWait=1000, tWaitReturn=0, tPowerDown2=0, startPattern='', returnPattern=''",
              {},
              "Activates the transparent mode.\n"
              "\n"
              "        The master then passes the port's line through, with the given\n"
              "        power-down, recovery, wake-up and wait times, transmission flags,\n"
              "        baud rate and start and return patterns.\n"
              "        ");
}

}  // namespace

ClassSpec tmgUsbSerialBaseDriverClass() {
  return ClassSpec("TmgUsbSerialBaseDriver", {"SerialBaseDriver"}, "TMG USB base driver.")
      .attr("_masterEvents", sharedTmgMasterEvents)
      .method("__init__", "self, driverPaths=None, options=None", {})
      .method("discover", "self, address=None, match=None, info=None, noLock=False", {})
      .method("discoveryBlink", "self, target", {})
      .staticmethod("driverName", "", fixedDriverName("TMG-USB"), "Returns driver name")
      .staticmethod("getMasterDriverType", "", moduleClassLink("TmgUsbSerialMasterDriver"));
}

ClassSpec tmgUsbSerialMasterDriverClass() {
  return ClassSpec("TmgUsbSerialMasterDriver", {"UsbSerialMasterDriver", "TmgMasterDriver", "TmgCommDriver"},
                   "TMG USB master driver.")
      .nested(tmgUsbMasterCommandsClass())
      .nested(portCommandEnum())
      .nested(sensorStatusEnum())
      .method("__init__", "self, baseDrv, address, options=None, connect=False", {})
      .method("setPortConfig",
              kHardwareSetPortConfigParams,
              {})
      .method("readEvent", "self, port=None", {}, "Read event.")
      .method("getStatusEventAvailable", "self, port=None", {}, "Returns event available of sensor status.")
      .method("getMasterInfo", "self, noLock=False", {})
      .method("getDataStorage", "self, port, iodd=None", {})
      .method("setDataStorage", "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None", {})
      .method("getMasterEventDef", "self", {})
      .method("isMasterEventCode", "self, code", {})
      .method("getMasterEventName", "self, code, mode=None", {})
      .method("getLostDeviceInfo", "self, port", {})
      .method("hasConnectionError", "self", {})
      .method("streamProcessDataStopCmd", "self", {})
      .method("clearStreamBuffer", "self", {})
      .method("getStreamBuffer", "self", {})
      .method("_activatePorts", "self, ports=None, options=None, noLock=False", tmg::activatePorts)
      .method("_setDataStorageChunk", "self, port, cnt, data, stat, iodd=None", {})
      .method("_sendTMG", "self, bytesdata, stat, wait=0.0001", {})
      .method("_sendTMGnoLock", "self, bytesdata, stat, wait=0", {})
      .method("_sendTMGdata", "self, data, wait=0.0001", {})
      .method("_hasData", "self", {})
      .method("_recvTMG", "self, stat, readStream=False", {})
      .method("_processTMGmsg", "self, ret, confCode, retPort=None", tmg::usbProcessTMGmsg)
      .method("_processTMG",
              "self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None, retPort=None, "
              "noLock=False",
              tmg::usbProcessTMG)
      .method("_getWrongDeviceInfo", "self, port", {})
      .method("_checkUpdateEvents", "self", {})
      .method("__repr__", "self", {}, "Returns the object data in JSON format")
      .staticmethod("driverName", "", baseDriverName("TmgUsbSerialBaseDriver"))
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgUsbSerialBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("TmgUsbSerial"));
}

ClassSpec tmgUsbSerialClass() {
  return ClassSpec("TmgUsbSerial", {"UsbSerial"}, "TMG USB IO-Link driver.")
      .method("setWriteProcessDataValid", "self, pdValid", {})
      .staticmethod("getBaseDriverType", "", moduleClassLink("TmgUsbSerialBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("TmgUsbSerialMasterDriver"));
}

}  // namespace zentrope
