// Zentrope, the root of the device-driver tree (one object per master port),
// and CommonDrv, the common layer of the hardware masters' device drivers.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope {
namespace {

// A device driver is named after its base driver, also when asked on the class.
py::object deviceDriverName(Call& c) {
  return c.arg(0).attr(PYC_NAME("getBaseDriverType"))().attr(PYC_NAME("driverName"))();
}

}  // namespace

ClassSpec zentropeClass() {
  const Impl abstract = abstractMember();
  return ClassSpec("Zentrope", {}, "Abstract IODD device class.")
      .nested(eventTypeEnum())
      .nested(eventModeEnum())
      .nested(eventSourceEnum())
      .method("__init__", "self, master, port, iodd, baseDrv=None", {})
      .staticmethod("encodePdLength", "pdLen, sio=False", {})
      .staticmethod("parsePdLength", "pdLen, isPdIn=False", {})
      .staticmethod("parseCycleTime", "cycleTime", {})
      .staticmethod("parseIolRev", "val", {})
      .staticmethod("toStr", "obj", {})
      .staticmethod("parseDirectParameterPage", "page, subIdx=0", {})
      .method("connected", "self", abstract)
      .method("isStreamingActive", "self", {})
      .method("hasIolink", "self", abstract)
      .method("disconnect", "self, options=None, iodd=None", abstract)
      .method("connect", "self, options=None, iodd=None", abstract)
      .method("isValid", "self", {})
      .method("getDeviceInfo", "self, identIndexes=range(16, 25), data=None", {})
      .method("getCachedDevIdent", "self", {})
      .method("getCachedPage1", "self", {})
      .method("getMasterInfo", "self", {})
      .method("read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None", abstract)
      .method("write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", abstract)
      .method("readProcessData", "self", abstract)
      .method("writeProcessData", "self, pdOut", abstract)
      .method("transferProcessData", "self, pdOut", abstract)
      .method("getWriteProcessData", "self", abstract)
      .method("setWriteProcessDataValid", "self, pdValid", abstract)
      .method("streamProcessDataStart",
              "self, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, format='', append=False", {})
      .method("streamProcessDataStop", "self, maxNumber=0, maxDurationSecs=0", {})
      .method("readEvent", "self", {})
      .method("getStatusEventAvailable", "self", {})
      .method("getStatusPdInvalid", "self", {})
      .method("getEventCollectionSize", "self", {})
      .method("setEventCollectionSize", "self, size", {})
      .method("getEventCollection", "self", {})
      .method("clearEventCollection", "self", {})
      .method("getEventCallback", "self", {})
      .method("setEventCallback", "self, callback=None, iodd=None", {})
      .classmethod("driverName", "cls", deviceDriverName)
      .staticmethod("getBaseDriverType", "", abstract)
      .staticmethod("getMasterDriverType", "", abstract);
}

ClassSpec commonDrvClass() {
  return ClassSpec("CommonDrv", {"Zentrope"}, "Common driver.").method("hasIolink", "self", master::commonDrvHasIolink);
}

}  // namespace zentrope
