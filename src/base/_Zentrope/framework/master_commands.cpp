// The master command registries nested in IoddMasterDriver: a registry's
// commands are its public methods, listed once when the registry is made.
#include "base/_Zentrope/framework/class_support.hpp"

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

}  // namespace

py::object baseCommandsInit(Call& c) {
  auto [self, master] = c.args<2>();
  self.attr(PYC_NAME("_master")) = master;
  // dir() gives the names sorted, the class's and its bases' included.
  py::object names = checked(PyObject_Dir(self.ptr()));
  py::list commands;
  // `dir()` made the list for this call alone, and the test runs no Python code.
  for (py::handle name : names) {
    if (isCommandName(name)) commands.append(name);
  }
  self.attr(PYC_NAME("_commands")) = py::tuple(commands);
  return py::none();
}

py::object baseCommandsHas(Call& c) {
  auto [self, cmd] = c.args<2>();
  py::object commands = self.attr(PYC_NAME("_commands"));
  return py::bool_(checked(PySequence_Contains(commands.ptr(), cmd.ptr())) == 1);
}

py::object baseCommandsGetNames(Call& c) {
  auto [self] = c.args<1>();
  return self.attr(PYC_NAME("_commands"));
}

py::object baseCommandsRepr(Call& c) {
  auto [self] = c.args<1>();
  py::object master = self.attr(PYC_NAME("_master"));
  const bool isSet = truthy(master);
  py::object prefix = py::str("");
  if (isSet) prefix = master.attr(PYC_NAME("driverName"))() + py::str(" ");
  return py::str("<") + py::str(prefix) + py::str("master commands>");
}

py::object ipCommandsDiscoveryBlink(Call& c) {
  auto [self] = c.args<1>();
  py::object master = self.attr(PYC_NAME("_master"));
  master.attr(PYC_NAME("baseDrv")).attr(PYC_NAME("discoveryBlink"))(master.attr(PYC_NAME("address")));
  return py::none();
}

Impl familyCommandsInit() {
  return [](Call& c) -> py::object {
    auto [self, master] = c.args<2>();
    c.super().attr(PYC_NAME("__init__"))(master);
    return py::none();
  };
}

}  // namespace zentrope
