// The master command registries nested in IoddMasterDriver: a registry's
// commands are its public methods, listed once when the registry is made.
#include "base/_Zentrope/_Zentrope.hpp"

#include <string_view>

namespace zentrope {
namespace {

bool isCommandName(std::string_view name) { return !name.empty() && name[0] != '_' && name != "has" && name != "getNames"; }

py::object baseCommandsInit(Call& c) {
  py::object self = c.self();
  self.attr(PYC_NAME("_master")) = c[1];
  // dir() gives the names sorted, the class's and its bases' included.
  py::list names = py::reinterpret_steal<py::list>(PyObject_Dir(self.ptr()));
  if (!names) throw py::error_already_set();
  py::list commands;
  for (py::handle name : names) {
    if (PyUnicode_Check(name.ptr()) && isCommandName(name.cast<std::string_view>())) commands.append(name);
  }
  self.attr(PYC_NAME("_commands")) = py::tuple(commands);
  return py::none();
}

py::object baseCommandsHas(Call& c) {
  py::object commands = c.self().attr(PYC_NAME("_commands"));
  const int found = PySequence_Contains(commands.ptr(), c.arg(1).ptr());
  if (found < 0) throw py::error_already_set();
  return py::bool_(found == 1);
}

py::object baseCommandsGetNames(Call& c) { return c.self().attr(PYC_NAME("_commands")); }

py::object baseCommandsRepr(Call& c) {
  py::object master = c.self().attr(PYC_NAME("_master"));
  const int isSet = PyObject_IsTrue(master.ptr());
  if (isSet < 0) throw py::error_already_set();
  py::object prefix = py::str("");
  if (isSet) prefix = master.attr(PYC_NAME("driverName"))() + py::str(" ");
  return py::str("<") + py::str(prefix) + py::str("master commands>");
}

py::object ipCommandsDiscoveryBlink(Call& c) {
  py::object master = c.self().attr(PYC_NAME("_master"));
  master.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("discoveryBlink"))(master.attr(PYC_NAME("address")));
  return py::none();
}

}  // namespace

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

ClassSpec ipCommandsClass() {
  return ClassSpec("IpCommands", {"BaseCommands"}, "Base master commands.")
      .method("discoveryBlink", "self", ipCommandsDiscoveryBlink, "Activate discovery blinking for the master.");
}

}  // namespace zentrope
