// The JSON text of a record: `json.dumps(value, indent=4, ensure_ascii=False)`
// through the module's `json`, looked up at the call.
#pragma once

#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

inline py::object jsonText(Call& call, py::handle value) {
  return call.global("json").attr("dumps")(value, py::arg("indent") = 4, py::arg("ensure_ascii") = false);
}

// A dict of one entry: the rendering's type key and the record's data.
inline py::object jsonRecord(Call& call, const char* typeKey, py::handle data) {
  py::dict outer;
  outer[typeKey] = data;
  return jsonText(call, outer);
}

}  // namespace kolbrand
