// IoddEvent: the record of one IO-Link event as the front package hands it
// out, with tuple-style access for older code.
#include "base/Kolbrand/util/util.hpp"
#include "base/Kolbrand/util/json_text.hpp"

#include <array>
#include <span>

namespace kolbrand {
namespace {

// Items of the event tuple by position.
enum Item : int { kName = 0, kCode = 1, kType = 2, kMode = 3, kSource = 4, kCounter = 5, kTime = 6 };
// Iteration yields the items before the time stamp.
constexpr int kIteratedItems = kCounter + 1;

py::object eventItem(Call& c, int index) { return c.self().attr(PYC_NAME("_event"))[py::int_(index)]; }

py::object ioddEventInit(Call& c) {
  auto [self, address, port, event, description] = c.args<5>();
  self.attr("_address") = address;
  self.attr("_port") = port;
  self.attr("_event") = event;
  self.attr("_description") = description;
  return py::none();
}

// Whether `other` offers every attribute a comparison reads. An object that
// does not (None, a number, an unrelated record) is simply not equal: asking
// it for the missing attribute would turn `ev == None`, `ev in [None]` and
// `list.remove` into an AttributeError.
bool comparable(py::handle other, std::span<const char* const> names) {
  for (const char* name : names) {
    // Like the interpreter's hasattr(): only a missing attribute counts; any
    // other error of the lookup is the caller's to see.
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(other.ptr(), name));
    if (value) continue;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  return true;
}

// `a.n1 == b.n1 and a.n2 == b.n2 and ...`: the first false comparison result,
// or the last one.
py::object compareChain(py::handle self, py::handle other, std::span<const char* const> names,
                        py::object result = py::bool_(true)) {
  for (const char* name : names) {
    result = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(self.attr(name).ptr(), other.attr(name).ptr(), Py_EQ));
    if (!result) throw py::error_already_set();
    if (!truthy(result)) return result;
  }
  return result;
}

constexpr std::array<const char*, 4> kKindNames = {"code", "source", "type", "mode"};
constexpr std::array<const char*, 3> kPlaceNames = {"address", "port", "counter"};
constexpr std::array<const char*, 2> kTextNames = {"name", "description"};

py::object equalKind(Call& c) {
  auto [self, event] = c.args<2>();
  py::object other = event;
  if (!comparable(other, kKindNames)) return py::bool_(false);
  return compareChain(self, other, kKindNames);
}

py::object equals(Call& c) {
  auto [self, event] = c.args<2>();
  py::object other = event;
  if (!comparable(other, kKindNames) || !comparable(other, kPlaceNames))
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  py::object kind = self.attr("equalKind")(other);
  if (!truthy(kind)) return kind;
  return compareChain(self, other, kPlaceNames, kind);
}

py::object equalExact(Call& c) {
  auto [self, event] = c.args<2>();
  py::object other = event;
  py::object same = self.attr("__eq__")(other);
  if (same.is(py::handle(Py_NotImplemented))) return py::bool_(false);
  if (!truthy(same)) return same;
  if (!comparable(other, kTextNames)) return py::bool_(false);
  return compareChain(self, other, kTextNames, same);
}

py::object getItem(Call& c) {
  auto [self, index] = c.args<2>();
  if (index > py::int_(static_cast<int>(kTime))) pyclass::raiseBuiltin(PyExc_IndexError, "Index out of range, only 0..6 allowed.");
  return self.attr(PYC_NAME("_event"))[index];
}

// The items before the time stamp, one at a time: `map` over the positions
// with a small function that reads `_event` afresh at each step, as a
// generator over the tuple would.
py::object iter(Call& c) {
  auto [self] = c.args<1>();
  py::object item = pyclass::makeLocalFunction(c, "item", "index", py::make_tuple(self), [](Call& inner) -> py::object {
    auto [index] = inner.args<1>();
    return inner.captured(0).attr(PYC_NAME("_event"))[index];
  });
  return c.global("map")(item, c.global("range")(kIteratedItems));
}

py::object ioddEventRepr(Call& c) {
  auto [self] = c.args<1>();
  py::dict data;
  data["address"] = self.attr("_address");
  data["port"] = self.attr("_port");
  data["name"] = self.attr("name");
  data["description"] = self.attr("_description");
  for (const char* key : {"code", "type", "mode", "source", "counter", "time"}) data[key] = self.attr(key);
  return jsonRecord(c, "Event", data);
}

}  // namespace

ClassSpec ioddEventClass() {
  auto field = [](const char* attr) { return pyclass::attrGetter(attr); };
  auto item = [](int index) {
    return [index](Call& c) -> py::object { return eventItem(c, index); };
  };
  return ClassSpec("IoddEvent", {"object"},
                   "Event received from master or device.\n\n"
                   "    Returned by :meth:`readEvent`, :meth:`getEventCollection` and\n"
                   "    :meth:`waitEvent`.\n\n"
                   "    .. hint::\n"
                   "        Can be accessed by index or converted to tuple, e.g.\n"
                   "        event[index] or tuple(event).\n    ")
      .method("__init__", "self, address, port, event, description", ioddEventInit)
      .property("address", field("_address"), {}, "Event address.")
      .property("port", field("_port"), {}, "Event port.")
      .property("name", item(kName), {}, "Event name.")
      .property("description", field("_description"), {}, "Event description.")
      .property("code", item(kCode), {}, "Event code.")
      .property("time", item(kTime), {}, "Event time.")
      .property("type", item(kType), {},
                "Event type.\n\n"
                "        * NOTIFICATION: notification, no action required\n"
                "        * WARNING: warning, the device still works\n"
                "        * ERROR: error, the device does not work properly\n        ")
      .property("mode", item(kMode), {},
                "Event mode.\n\n"
                "        * SINGLE_SHOT\n"
                "        * APPEARED\n"
                "        * DISAPPEARED\n        ")
      .property("source", item(kSource), {},
                "Event source.\n\n"
                "        * MASTER\n"
                "        * DEVICE\n        ")
      .property("counter", item(kCounter), {}, "Event counting number.")
      .method("equalKind", "self, event", equalKind, "Event is of equal kind?")
      .method("equalExact", "self, event", equalExact, "Event is exactly equal?")
      .staticmethod("_getType", "", [](Call& c) { return py::reinterpret_borrow<py::object>(c.definingClass()); })
      .method("__eq__", "self, event", equals, "Event is equal?")
      .method("__getitem__", "self, index", getItem,
              "Returns event content by index.\n\n"
              "        Deprecated, use attributes instead.\n\n"
              "        * 0: name\n"
              "        * 1: code\n"
              "        * 2: type\n"
              "        * 3: mode\n"
              "        * 4: source\n"
              "        * 5: counter\n"
              "        * 6: time\n        ")
      .method("__iter__", "self", iter)
      .method("__repr__", "self", ioddEventRepr, "Returns the object data in JSON format");
}

}  // namespace kolbrand
