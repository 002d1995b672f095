// The simulated masters: the simulator's base driver `SimBaseDriver`, the
// simulated master `SimMasterCore` with its checking front `SimMasterDriver`,
// and the null master `BaseMaster`. The class tables are in
// assembly/sim_master.cpp; the bodies are declared here, one group per file
// of this folder.
//
// A simulated master keeps everything in its instance __dict__: identity,
// plug and connection flags, the per-port lists (one item per port, item i
// for port i) and the event queues. Calls between its operations go through
// attribute lookup, so the front's checks answer where the core calls itself.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope::sim {

using pyclass::checked;
using pyclass::truthy;

// --- shared helpers (master_core.cpp) ------------------------------------------

// `Kolbrand.<name>`, looked up when asked.
py::object kolbrand(Call& call, const char* name);

// Raise `Kolbrand.<exception>(message)`.
[[noreturn]] void raiseNamed(Call& call, const char* exception, py::handle message);

// Raise `Kolbrand.<exception>()`, whose class carries its own fixed message.
[[noreturn]] void raiseFixed(Call& call, const char* exception);

// `format % (value,)`: one value fills the one "%s".
py::str fill(const char* format, py::handle value);

// Write an info line through the registry's front object; skipped while no
// front object is set.
void logInfo(Call& call, const char* format, py::handle value);

// The port as an index of the master's per-port lists: `int(port)`, refused
// with DriverException 'Simulation master "<address>" has no port <port>.'
// unless 0 <= port < numPorts. Negative ports never count from the end.
Py_ssize_t portIndex(Call& call, py::handle self, py::handle port);

// --- SimBaseDriver (base_driver.cpp) ----------------------------------------------

py::object simBaseDriverInit(Call& call);
py::object simBaseDriverClose(Call& call);
py::object getMaster(Call& call);
py::object discover(Call& call);
py::object discoveryBlink(Call& call);
py::object isSimMasterDriver(Call& call);
py::object addUnpluggedSimDevice(Call& call);
py::object getUnpluggedSimDevices(Call& call);
py::object removeUnpluggedSimDevice(Call& call);
py::object getSimMasterAddresses(Call& call);
py::object getSimMasterDrivers(Call& call);
py::object createSimMasterDriver(Call& call);
py::object addSimMasterDriver(Call& call);
py::object removeSimMasterDriver(Call& call);
py::object deleteUnpluggedSimDevice(Call& call);  // _deleteUnpluggedSimDevice
py::object exist(Call& call);

// --- SimMasterCore: object, identity, plug and connection (master_core.cpp) ------

py::object simMasterCoreInit(Call& call);
py::object setNumPorts(Call& call);
py::object plugin(Call& call);
py::object pluggedin(Call& call);
py::object unplug(Call& call);
py::object hasIolink(Call& call);
py::object connect(Call& call);
py::object connected(Call& call);
py::object disconnect(Call& call);
py::object hasConnectionError(Call& call);
py::object getMasterInfo(Call& call);
py::object getIoddMasterBridge(Call& call);
py::object getInfo(Call& call);  // _getInfo
py::object simMasterCoreRepr(Call& call);
py::object checkMasterEventMode(Call& call);

// --- SimMasterCore: ports and the devices on them (ports.cpp) ----------------------

py::object getPortMode(Call& call);
py::object getPortConfig(Call& call);
py::object setPortConfig(Call& call);
py::object getDsConfig(Call& call);   // _getDsConfig
py::object isDsEnabled(Call& call);   // _isDsEnabled
py::object getSimDevices(Call& call);
py::object createSimDevice(Call& call);
py::object getSimDrv(Call& call);     // _getSimDrv
py::object getSimDev(Call& call);     // _getSimDev

// --- SimMasterCore: events in the two event-code modes (events.cpp) -----------------

py::object triggerEvent(Call& call);
py::object coreReadEvent(Call& call);  // readEvent of the core
py::object getStatusEventAvailable(Call& call);
py::object ignoreEventChecking(Call& call);  // disableEventChecking, enableEventChecking
py::object getLostDeviceInfo(Call& call);
py::object getWrongDeviceInfo(Call& call);  // _getWrongDeviceInfo
py::object useTmgEvents(Call& call);        // _useTmgEvents
py::object getMasterEventDef(Call& call);
py::object isMasterEventCode(Call& call);
py::object getMasterEventName(Call& call);

// --- SimMasterDriver (front.cpp) -----------------------------------------------------

py::object simMasterDriverInit(Call& call);
py::object checkComm(Call& call);  // _checkComm
py::object frontGetPortMode(Call& call);
py::object frontSetPortConfig(Call& call);
py::object frontGetPortModes(Call& call);
py::object frontSetPortModes(Call& call);
py::object frontReadEvent(Call& call);
py::object frontGetDeviceInfo(Call& call);
py::object frontGetDevices(Call& call);
py::object frontGetMasterInfo(Call& call);
py::object frontStreamProcessDataStartCmd(Call& call);
py::object frontStreamProcessDataStopCmd(Call& call);
py::object simMasterDriverRepr(Call& call);

// --- BaseMaster and IoddBaseDriver.getBaseMaster (null_master.cpp) -------------------

py::object baseMasterInit(Call& call);
// Every refusing member of the null master: NotSupportedError, whatever the
// `N` arguments (self included) are.
template <std::size_t N>
py::object notSupported(Call& call) {
  call.args<N>();
  raiseFixed(call, "NotSupportedError");
}
py::object baseMasterBridge(Call& call);
py::object baseMasterRepr(Call& call);
py::object getBaseMaster(Call& call);

}  // namespace zentrope::sim
