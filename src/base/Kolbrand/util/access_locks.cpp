// AccessLocks: the Device Access Locks parameter (index 12) of the device
// behind a front object, as two boolean properties.
#include "base/Kolbrand/util/util.hpp"
#include "base/Kolbrand/util/json_text.hpp"
#include "base/Kolbrand/util/write_error.hpp"

namespace kolbrand {
namespace {

constexpr int kAccessLocksIndex = 12;
constexpr int kLocalParameterization = 3;
constexpr int kLocalUserInterface = 4;

py::object accessLocksFront(Call& c) { return c.self().attr("_vlm"); }

py::object accessLocksInit(Call& c) {
  auto [self, vlm] = c.args<2>();
  self.attr("_vlm") = vlm;
  return py::none();
}

pyclass::Impl getter(int subIndex) {
  return [subIndex](Call& c) -> py::object { return accessLocksFront(c).attr("read")(kAccessLocksIndex, subIndex); };
}

// A write the device refuses is reported, as the variable accessor does: a
// lock that silently stays as it was would look set.
pyclass::Impl setter(int subIndex) {
  return [subIndex](Call& c) -> py::object {
    auto [self, value] = c.args<2>();
    py::object vlm = self.attr("_vlm");
    py::object write = vlm.attr("write");
    const bool locked = truthy(value);
    py::object code = write(kAccessLocksIndex, subIndex, py::bool_(locked));
    // Only an integer result is a code; the front's other results carry none.
    if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr()) && code.not_equal(py::int_(0))) raiseWriteError(c, vlm, code);
    return py::none();
  };
}

py::object accessLocksRepr(Call& c) {
  py::object value;
  try {
    value = accessLocksFront(c).attr("read")(kAccessLocksIndex);
  } catch (py::error_already_set& e) {
    if (!e.matches(c.global("VelumetException"))) throw;
    value = e.value().attr("args")[py::int_(0)];
  }
  return jsonRecord(c, "AccessLocks", value);
}

}  // namespace

ClassSpec accessLocksClass() {
  return ClassSpec("AccessLocks", {"object"},
                   "Access locks class for device access locks: :attr:`tarvix.Velumet.accessLocks`.")
      .method("__init__", "self, vlm", accessLocksInit)
      .property("localParameterizationLock", getter(kLocalParameterization), setter(kLocalParameterization),
                "Local parameterization access lock.\n\n"
                "        Returns:\n"
                "            lock state\n\n"
                "            * True: controls elements on the device are disabled (write protection)\n"
                "            * False: unlocked\n        ")
      .property("localUserInterfaceLock", getter(kLocalUserInterface), setter(kLocalUserInterface),
                "Local user interface access lock.\n\n"
                "        Returns:\n"
                "            lock state\n\n"
                "            * True: controls and displays on the device are disabled\n"
                "            * False: unlocked\n        ")
      .method("__repr__", "self", accessLocksRepr, "Returns the object data in JSON-format");
}

}  // namespace kolbrand
