// The master command registries nested in IoddMasterDriver: a registry's
// commands are its public methods, listed once when the registry is made.
#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {
namespace {

// Any text that does not start with "_" is a command name, except the
// registry's own two queries; compared as Python text, so that no name can
// make the listing fail.
bool isCommandName(py::handle name) {
  PyObject* text = name.ptr();
  if (!PyUnicode_Check(text)) return false;
  if (PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == '_') return false;
  return PyUnicode_CompareWithASCIIString(text, "has") != 0 && PyUnicode_CompareWithASCIIString(text, "getNames") != 0;
}

py::object baseCommandsInit(Call& c) {
  py::object self = c.self();
  self.attr(PYC_NAME("_master")) = c[1];
  // dir() gives the names sorted, the class's and its bases' included.
  py::list names = py::reinterpret_steal<py::list>(PyObject_Dir(self.ptr()));
  if (!names) throw py::error_already_set();
  py::list commands;
  for (py::handle name : names) {
    if (isCommandName(name)) commands.append(name);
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

Impl familyCommandsInit() {
  return [](Call& c) -> py::object {
    c.super().attr(PYC_NAME("__init__"))(c[1]);
    return py::none();
  };
}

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
