// The simulated devices: `SimCore` (the device itself: parameter memory and
// factory state, plug-in and connection, parameter read and write, commands,
// process data and events), its checking front `Sim`, the pending-block
// reader `SimData`, and the simulated master's side of the devices on its
// ports (attachment, and parameter and process-data access routed to the
// device at a port). The class tables are in assembly/sim_device.cpp and
// assembly/sim_master.cpp; the bodies are declared here, one group per file
// of this folder.
//
// A device knows itself only through its front object (`iodd`): the
// description lookups, value encoding and decoding come from there; the
// device itself works on raw bytes and bit positions (bit_layout.hpp).
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope::simdev {

using pyclass::checked;
using pyclass::truthy;

// --- shared helpers (device_core.cpp) ---------------------------------------------

// `obj.<name>(*args)` without making a bound method or an argument tuple: the
// parameter access is the simulator's hot path. Arguments are borrowed.
template <typename... Args>
py::object callMethod(py::handle obj, py::handle name, const Args&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return checked(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(Args), nullptr));
}

// `Kolbrand.<name>`, looked up when asked.
py::object kolbrand(Call& call, const char* name);
// Raise `Kolbrand.<exception>(message)`.
[[noreturn]] void raiseNamed(Call& call, const char* exception, py::handle message);
// Raise `Kolbrand.<exception>()`, whose class carries its own fixed message.
[[noreturn]] void raiseFixed(Call& call, const char* exception);
// Raise `IOLinkException(text, iodd)`: the ISDU error type name, with the
// numeric code taken from the device's front object.
[[noreturn]] void raiseIoLink(Call& call, py::handle self, const char* text);
// `format % (value,)`.
py::str fill(const char* format, py::handle value);
// An integer argument as a C++ integer (TypeError/OverflowError otherwise).
long long toInt(py::handle value);
// The port as an index of a master's per-port lists. A negative port would
// count from the end onto another port's entry: IndexError instead.
py::int_ portSlot(py::handle port);
// `a <op> b` by the interpreter's rich comparison (Py_EQ, Py_LT, ...).
bool compares(py::handle a, py::handle b, int op);
// `item in container`.
bool contains(py::handle container, py::handle item);
// `SimCore.ParamState.<name>`, through the object's class.
py::object paramState(py::handle self, const char* name);
// Add a duration to one statistic of the device while holding the base
// driver's lock, which all simulated devices share.
void addDuration(Call& call, py::handle self, py::handle statName, double start);
// A new bytearray of `length` zero bytes.
py::object zeroBytes(long long length);
// `time.time()`.
double now(Call& call);

// --- SimCore: object, identity and factory state (device_core.cpp) -----------------

py::object simCoreInit(Call& call);
py::object simInit(Call& call);
py::object connected(Call& call);
py::object pluggedin(Call& call);
py::object coreHasIolink(Call& call);  // SimCore.hasIolink: always operate
py::object simHasIolink(Call& call);   // Sim.hasIolink: the port's mode at the master
py::object isSimDevice(Call& call);
py::object reset(Call& call);          // _reset
py::object setPdLen(Call& call);       // _setPdLen
py::object resetPdValues(Call& call);  // _resetPdValues

// --- SimCore: plug-in, unplug and connection (device_plug.cpp) ---------------------

py::object plugin(Call& call);
py::object unplug(Call& call);
py::object connect(Call& call);
py::object disconnect(Call& call);
py::object checkPluggedIn(Call& call);  // _checkPluggedIn

// --- SimCore and SimData: parameter read and write (device_params.cpp) --------------

py::object read(Call& call);
py::object write(Call& call);
py::object updateDSchecksum(Call& call);  // _updateDSchecksum
py::object simDataInit(Call& call);
py::object simDataRead(Call& call);
py::object simDataReadRaw(Call& call);
py::object simDataHelp(Call& call);

// --- SimCore: system, block-parameter and data-storage commands (device_commands.cpp)

py::object execSysCmd(Call& call);                   // _execSysCmd
py::object execDsCmd(Call& call);                    // _execDsCmd
py::object blockParamWriteCheckInactive(Call& call); // _blockParamWriteCheckInactive
py::object blockParamWriteCheckData(Call& call);     // _blockParamWriteCheckData
py::object setBlockParamWriteCheckDataCallback(Call& call);
py::object uploadRequest(Call& call);                // _uploadRequest

// --- SimCore: process data and device events (device_pd.cpp) -------------------------

py::object readProcessData(Call& call);
py::object writeProcessData(Call& call);
py::object transferProcessData(Call& call);
py::object getWriteProcessData(Call& call);
py::object setWriteProcessDataValid(Call& call);
py::object setReadProcessData(Call& call);
py::object triggerEvent(Call& call);
py::object convertPdInRaw(Call& call);

// --- Sim: checks and forwarding; information of both (device_front.cpp) -----------------

py::object checkMasterComm(Call& call);  // _checkMasterComm
py::object checkComm(Call& call);        // _checkComm
py::object frontRead(Call& call);
py::object frontWrite(Call& call);
py::object frontReadProcessData(Call& call);
py::object frontWriteProcessData(Call& call);
py::object frontTransferProcessData(Call& call);
py::object frontGetWriteProcessData(Call& call);
py::object frontSetWriteProcessDataValid(Call& call);
py::object frontGetStatusEventAvailable(Call& call);
py::object frontGetStatusPdInvalid(Call& call);
py::object getDeviceInfo(Call& call);
py::object frontGetDeviceInfo(Call& call);
py::object frontGetMasterInfo(Call& call);
py::object matchIdentifier(Call& call);
py::object getInfo(Call& call);  // _getInfo
py::object coreRepr(Call& call);
py::object simRepr(Call& call);

// --- SimMasterCore: the devices on the ports (master_devices.cpp) -------------------------

py::object addSimDevice(Call& call);
py::object unplugSimDevice(Call& call);  // _unplugSimDevice
py::object removeSimDevice(Call& call);
py::object getSimNewPort(Call& call);
py::object getSimDevicePorts(Call& call);
py::object getDevices(Call& call);
py::object masterGetDeviceInfo(Call& call);

// --- SimMasterCore: parameter and process-data access (master_access.cpp) -----------------

py::object masterRead(Call& call);
py::object masterWrite(Call& call);
py::object masterReadProcessData(Call& call);
py::object masterWriteProcessData(Call& call);
py::object masterTransferProcessData(Call& call);
py::object masterGetWriteProcessData(Call& call);
py::object masterSetReadProcessData(Call& call);
py::object masterGetStatusPdInvalid(Call& call);

}  // namespace zentrope::simdev
