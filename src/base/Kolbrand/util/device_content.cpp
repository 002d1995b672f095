// DeviceContent: a content snapshot of one device port, stamped with the
// moment it was taken.
#include "base/Kolbrand/util/util.hpp"

namespace kolbrand {
namespace {

py::object deviceContentInit(Call& c) {
  auto [self, masterInfo, port, data] = c.args<4>();
  self.attr("_masterInfo") = masterInfo;
  self.attr("_port") = port;
  self.attr("_data") = data;
  if (data.is_none()) {
    self.attr("_date") = py::none();
    self.attr("_time") = py::none();
  } else {
    // One reading of the clock, so date and time belong to the same instant.
    py::object now = c.global("datetime").attr("datetime").attr("today")();
    self.attr("_date") = now.attr("strftime")("%Y-%m-%d");
    self.attr("_time") = now.attr("strftime")("%H:%M:%S");
  }
  return py::none();
}

pyclass::Impl field(const char* attr) { return pyclass::attrGetter(attr); }

}  // namespace

ClassSpec deviceContentClass() {
  return ClassSpec("DeviceContent", {"object"},
                   "Device content.\n\n"
                   "    Returned by :meth:`DataStorage.readDevice`,\n"
                   "    :meth:`DataStorage.readMaster` or :meth:`DataStorage.readFile`.\n    ")
      .method("__init__", "self, masterInfo=None, port=None, data=None", deviceContentInit)
      .property("master", field("_masterInfo"), {}, "Master information.")
      .property("port", field("_port"), {}, "Port ID.")
      .property("date", field("_date"), {}, "Date of the snapshot.")
      .property("time", field("_time"), {}, "Time of the snapshot.");
}

}  // namespace kolbrand
