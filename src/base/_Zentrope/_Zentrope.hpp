// tarvix.base._Zentrope: the IO-Link master drivers. Each class statement of
// the module is one `ClassSpec xxxClass()` declared here; module.cpp runs them
// in the module's order. The tables live in assembly/, the behaviour in the
// subsystem folders.
#pragma once

#include "pyclass/pyclass.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace zentrope {

namespace py = pybind11;
using pyclass::Call;
using pyclass::ClassSpec;
using pyclass::Impl;
using pyclass::ModuleBody;
using pyclass::checked;
using pyclass::snapshot;
using pyclass::truthy;

void moduleBody(ModuleBody& m);

// `callable(*positional, **dict(zip(names, values)))` with interned keyword
// names (PYC_NAME): a native callee binds them by identity, and no keyword
// dict is built on the way. The values are borrowed for the call.
template <std::size_t P, std::size_t K>
py::object callKeywords(py::handle callable, const std::array<py::handle, P>& positional,
                        const std::array<py::handle, K>& names, const std::array<py::handle, K>& values) {
  std::array<PyObject*, P + K> stack{};
  for (std::size_t i = 0; i < P; ++i) stack[i] = positional[i].ptr();
  py::tuple kwnames(K);
  for (std::size_t i = 0; i < K; ++i) {
    stack[P + i] = values[i].ptr();
    kwnames[i] = names[i];
  }
  return pyclass::checked(PyObject_Vectorcall(callable.ptr(), stack.data(), P, kwnames.ptr()));
}

// Marks, for its scope, that this thread runs code of the user's that the
// driver calls: a call of the front object's logger (a handler of the
// user's may stand in for it), an event callback, a stream's sample decoder.
// When such code asks for a master lock that this thread holds already, or
// one whose wait would close a cycle of threads waiting for each other, the
// refusal names the user's own call (master/master_lock.cpp) instead of
// reporting the driver's misuse of its locks.
class UserCode {
 public:
  enum class Kind { Handler, Decoder };
  explicit UserCode(Kind kind = Kind::Handler);
  ~UserCode();
  UserCode(const UserCode&) = delete;
  UserCode& operator=(const UserCode&) = delete;
  // The innermost scope under way on this thread, or nullptr.
  static const UserCode* current();
  Kind kind() const { return kind_; }
  // The native call the user's code made into the driver in this scope
  // (the outermost one begun since), or nullptr when it made none.
  const pyclass::Call* userCall() const;

 private:
  Kind kind_;
  const pyclass::Call* entered_;
  const UserCode* outer_;
};

// `logger.<level>(*args)`, with the logger's code run as the user's.
template <typename... Args>
void logTo(py::handle logger, py::handle level, Args&&... args) {
  UserCode user;
  logger.attr(level)(std::forward<Args>(args)...);
}

// The operations a root class leaves to its subclasses: the interpreter's
// bare NotImplementedError, with no message.
Impl abstractMember();

// The parameters of `setPortConfig` on the hardware master drivers (TMG and
// ifm): the port model's defaults, reached through the module-level
// `IoddMasterDriver` when the class body runs.
inline constexpr const char* kHardwareSetPortConfigParams =
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=IoddMasterDriver.IolVersion.IOL_11, "
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False";

// assembly/enumerations.cpp: the module-level enumerations
ClassSpec subAccModeClass();
ClassSpec drvEnumClass();
// ... and the nested ones, made inside their owner's class body
ClassSpec baudRateEnum();
ClassSpec modeEnum();
ClassSpec dioModeEnum();
ClassSpec dataStorageCfgEnum();
ClassSpec dataStorageCmdEnum();
ClassSpec iolVersionEnum();
ClassSpec inspectionLevelEnum();
ClassSpec eventTypeEnum();
ClassSpec eventModeEnum();
ClassSpec eventSourceEnum();

// assembly/master_commands.cpp: command registries nested in IoddMasterDriver
ClassSpec baseCommandsClass();
ClassSpec ipCommandsClass();

// assembly/base_driver.cpp
ClassSpec ioddBaseDriverClass();
// assembly/master_bridge.cpp
ClassSpec ioddMasterBridgeClass();
// assembly/master_driver.cpp
ClassSpec ioddMasterDriverClass();
ClassSpec commonMasterDriverClass();
// assembly/device_driver.cpp
ClassSpec zentropeClass();
ClassSpec commonDrvClass();
// assembly/sim_master.cpp
ClassSpec simBaseDriverClass();
ClassSpec simMasterCoreClass();
ClassSpec baseMasterClass();
ClassSpec simMasterDriverClass();
// assembly/sim_device.cpp
ClassSpec simDataClass();
ClassSpec simCoreClass();
ClassSpec simClass();
// assembly/transport.cpp
ClassSpec httpBaseDriverClass();
ClassSpec serialBaseDriverClass();
ClassSpec usbSerialMasterDriverClass();
ClassSpec usbSerialClass();

// framework/driver_links.cpp: a concrete driver class's name and the classes
// of its family, looked up by module-level name when asked
Impl moduleClassLink(const char* className);
Impl fixedDriverName(const char* driverName);
Impl baseDriverName(const char* baseDriverClass);

// framework/master_commands.cpp: the constructor of a family's command set,
// which hands its master to the registry constructor of its base
Impl familyCommandsInit();

// assembly/tmg_tables.cpp: class-level tables of the TMG family
py::object tmgModeCQMap(const pyclass::BodyContext& body);
py::object tmgModeDIOMap(const pyclass::BodyContext& body);
py::object tmgMasterEvents(const pyclass::BodyContext& body);
// TmgIpBaseDriver._masterEvents itself, for the USB base drivers
py::object sharedTmgMasterEvents(const pyclass::BodyContext& body);

// assembly/tmg_master.cpp
ClassSpec tmgMasterDriverClass();
ClassSpec tmgCommDriverClass();
// assembly/tmg_ip.cpp
ClassSpec tmgIpBaseDriverClass();
ClassSpec tmgIpMasterDriverClass();
ClassSpec balluffMasterDriverClass();
ClassSpec tmgIpClass();
// assembly/ifm.cpp
ClassSpec ifmCommDriverClass();
ClassSpec ifmIpBaseDriverClass();
ClassSpec ifmMasterDriverClass();
ClassSpec ifmIpMasterDriverClass();
ClassSpec ifmIpClass();
ClassSpec ifmUsbSerialBaseDriverClass();
ClassSpec ifmUsbSerialMasterDriverClass();
ClassSpec ifmUsbSerialClass();
// assembly/tmg_usb.cpp
ClassSpec tmgUsbSerialBaseDriverClass();
ClassSpec tmgUsbSerialMasterDriverClass();
ClassSpec tmgUsbSerialClass();
// assembly/enumerations.cpp: the port enumerations of TmgUsbSerialMasterDriver
ClassSpec portCommandEnum();
ClassSpec sensorStatusEnum();
// assembly/driver_list.cpp: the statements after the last class
void driverListStatements(ModuleBody& m);

}  // namespace zentrope
