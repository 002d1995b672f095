// The ifm family: the transport-independent request logic (IfmCommDriver),
// the IP base driver with the reply-code texts, the master logic on the
// master's data tree with its IP and USB master drivers, and the device
// drivers of one port on either transport.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/ifm/ifm.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <string>


namespace zentrope {
namespace {

// Reply code of an ifm master: short text, long text.
py::object ifmReplyCodes(const pyclass::BodyContext&) {
  // Each entry ties one numeric reply code to its short and long text; the table is read only to
  // build the dict below.
  struct Code {
    int code;
    const char* shortText;
    const char* longText;
  };
  // The table is static constexpr, so there is one copy for all calls; it holds 13 codes and no
  // code appears twice.
  static constexpr Code kCodes[] = {
      {200, "OK", "Request successfully processed"},
      {230, "OK but needs reboot", "Request successfully processed; IO-Link master must be restarted"},
      {231, "OK but block request not finished",
       "Request successfully processed; blockwise request, but not yet finished"},
      {232, "Data has been accepted, but internally modified",
       "New values have been accepted, but were adjusted by the IO-Link master (Master cycle time)"},
      {233,
       "IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait at least 1 second "
       "before reloading device.",
       "IP settings have been successfully changed, IO-Link master will be reloaded; wait for at least 1 second"},
      {400, "Bad request", "Invalid request"},
      {401, "Unauthorized", "Non authorised request"},
      {403, "Forbidden", "Forbidden request"},
      {500, "Internal Server Error", "Internal fault"},
      {503, "Service Unavailable",
       "The service is not available (e. g. IO-Link port in wrong operating mode; no IO-Link device at IO-Link "
       "port)"},
      {530, "The requested data is invalid", "Invalid process data"},
      {531, "IO-Link error", "Error in IO-Link Master / device"},
      {532, "PLC connected Error",
       "Error while setting data, because IO-Link master is still connected to fieldbus PLC"},
  };
  // A new dict is built on each call. Its keys are Python ints, so a lookup must use an int:
  // codes[503] gives ("Service Unavailable", "The service is not available ...").
  py::dict codes;
  // Each code maps to a 2-tuple (short, long). For example, codes[232][0] is "Data has been
  // accepted, but internally modified". A repeated code would overwrite the earlier entry, because
  // dict assignment replaces the value.
  for (const Code& entry : kCodes) codes[py::int_(entry.code)] = py::make_tuple(entry.shortText, entry.longText);
  return codes;
}

// The parameters of every ifm telegram request after the master address.
constexpr const char* kTlgParams = "adr, stat, data=None, auth=None, cid=-1, noLock=False";

// Builds a Python parameter string by plain concatenation. params("self, address, ") gives "self,
// address, adr, stat, data=None, auth=None, cid=-1, noLock=False". The head must end in ", "
// because the tail begins with adr and adds no separator.
std::string params(const char* head, const char* tail = kTlgParams) { return std::string(head) + tail; }

// The base is written as the dotted name "IoddMasterDriver.IpCommands", which is the IpCommands
// class nested in IoddMasterDriver. IfmMasterDriver nests this class, and its constructor body
// comes from familyCommandsInit().
ClassSpec ifmMasterCommandsClass() {
  return ClassSpec("IfmMasterCommands", {"IoddMasterDriver.IpCommands"}, "ifm master commands.")
      .method("__init__", "self, master", familyCommandsInit());
}

}  // namespace

// The telegram helpers are static and take address and sendRcvFnc as arguments, so they need no
// instance state. The IP base driver and the USB master driver both list this class as a base.
// _getMasterInfo spells out its own parameters because it has no adr, data, auth or cid.
ClassSpec ifmCommDriverClass() {
  // Returning None keeps the mixin's constructor a no-op under cooperative multiple inheritance.
  return ClassSpec("IfmCommDriver", {}, "ifm communication driver.")
      // The mixin keeps no state of its own.
      .method("__init__", "self", [](Call&) -> py::object { return py::none(); })
      .staticmethod("_getMasterInfo", "address, sendRcvFnc, stat, noLock=False", ifm::commGetMasterInfo)
      .staticmethod("_getTlgValue", params("address, sendRcvFnc, "), ifm::commGetTlgValue)
      .staticmethod("_getTlgData", params("address, sendRcvFnc, "), ifm::commGetTlgData)
      .staticmethod("_getTlg", params("address, sendRcvFnc, "), ifm::commGetTlg, "Request data and return result");
}

// The IP base driver combines HttpBaseDriver with IfmCommDriver. Its _getTlg* methods are instance
// methods that take the master address and then the shared telegram parameters. _codes holds the
// reply table, and getMasterDriverType names IfmIpMasterDriver as the master class it creates.
ClassSpec ifmIpBaseDriverClass() {
  // Under Python's method resolution order, HttpBaseDriver comes before IfmCommDriver. A name
  // defined in both but not here resolves to HttpBaseDriver's version.
  return ClassSpec("IfmIpBaseDriver", {"HttpBaseDriver", "IfmCommDriver"}, "ifm IP base driver.")
      .attr("_codes", ifmReplyCodes)
      .method("__init__", "self, driverPaths=None, options=None", ifm::ipBaseInit)
      .method("getMaster", "self, target, options=None, connect=False", ifm::ipBaseGetMaster)
      .method("getMasterInfo", "self, address, stat, noLock=False", ifm::ipBaseGetMasterInfo)
      .method("discover", "self, address=None, match=None", ifm::ipBaseDiscover)
      .method("discoveryBlink", "self, target", ifm::ipBaseDiscoveryBlink)
      .method("_getTlgValue", params("self, address, "), ifm::ipBaseGetTlgValue)
      .method("_getTlgData", params("self, address, "), ifm::ipBaseGetTlgData)
      .method("_getTlg", params("self, address, "), ifm::ipBaseGetTlg)
      .method("_sendRcv", "self, address, data, stat=None, wait=0, noLock=False", ifm::ipBaseSendRcv)
      .method("_getTree", "self, address, stat, auth=None, cid=-1", ifm::ipBaseGetTree)
      .staticmethod("driverName", "", fixedDriverName("ifm-IP"), "Returns driver name")
      .staticmethod("getMasterDriverType", "", moduleClassLink("IfmIpMasterDriver"))
      .staticmethod("_getCodeText", "code", ifm::ipBaseGetCodeText);
}

// Holds the transport-neutral master logic. _getTlgValue and _getTlgData have bodies here, and
// _getTlg is abstract, so IfmIpMasterDriver and IfmUsbSerialMasterDriver each bind their own
// _getTlg. Their parameter lists start at "self, " with no address, because the master object
// carries it.
ClassSpec ifmMasterDriverClass() {
  // One abstract placeholder is created and bound only to _getTlg in this class.
  const Impl abstract = abstractMember();
  // setPortConfig reuses the shared kHardwareSetPortConfigParams signature, so it keeps the same
  // parameter list as the other hardware master drivers that use it.
  return ClassSpec("IfmMasterDriver", {"CommonMasterDriver"}, "ifm master communication driver.")
      .nested(ifmMasterCommandsClass())
      .method("getPortMode", "self, port, noLock=False", ifm::masterGetPortMode)
      .method("getPortConfig", "self, port, noLock=False", ifm::masterGetPortConfig)
      .method("setPortConfig", kHardwareSetPortConfigParams, ifm::masterSetPortConfig)
      .method("getDevices", "self, maxNum=0, ports=None, options=None", ifm::masterGetDevices,
              "Get devices.\n"
              "\n"
              "        Args:\n"
              "            maxNum: at most this many devices (0: no limit)\n"
              "            ports: port selection (None: all ports)\n"
              "            options: option dictionary\n"
              "        ")
      .method("getDeviceInfo", "self, ports=None, identIndexes=range(16, 25), logger=None", ifm::masterGetDeviceInfo)
      .method("read", "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False", ifm::masterRead)
      .method("write", "self, port, index, subIdx, data, stat, iodd=None", ifm::masterWrite)
      .method("readProcessData", "self, ports, stat, noLock=False", ifm::masterReadProcessData)
      .method("writeProcessData", "self, ports, pdOut, stat", ifm::masterWriteProcessData)
      .method("transferProcessData", "self, ports, pdOut, stat", ifm::masterTransferProcessData)
      .method("getWriteProcessData", "self, ports, stat", ifm::masterGetWriteProcessData,
              "Get process data out written value.\n"
              "\n"
              "        Args:\n"
              "            ports: port selection\n"
              "            stat: statistics of the master or port\n"
              "        ")
      .method("getLostDeviceInfo", "self, port", ifm::masterGetLostDeviceInfo)
      .method("_getNumPorts", "self, options=None", ifm::masterGetNumPorts)
      .method("_readPortModes", "self", ifm::masterReadPortModes)
      .method("_activatePorts", "self, ports=None, options=None, noLock=False", ifm::masterActivatePorts)
      .method("_readProcessData", "self, ports, stat, adr='pdin'", ifm::masterReadProcessDataFrom)
      .method("_getTree", "self, address, stat, auth=None, cid=-1", ifm::masterGetTree)
      .method("_getTlgValue", params("self, "), ifm::masterGetTlgValue, "Request data and return value data")
      .method("_getTlgData", params("self, "), ifm::masterGetTlgData, "Request data and return data content")
      // Each transport supplies the request itself.
      .method("_getTlg", params("self, "), abstract, "Request data and return result")
      .method("__repr__", "self", ifm::masterRepr, "Returns the object data in JSON format")
      .staticmethod("getMinEventCheckPeriod", "", ifm::masterGetMinEventCheckPeriod)
      .staticmethod("_getDevAdr", "port", ifm::masterGetDevAdr)
      .staticmethod("_getPortAdr", "port", ifm::masterGetPortAdr);
}

// connect and disconnect wrap the ifm bodies in master::asConnect and master::asDisconnect.
// disableEventChecking and enableEventChecking bind the same function,
// ipMasterEventCheckingSwitch. driverName is derived from IfmIpBaseDriver through baseDriverName,
// and the three type links tie this master to its base and device classes.
ClassSpec ifmIpMasterDriverClass() {
  // The parameter list of _getTlg ("self, " plus the telegram parameters) matches the abstract
  // member in IfmMasterDriver, so this override keeps the same call shape.
  return ClassSpec("IfmIpMasterDriver", {"IfmMasterDriver"}, "ifm IP master.")
      .method("__init__", "self, baseDrv, address, options=None, connect=False", ifm::ipMasterInit)
      .method("connect", "self, options=None, check=False, activatePorts=True", master::asConnect<ifm::ipMasterConnect>)
      .method("connected", "self", ifm::ipMasterConnected)
      .method("disconnect", "self, options=None, force=False, removeDriverOrigin=False", master::asDisconnect<ifm::ipMasterDisconnect>)
      .method("getMasterInfo", "self", ifm::ipMasterGetMasterInfo)
      .method("getStatusEventAvailable", "self, port=None", ifm::ipMasterGetStatusEventAvailable)
      .method("getStatusPdInvalid", "self, port", ifm::ipMasterGetStatusPdInvalid)
      .method("disableEventChecking", "self", ifm::ipMasterEventCheckingSwitch)
      .method("enableEventChecking", "self", ifm::ipMasterEventCheckingSwitch)
      .method("hasConnectionError", "self", ifm::ipMasterHasConnectionError)
      .method("_getWrongDeviceInfo", "self, port", ifm::ipMasterGetWrongDeviceInfo)
      .method("_getTlg", params("self, "), ifm::ipMasterGetTlg)
      .staticmethod("driverName", "", baseDriverName("IfmIpBaseDriver"))
      .staticmethod("getBaseDriverType", "", moduleClassLink("IfmIpBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("IfmIp"));
}

// One object drives one port on the IP transport; port is counted from 0. getBaseDriverType and
// getMasterDriverType link back to IfmIpBaseDriver and IfmIpMasterDriver, closing the link that
// the master starts with getDriverType.
ClassSpec ifmIpClass() {
  // The read and write signatures match the simulated device's kReadParams and kWriteParams text,
  // so callers can pass the same arguments to either.
  return ClassSpec("IfmIp", {"CommonDrv"}, "ifm IP driver.")
      .method("__init__", "self, master, port, iodd", ifm::ipDeviceInit,
              "Constructor.\n"
              "\n"
              "        Args:\n"
              "            master: master driver of the port\n"
              "            port: port number, counted from 0\n"
              "            iodd: front object of the device\n"
              "        ")
      .method("connected", "self", ifm::ipDeviceConnected)
      .method("disconnect", "self, options=None, iodd=None", ifm::ipDeviceDisconnect)
      .method("connect", "self, options=None, iodd=None", ifm::ipDeviceConnect)
      .method("read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None", ifm::ipDeviceRead)
      .method("write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", ifm::ipDeviceWrite)
      .method("readProcessData", "self", ifm::ipDeviceReadProcessData)
      .method("writeProcessData", "self, pdOut", ifm::ipDeviceWriteProcessData)
      .method("transferProcessData", "self, pdOut", ifm::ipDeviceTransferProcessData)
      .method("getWriteProcessData", "self", ifm::ipDeviceGetWriteProcessData)
      .method("setWriteProcessDataValid", "self, pdValid", ifm::ipDeviceSetWriteProcessDataValid)
      .method("__repr__", "self", ifm::ipDeviceRepr, "Returns the object data in JSON format")
      .staticmethod("getBaseDriverType", "", moduleClassLink("IfmIpBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("IfmIpMasterDriver"));
}

// Unlike the IP base, this driver takes its _masterEvents attribute from sharedTmgMasterEvents.
// Its discover also accepts info and noLock.
ClassSpec ifmUsbSerialBaseDriverClass() {
  // SerialBaseDriver is the only base here, so the telegram helpers of IfmCommDriver are not
  // inherited by this class.
  return ClassSpec("IfmUsbSerialBaseDriver", {"SerialBaseDriver"}, "ifm USB base driver.")
      .attr("_masterEvents", sharedTmgMasterEvents)
      .method("__init__", "self, driverPaths=None, options=None", ifm::usbBaseInit)
      .method("discover", "self, address=None, match=None, info=None, noLock=False", ifm::usbBaseDiscover)
      .method("discoveryBlink", "self, target", ifm::usbBaseDiscoveryBlink)
      .staticmethod("driverName", "", fixedDriverName("ifm-USB"), "Returns driver name")
      .staticmethod("getMasterDriverType", "", moduleClassLink("IfmUsbSerialMasterDriver"));
}

// Adds the lock-aware send path. _sendRcv takes noLock, and _sendRcvLock and _sendRcvNoLock are
// bound separately. All three default wait to 0.0001, whereas the IP base driver defaults wait to
// 0 and makes stat optional.
ClassSpec ifmUsbSerialMasterDriverClass() {
  // In Python's resolution order UsbSerialMasterDriver comes first, then IfmMasterDriver, then
  // IfmCommDriver. The _getTlg defined here replaces IfmMasterDriver's abstract one.
  return ClassSpec("IfmUsbSerialMasterDriver", {"UsbSerialMasterDriver", "IfmMasterDriver", "IfmCommDriver"},
                   "ifm USB master driver.")
      .method("__init__", "self, baseDrv, address, options=None, connect=False", ifm::usbMasterInit)
      .method("getMasterInfo", "self, noLock=False", ifm::usbMasterGetMasterInfo)
      // ifm masters deliver no events: the same answers as on IP.
      .method("getStatusEventAvailable", "self, port=None", ifm::ipMasterGetStatusEventAvailable)
      .method("getStatusPdInvalid", "self, port", ifm::ipMasterGetStatusPdInvalid)
      .method("hasConnectionError", "self", ifm::usbMasterHasConnectionError)
      .method("_getWrongDeviceInfo", "self, port", ifm::ipMasterGetWrongDeviceInfo)
      .method("_getTlg", params("self, "), ifm::usbMasterGetTlg)
      .method("_sendRcv", "self, address, data, stat, wait=0.0001, noLock=False", ifm::usbMasterSendRcv)
      .method("_sendRcvLock", "self, address, data, stat, wait=0.0001", ifm::usbMasterSendRcvLock)
      .method("_sendRcvNoLock", "self, address, data, stat, wait=0.0001", ifm::usbMasterSendRcvNoLock)
      .staticmethod("driverName", "", baseDriverName("IfmUsbSerialBaseDriver"))
      .staticmethod("getBaseDriverType", "", moduleClassLink("IfmUsbSerialBaseDriver"))
      .staticmethod("getDriverType", "", moduleClassLink("IfmUsbSerial"));
}

// Adds only setWriteProcessDataValid, whose body is shared with IfmIp, and the two type links;
// everything else comes from UsbSerial.
ClassSpec ifmUsbSerialClass() {
  // The base and master type links point at the USB classes, so code that climbs from a device to
  // its drivers stays on the USB transport.
  return ClassSpec("IfmUsbSerial", {"UsbSerial"}, "ifm USB IO-Link driver.")
      .method("setWriteProcessDataValid", "self, pdValid", ifm::ipDeviceSetWriteProcessDataValid)
      .staticmethod("getBaseDriverType", "", moduleClassLink("IfmUsbSerialBaseDriver"))
      .staticmethod("getMasterDriverType", "", moduleClassLink("IfmUsbSerialMasterDriver"));
}

}  // namespace zentrope
