// The driver framework: the base-driver root `IoddBaseDriver` with the driver
// options, the master record `IoddMasterBridge` and the device-driver root
// `Zentrope`. The class tables are in assembly/base_driver.cpp,
// master_bridge.cpp and device_driver.cpp; the bodies are declared here, one
// group per file of this folder. The Direct Parameter page 1 codecs are plain
// C++ in page1.hpp.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zentrope::framework {

using pyclass::checked;
using pyclass::truthy;

// --- Helpers for the concrete base drivers ----------------------------------

// The one-instance rule that every concrete base driver's constructor applies
// before it sets anything up: DriverException "%s already active." with the
// driver's `driverName()` when the registry holds a base driver of this very
// class (`IoddBaseDriver.commonDrivers.checkBaseDriverActive(type(self))`).
void refuseSecondInstance(Call& c, py::handle self);

// The last steps of a concrete base driver's constructor: `_active` becomes
// True, then the driver registers itself with `IoddBaseDriver.commonDrivers`.
void activateAndRegister(Call& c, py::handle self);

// Whether a base driver's close has begun (`_active` is false): it takes
// no new master driver any more.
bool baseClosed(py::handle baseDrv);

// The refusal of a master driver made on a base driver whose close has
// begun, or ended while the master driver was made: DriverException "No
// driver registered for %s." (the registry's words for a missing base
// driver) with the master's `driverName()`.
[[noreturn]] void refuseClosedBase(Call& c, py::handle master);

// One close of a base driver against the closes of other threads, held
// for the whole close: a concrete driver's close takes it and so does the
// root's close it calls (the lock, `_closeLock` in the driver's __dict__,
// made when first needed, is re-entrant). A close that finds another
// thread's close under way waits for it to end and then finds the driver
// closed, so overlapping closes each return once the driver is closed.
// While it waits, a disconnect of the closing thread does not wait for it in
// turn (a log handler on a master's event timer closes while the
// application closes). Only a thread inside a connect, disconnect or close
// of a master cannot wait: the close under way waits for that step, and
// ends once it has; `proceeds()` is false then and the close returns.
class BaseClosing {
 public:
  BaseClosing(Call& c, py::handle self);
  ~BaseClosing();
  BaseClosing(const BaseClosing&) = delete;
  BaseClosing& operator=(const BaseClosing&) = delete;
  bool proceeds() const { return guard_ && guard_->held(); }

 private:
  std::optional<pyclass::LockGuard> guard_;
  py::object self_;
  py::object thread_;
  bool outermost_ = false;
};

// A device driver's registration on its master's port, as its connect makes
// it: `commonDrivers.addPort(master.address, port, drv)`. The registry's
// KeyError for an address without active master (the master disconnected,
// or removed, under the connect) is MasterNotConnectedException here.
void registerPort(Call& c, py::handle master, py::handle port, py::handle drv);

// The driver info dict of a concrete base driver, for its `getDriverInfo`
// table entry: {"name": driverName(), "version": _version, "build": _build,
// "date": _datum}, a new dict each call, keys in this order.
py::object getDriverInfo(Call& c);

// `IoddBaseDriver.commonDrivers`, the process-wide driver registry, read from
// the module-level class when asked.
py::object commonDrivers(Call& c);

// `format % (value,)`: one value fills one "%s", whatever its type.
py::str fill(const char* format, py::handle value);

// Raise the module's `Kolbrand.DriverException` with one message.
[[noreturn]] void raiseDriverException(Call& c, py::handle message);

// The kind of a value parsed from a peer's JSON, for messages about a reply
// of the wrong shape: "an object", "a list", "a string", "a number",
// "true or false", "null" (or "a <type name>" for anything else).
std::string jsonKind(py::handle value);

// The JSON text of a driver or record:
// `json.dumps({typeKey: data}, indent=4, ensure_ascii=False)`.
py::object jsonRecord(Call& c, const char* typeKey, py::handle data);

// --- IoddBaseDriver (base_driver.cpp) ----------------------------------------

py::object baseDriverInit(Call& c);
py::object getDriverVersion(Call& c);
py::object connect(Call& c);
py::object refreshOptions(Call& c);
py::object isValid(Call& c);
py::object close(Call& c);
py::object getStat(Call& c);             // _getStat
py::object genMasterBridge(Call& c);     // _genMasterBridge
py::object baseDriverDel(Call& c);       // __del__
py::object baseDriverRepr(Call& c);      // __repr__
py::object targetToAddress(Call& c);     // _targetToAddress

// --- Driver options (driver_options.cpp) --------------------------------------

// A constructor's `options`: None or one dictionary. Anything else is refused
// with TypeError "options must be a dict, not <type>" before it is used.
void requireOptions(py::handle options);

py::object getOptions(Call& c);
py::object getDriverOptions(Call& c);
py::object updateDriverOptions(Call& c);

// --- IoddMasterBridge (master_bridge.cpp) --------------------------------------

py::object masterBridgeInit(Call& c);
// The getter of a read-only property that returns the instance attribute
// `field` unchanged.
Impl fieldGetter(const char* field);
py::object masterBridgeRepr(Call& c);

// --- Zentrope (device_driver.cpp) ----------------------------------------------

py::object deviceDriverInit(Call& c);
py::object getCachedDevIdent(Call& c);
py::object getCachedPage1(Call& c);
// Forwarded to the master driver, the device's port first where it is passed.
py::object isStreamingActive(Call& c);
py::object deviceIsValid(Call& c);  // isValid
py::object getDeviceInfo(Call& c);
py::object getMasterInfo(Call& c);
py::object streamProcessDataStart(Call& c);
py::object streamProcessDataStop(Call& c);
py::object readEvent(Call& c);
py::object getStatusEventAvailable(Call& c);
py::object getStatusPdInvalid(Call& c);
py::object getEventCollectionSize(Call& c);
py::object setEventCollectionSize(Call& c);
py::object getEventCollection(Call& c);
py::object clearEventCollection(Call& c);
py::object getEventCallback(Call& c);
py::object setEventCallback(Call& c);

// --- Zentrope: Direct Parameter page 1 (page1_binding.cpp) ---------------------

py::object encodePdLength(Call& c);
py::object parsePdLength(Call& c);
py::object parseCycleTime(Call& c);
py::object parseIolRev(Call& c);
py::object toStr(Call& c);
py::object parseDirectParameterPage(Call& c);

}  // namespace zentrope::framework
