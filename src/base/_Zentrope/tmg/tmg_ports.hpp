// The port half of the TMG master protocol: port modes and commands, the
// port configuration block, port activation, device identification and the
// device list, process data. The telegrams these operations send and the
// replies they cut are plain C++ in port_block.hpp.
#pragma once

#include "base/_Zentrope/tmg/port_block.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {

// ---------------------------------------------------------------------------
// Helpers shared by these files (port_modes.cpp)

// `time.sleep(seconds)`, looked up when called so tests can patch it.
void sleepFor(const Call& call, double seconds);

// `logger.<level>(fmt, *args)` on the front object's logger; nothing while
// no front object is set.
void logLine(const Call& call, const char* level, const char* fmt, std::initializer_list<py::object> args);

// `mode.activated()`; a port without a C/Q mode (None) counts as not
// activated.
bool modeActivated(py::handle mode);

// The first argument of a caught exception, or its class name when it
// carries none.
py::object firstArgument(py::error_already_set& error);

// True for the interpreter's Exception and its subclasses; KeyboardInterrupt
// and SystemExit pass through whoever catches with this.
bool isException(py::error_already_set& error);

// `int.from_bytes(bytes, "big")`, 0 for no bytes.
py::object bigEndian(ByteSpan bytes);

// ---------------------------------------------------------------------------
// Bodies

// Port modes and port commands (port_modes.cpp)
py::object cqToRaw(Call& call);
py::object cqFromRaw(Call& call);
py::object getMode(Call& call);
py::object setCommand(Call& call);

// The port configuration block (port_config.cpp)
py::object getPortConfig(Call& call);
py::object setPortConfig(Call& call);
py::object getPortMode(Call& call);
py::object readPortModes(Call& call);

// Port activation (activation.cpp)
py::object activatePortsEx(Call& call);
py::object checkAndReactivateIolinkMode(Call& call);
// The TMG transports' `_activatePorts`: the activation with the policy
// "auto" when the options name none.
py::object activatePorts(Call& call);

// Device identification and device list (device_info.cpp)
py::object getDeviceInfo(Call& call);
py::object getDevices(Call& call);

// Process data (process_data.cpp)
py::object readProcessData(Call& call);
py::object getWriteProcessData(Call& call);
py::object writeProcessData(Call& call);
py::object transferProcessData(Call& call);
py::object getStatusPdInvalid(Call& call);
py::object readProcessDataEx(Call& call);   // _readProcessData
py::object writeProcessDataEx(Call& call);  // _writeProcessData
py::object processPdIn(Call& call);
py::object parsePdPorts(Call& call);
py::object processPDret(Call& call);

}  // namespace zentrope::tmg
