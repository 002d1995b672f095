// The master command registries nested in IoddMasterDriver; their bodies are
// in framework/master_commands.cpp.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/framework/class_support.hpp"

namespace zentrope {

// master defaults to None, so a command registry can exist without a master. IoddMasterDriver
// relies on this when it calls BaseCommands() with no arguments for _emptyCommands.
ClassSpec baseCommandsClass() {
  return ClassSpec("BaseCommands", {},
                   "Base master commands.\n"
                   "\n"
                   "        getNames() gives the names of all available commands, has(name)\n"
                   "        tells whether a command is available.\n"
                   "        ")
      .method("__init__", "self, master=None", baseCommandsInit)
      .method("has", "self, cmd", baseCommandsHas)
      .method("getNames", "self", baseCommandsGetNames)
      .method("__repr__", "self", baseCommandsRepr);
}

// IpCommands adds only discoveryBlink on top of has and getNames. IfmMasterCommands derives from
// it through the dotted name.
ClassSpec ipCommandsClass() {
  return ClassSpec("IpCommands", {"BaseCommands"}, "Base master commands.")
      .method("discoveryBlink", "self", ipCommandsDiscoveryBlink, "Activate discovery blinking for the master.");
}

}  // namespace zentrope
