// Attribute syntax over a device's variables (_IoddVarAccess) and system
// commands (_IoddSysAccess): each access goes to the front object at once.
#include "base/Kolbrand/util/util.hpp"
#include "base/Kolbrand/util/write_error.hpp"

#include <string>

namespace kolbrand {
namespace {

constexpr const char* kFrontName = "_vlm";

// `_vlm` is stored past the class's own `__setattr__`, which would write a
// device variable (or refuse).
py::object accessInit(Call& c) {
  auto [self, velumet] = c.args<2>();
  py::object owner = c.global(c.definingClass().attr("__name__"));
  pyclass::superOf(owner, self).attr("__setattr__")(kFrontName, velumet);
  return py::none();
}

// Names that are never device variables or commands: dunders are the
// interpreter's protocol (copy, pickle and introspection probe them and must
// not reach the device), and `_vlm` missing means the object was made
// without its constructor (copy, pickle), where forwarding would recurse.
void refuseForeignName(py::handle self, const py::object& name) {
  const std::string text = py::str(name);
  const bool dunder = text.size() > 4 && text.rfind("__", 0) == 0 && text.compare(text.size() - 2, 2, "__") == 0;
  if (dunder || text == kFrontName) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                 name.ptr());
    throw py::error_already_set();
  }
}

py::object accessFront(py::handle self) { return self.attr(kFrontName); }

py::object varGetAttr(Call& c) {
  auto [self, name] = c.args<2>();
  refuseForeignName(self, name);
  return accessFront(self).attr("read")(name);
}

py::object varSetAttr(Call& c) {
  auto [self, name, value] = c.args<3>();
  py::object vlm = accessFront(self);
  py::object code = vlm.attr("write")(name, value);
  if (!code.not_equal(py::int_(0))) return py::none();
  raiseWriteError(c, vlm, code);
}

py::object varDir(Call& c) {
  auto [self] = c.args<1>();
  return accessFront(self).attr("getVariableNames")(py::arg("sort") = true, py::arg("matlabNaming") = true);
}

py::object sysGetAttr(Call& c) {
  auto [self, name] = c.args<2>();
  refuseForeignName(self, name);
  py::object command =
      pyclass::makeLocalFunction(c, "<lambda>", "", py::make_tuple(self, name), [](Call& inner) -> py::object {
        return inner.captured(0).attr(kFrontName).attr("sysCmd")(inner.captured(1));
      });
  py::object vlm = accessFront(self);
  py::object value = vlm.attr("getValue")(2, name);
  py::object commandName = vlm.attr("getValue")(2, value);
  command.attr("__doc__") = py::str("System command ") + py::str(value) + py::str(" (0x") +
                            formatted(value, "X") + py::str(") : ") + py::str(commandName);
  return command;
}

[[noreturn]] py::object sysSetAttr(Call& c) {
  pyclass::raise(c.global("VelumetException"), "Set attribute for system command accessor not allowed.");
}

py::object sysDir(Call& c) {
  auto [self] = c.args<1>();
  py::object convert = c.global("_convertMatlabFieldName");
  py::list names;
  for (py::handle name : snapshot(accessFront(self).attr("getValueNames")(2, py::arg("sort") = true)))
    names.append(convert(name));
  return names;
}

constexpr const char* kInitDoc =
    "Constructor.\n\n"
    "        Args:\n"
    "            velumet (Velumet): front object of the device\n        ";

}  // namespace

ClassSpec ioddVarAccessClass() {
  return ClassSpec("_IoddVarAccess", {"object"}, "Variable access helper class.")
      .method("__init__", "self, velumet", accessInit, kInitDoc)
      .method("__dir__", "self", varDir)
      .method("__getattr__", "self, name", varGetAttr, "Read variable.")
      .method("__setattr__", "self, name, value", varSetAttr,
              "Write variable.\n\n        Raises:\n            Exception: on error\n        ");
}

ClassSpec ioddSysAccessClass() {
  return ClassSpec("_IoddSysAccess", {"object"}, "System command access helper class.")
      .method("__init__", "self, velumet", accessInit, kInitDoc)
      .method("__dir__", "self", sysDir)
      .method("__getattr__", "self, name", sysGetAttr)
      .method("__setattr__", "self, name, value", sysSetAttr);
}

}  // namespace kolbrand
