// Zentrope, the root of the device-driver tree (one object per master port),
// and CommonDrv, the common layer of the hardware masters' device drivers.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"

namespace zentrope {
namespace {

// A device driver is named after its base driver, also when asked on the class.
py::object deviceDriverName(Call& c) {
  // As a classmethod it gets the class both when called on the class and when called on an
  // instance.
  auto [cls] = c.args<1>();
  // The static `getBaseDriverType` is abstract here, so on Zentrope itself this raises
  // NotImplementedError. A subclass whose `getBaseDriverType` returns a base-driver class X
  // reports `X.driverName()`.
  return cls.attr(PYC_NAME("getBaseDriverType"))().attr(PYC_NAME("driverName"))();
}

}  // namespace

// The three event enumerations are made inside the class body, so they are reached as
// `Zentrope.EventType`, `Zentrope.EventMode` and `Zentrope.EventSource`.
ClassSpec zentropeClass() {
  namespace f = framework;
  // One Impl serves every abstract member, and each of them raises NotImplementedError until a
  // subclass overrides it.
  const Impl abstract = abstractMember();
  // The default `range(16, 25)` of `getDeviceInfo` is made once, when the class body runs, and
  // covers indexes 16 through 24.
  return ClassSpec("Zentrope", {}, "Abstract IODD device class.")
      .nested(eventTypeEnum())
      .nested(eventModeEnum())
      .nested(eventSourceEnum())
      .method("__init__", "self, master, port, iodd, baseDrv=None", f::deviceDriverInit)
      .staticmethod("encodePdLength", "pdLen, sio=False", f::encodePdLength)
      .staticmethod("parsePdLength", "pdLen, isPdIn=False", f::parsePdLength)
      .staticmethod("parseCycleTime", "cycleTime", f::parseCycleTime)
      .staticmethod("parseIolRev", "val", f::parseIolRev)
      .staticmethod("toStr", "obj", f::toStr)
      .staticmethod("parseDirectParameterPage", "page, subIdx=0", f::parseDirectParameterPage)
      .method("connected", "self", abstract)
      .method("isStreamingActive", "self", f::isStreamingActive)
      .method("hasIolink", "self", abstract)
      .method("disconnect", "self, options=None, iodd=None", abstract)
      .method("connect", "self, options=None, iodd=None", abstract)
      .method("isValid", "self", f::deviceIsValid)
      .method("getDeviceInfo", "self, identIndexes=range(16, 25), data=None", f::getDeviceInfo)
      .method("getCachedDevIdent", "self", f::getCachedDevIdent)
      .method("getCachedPage1", "self", f::getCachedPage1)
      .method("getMasterInfo", "self", f::getMasterInfo)
      .method("read", "self, index, subIdx=0, simAccessRightsCheck=True, data=None", abstract)
      .method("write", "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True", abstract)
      .method("readProcessData", "self", abstract)
      .method("writeProcessData", "self, pdOut", abstract)
      .method("transferProcessData", "self, pdOut", abstract)
      .method("getWriteProcessData", "self", abstract)
      .method("setWriteProcessDataValid", "self, pdValid", abstract)
      .method("streamProcessDataStart",
              "self, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, format='', append=False",
              f::streamProcessDataStart)
      .method("streamProcessDataStop", "self, maxNumber=0, maxDurationSecs=0", f::streamProcessDataStop)
      .method("readEvent", "self", f::readEvent)
      .method("getStatusEventAvailable", "self", f::getStatusEventAvailable)
      .method("getStatusPdInvalid", "self", f::getStatusPdInvalid)
      .method("getEventCollectionSize", "self", f::getEventCollectionSize)
      .method("setEventCollectionSize", "self, size", f::setEventCollectionSize)
      .method("getEventCollection", "self", f::getEventCollection)
      .method("clearEventCollection", "self", f::clearEventCollection)
      .method("getEventCallback", "self", f::getEventCallback)
      .method("setEventCallback", "self, callback=None, iodd=None", f::setEventCallback)
      .classmethod("driverName", "cls", deviceDriverName)
      .staticmethod("getBaseDriverType", "", abstract)
      .staticmethod("getMasterDriverType", "", abstract);
}

// CommonDrv overrides only `hasIolink`. The other abstract members of Zentrope, such as `read`,
// `write` and `connect`, still raise here.
ClassSpec commonDrvClass() {
  return ClassSpec("CommonDrv", {"Zentrope"}, "Common driver.").method("hasIolink", "self", master::commonDrvHasIolink);
}

}  // namespace zentrope
