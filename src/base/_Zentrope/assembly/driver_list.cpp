// The statements after the last class: the list of device-driver classes,
// one per driver type, and the one statistics store of the process over it.
#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {

void driverListStatements(ModuleBody& m) {
  py::list drivers;
  for (const char* name : {"Sim", "TmgUsbSerial", "IfmUsbSerial", "TmgIp", "IfmIp"}) drivers.append(m.global(name));
  m.set("driverlist", drivers);
  py::object statistics = m.global("Kolbrand").attr("Statistics")(m.global("driverlist"));
  m.global("IoddBaseDriver").attr("globalStat") = statistics;
}

}  // namespace zentrope
