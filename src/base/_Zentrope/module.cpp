#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope {
namespace {

// The class statements of the module body, in the order they run. A class
// may only name classes above it as bases; type links to classes further
// down are looked up when they are called.
using ClassStatement = ClassSpec (*)();
constexpr ClassStatement kClassStatements[] = {
    subAccModeClass,
    drvEnumClass,
    ioddBaseDriverClass,
    ioddMasterBridgeClass,
    ioddMasterDriverClass,
    zentropeClass,
    simBaseDriverClass,
    simMasterCoreClass,
    baseMasterClass,
    simMasterDriverClass,
    simDataClass,
    simCoreClass,
    simClass,
    commonMasterDriverClass,
    tmgMasterDriverClass,
    commonDrvClass,
    httpBaseDriverClass,
    tmgCommDriverClass,
    tmgIpBaseDriverClass,
    tmgIpMasterDriverClass,
    balluffMasterDriverClass,
    tmgIpClass,
    ifmCommDriverClass,
    ifmIpBaseDriverClass,
    ifmMasterDriverClass,
    ifmIpMasterDriverClass,
    ifmIpClass,
    serialBaseDriverClass,
    tmgUsbSerialBaseDriverClass,
    usbSerialMasterDriverClass,
    tmgUsbSerialMasterDriverClass,
    usbSerialClass,
    tmgUsbSerialClass,
    ifmUsbSerialBaseDriverClass,
    ifmUsbSerialMasterDriverClass,
    ifmUsbSerialClass,
};

}  // namespace

void moduleBody(ModuleBody& m) {
  m.importFrom("enum", {"IntEnum"});
  m.importFrom("enum", {"Enum"});
  m.importFrom("urllib.parse", {"urlencode"});
  m.importFrom("collections", {"OrderedDict"});
  m.importFrom("collections", {"deque"});
  m.importFrom("xml.etree", {"ElementTree"});
  for (const char* name : {"inspect", "array", "platform", "os", "io", "struct", "re", "json", "time", "datetime",
                           "threading", "socket", "ipaddress", "zlib", "psutil", "shutil", "tempfile", "csv", "queue",
                           "base64", "bitstring", "urllib3", "getmac"}) {
    m.importModule(name);
  }
  // pyserial is optional: without it the module loads and the USB transports
  // meet a NameError for `serial` when they are used.
  m.importOptional("serial.tools.list_ports");
  m.importFrom("tarvix.base", {"Kolbrand"});

  for (ClassStatement statement : kClassStatements) m.cls(statement());
  driverListStatements(m);
  master::registerTimerExit(m);
}

Impl abstractMember() {
  return [](Call&) -> py::object {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
  };
}

}  // namespace zentrope

PYCLASS_MODULE(_Zentrope, "tarvix.base._Zentrope", "IO-Link master drivers.", true, zentrope::moduleBody)
