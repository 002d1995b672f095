// ProcessDataStreamTable: the PrettyTable of one recorded process-data
// stream, with the headers split into field names and types.
#include "base/Kolbrand/util/util.hpp"

#include <optional>

namespace kolbrand {
namespace {

// "temperature (Float32T)": the type is the text inside the last
// parentheses, the name the text before the blank that opens them.
constexpr const char* kTypePattern = ".*\\((.*)\\)";
// Both patterns are greedy: for "a (b) (c)" the type group is "c" and the name group is "a (b)". A
// header with no blank before its parentheses gives no match, and the group lookup then raises.
constexpr const char* kNamePattern = "(.*) \\(.*\\)";

// `[1:]`: everything after the time column.
py::slice fromSecond() { return py::slice(std::optional<py::ssize_t>(1), std::nullopt, std::nullopt); }

// PrettyTable gets every header, time column included, but the field lists are built from the rest
// only. So `_types[i]` and `_names[i]` describe table column i+1.
py::object streamTableInit(Call& c) {
  auto [self, fieldNames] = c.args<2>();
  c.super().attr("__init__")(fieldNames);
  // Slicing with `[1:]` drops the time header.
  py::list fields = snapshot(fieldNames[fromSecond()]);
  py::object match = c.global("re").attr("match");
  py::list types;
  // `fields` is this call's own copy: a header's matching cannot change it.
  for (py::handle header : fields) types.append(match(kTypePattern, header).attr("group")(1));
  // This goes over the same copied headers as the type loop, so names and types keep the same
  // length and order.
  py::list names;
  for (py::handle header : fields) names.append(match(kNamePattern, header).attr("group")(1));
  self.attr("_types") = types;
  self.attr("_names") = names;
  return py::none();
}

// A stream is a record stream only when it has two or more fields after the time column.
py::object isDict(Call& c) {
  auto [self] = c.args<1>();
  return py::bool_(py::len(self.attr("_names")) > 1);
}

// A record stream is never raw. Otherwise the stream is raw when its one field's type text is
// exactly "hex".
py::object isRaw(Call& c) {
  auto [self] = c.args<1>();
  if (truthy(self.attr("isDict"))) return py::bool_(false);
  py::object first = self.attr("_types")[py::int_(0)];
  return py::bool_(first.equal(py::str("hex")));
}

// Gives each row's first cell unchanged, whatever its type.
py::object firstItems(Call& c) {
  auto [self] = c.args<1>();
  py::list out;
  for (py::handle row : snapshot(self.attr("rows"))) out.append(row[py::int_(0)]);
  return out;
}

// A `datetime` stamp is cut to its time of day; any other stamp passes through as it is.
py::object times(Call& c) {
  auto [self] = c.args<1>();
  py::object datetimeType = c.global("datetime").attr("datetime");
  py::list out;
  for (py::handle row : snapshot(self.attr("rows"))) {
    py::object stamp = row[py::int_(0)];
    out.append(py::isinstance(stamp, datetimeType) ? stamp.attr("time")() : stamp);
  }
  return out;
}

// Converts each stamp with `str()`, whatever its type.
py::object timesStr(Call& c) {
  auto [self] = c.args<1>();
  py::list out;
  for (py::handle row : snapshot(self.attr("rows"))) out.append(py::str(row[py::int_(0)]));
  return out;
}

// For names ["a", "b"] and the row [t, 1, 2], a record stream gives {"a": 1, "b": 2}. `zip` stops
// at the shorter side. A non-record stream gives only column 1 of each row.
py::object values(Call& c) {
  auto [self] = c.args<1>();
  py::object names = self.attr("_names");
  py::list rows = snapshot(self.attr("rows"));
  // The property is read once, so every row in the loop is handled the same way.
  const bool asDict = truthy(self.attr("isDict"));
  py::object dict = c.global("dict");
  py::object zip = c.global("zip");
  py::list out;
  for (py::handle row : rows) {  // a snapshot
    if (asDict) out.append(dict(zip(names, row[fromSecond()])));
    else out.append(row[py::int_(1)]);
  }
  return out;
}

}  // namespace

// `headerNames` is PrettyTable's own `field_names`, time column included, while `names` and
// `types` leave it out.
ClassSpec processDataStreamTableClass() {
  return ClassSpec("ProcessDataStreamTable", {"PrettyTable"},
                   "Process data stream table returned by :meth:`tarvix.Velumet.streamProcessDataStop`\n"
                   "    or :meth:`tarvix.Velumet.readProcessDataStreamFile`.\n\n"
                   "    For more functionality see documentation of prettytable_\n\n"
                   "    .. _prettytable: https://github.com/prettytable/prettytable\n")
      .method("__init__", "self, fieldNames", streamTableInit)
      .property("types", pyclass::attrGetter("_types"), {},
                "List of stream process data field types")
      .property("names", pyclass::attrGetter("_names"), {},
                "List of stream process data field names")
      .property("isRaw", isRaw, {}, "Stream contains raw data")
      .property("isDict", isDict, {}, "Stream cointains record data (dict)")
      .property("headerNames", pyclass::attrGetter("field_names"), {}, "List of header names")
      .property("datetimes", firstItems, {},
                "List of process data time stamps (datetime, time or str)\n\n"
                "        Corresponds to first table column (time).\n        ")
      .property("times", times, {},
                "List of process data time stamps (time or str)\n\n"
                "        Corresponds to first table column (time).\n        ")
      .property("timesStr", timesStr, {},
                "List of process data time stamps (str)\n\n"
                "        Corresponds to first table column (time).\n        ")
      .property("count", [](Call& c) -> py::object {
        // Counts the rows PrettyTable holds; an empty table gives 0.
        auto [self] = c.args<1>();
        return py::int_(py::len(self.attr("rows")));
      }, {},
                "Number of entries (int)")
      .property("values", values, {},
                "List of process data values\n\n"
                "        Multiple column values are converted to dictionaries (dict).\n        ");
}

}  // namespace kolbrand
