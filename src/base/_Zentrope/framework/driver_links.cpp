// What every concrete driver class answers about its family: its driver name
// and the classes of the other two trees. Targets are looked up by their
// module-level names when asked, so a class may name one the module body
// creates after it, and a replaced module attribute is seen at once.
#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {

Impl moduleClassLink(const char* className) {
  py::str name = pyclass::name(className);
  return [name](Call& c) -> py::object { return c.global(name); };
}

Impl fixedDriverName(const char* driverName) {
  py::str name = pyclass::name(driverName);
  return [name](Call&) -> py::object { return name; };
}

Impl baseDriverName(const char* baseDriverClass) {
  py::str name = pyclass::name(baseDriverClass);
  return [name](Call& c) -> py::object { return c.global(name).attr(PYC_NAME("driverName"))(); };
}

}  // namespace zentrope
