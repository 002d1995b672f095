// What every concrete driver class answers about its family: its driver name
// and the classes of the other two trees. Targets are looked up by their
// module-level names when asked, so a class may name one the module body
// creates after it, and a replaced module attribute is seen at once.
#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {

Impl moduleClassLink(const char* className) {
  py::handle name = pyclass::internedName(className);
  return [name](Call& c) -> py::object { return c.global(name); };
}

Impl fixedDriverName(const char* driverName) {
  py::handle name = pyclass::internedName(driverName);
  return [name](Call&) -> py::object { return py::reinterpret_borrow<py::object>(name); };
}

Impl baseDriverName(const char* baseDriverClass) {
  py::handle name = pyclass::internedName(baseDriverClass);
  return [name](Call& c) -> py::object { return c.global(name).attr(PYC_NAME("driverName"))(); };
}

}  // namespace zentrope
