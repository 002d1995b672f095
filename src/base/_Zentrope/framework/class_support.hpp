// The bodies behind the small classes of the driver module's own make-up:
// the master command registries and the operations the enumerations carry.
// Their tables are in assembly/master_commands.cpp and
// assembly/enumerations.cpp.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {

// framework/master_commands.cpp: BaseCommands and IpCommands
py::object baseCommandsInit(Call& c);          // __init__(self, master=None)
py::object baseCommandsHas(Call& c);           // has(self, cmd)
py::object baseCommandsGetNames(Call& c);      // getNames(self)
py::object baseCommandsRepr(Call& c);          // __repr__(self)
py::object ipCommandsDiscoveryBlink(Call& c);  // discoveryBlink(self)

// framework/enumerations.cpp
py::object memberName(Call& c);         // DrvEnum.__str__(self)
py::object drvEnumFromStr(Call& c);     // DrvEnum.fromStr(cls, name)
py::object modeActivated(Call& c);      // Mode.activated(self)
py::object hasUpload(Call& c);          // DataStorageCfg.hasUpload(self)
py::object hasUpOrDownload(Call& c);    // DataStorageCfg.hasUpOrDownload(self)
py::object iolVersionFromStr(Call& c);  // IolVersion.fromStr(cls, name)
py::object sensorStatusRepr(Call& c);   // SensorStatus.__repr__(self)

}  // namespace zentrope
