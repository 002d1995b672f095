// Driver options: one dictionary, or a list of them applied in order, with a
// "general" section for every driver type and a section per driver type under
// its name as `driverName()` gives it and under the lower-case form of that
// name. Merging and updating call the dictionaries' own operations, so a
// malformed section fails with the interpreter's error for it.
#include "base/_Zentrope/framework/framework.hpp"

namespace zentrope::framework {
namespace {

// A driver selector: a driver name, or anything that answers `driverName()`.
py::object selectorName(py::handle drv) {
  if (PyUnicode_Check(drv.ptr())) return py::reinterpret_borrow<py::object>(drv);
  return drv.attr(PYC_NAME("driverName"))();
}

// Anything but a list (or a list subtype) is one item: a tuple of option
// dictionaries is one entry, not a sequence of them. A list is copied: a
// driver's `driverName()` or a section's `get` may change the caller's.
py::list asList(py::handle value) {
  if (PyList_Check(value.ptr())) return snapshot(value);
  py::list one;
  one.append(value);
  return one;
}

// `key in container`, with the interpreter's TypeError for a container that
// is not one (None included).
bool contains(py::handle container, py::handle key) {
  const int found = PySequence_Contains(container.ptr(), key.ptr());
  if (found < 0) throw py::error_already_set();
  return found != 0;
}

}  // namespace

void requireOptions(py::handle options) {
  if (options.is_none() || PyDict_Check(options.ptr())) return;
  PyErr_Format(PyExc_TypeError, "options must be a dict, not %.200s", Py_TYPE(options.ptr())->tp_name);
  throw py::error_already_set();
}

// The merged result shares its values with the sections: nothing is copied.
// "general" is applied again in every driver's pass, so with several drivers
// a key that "general" holds ends with its value unless a later driver's own
// section sets it.
py::object getDriverOptions(Call& c) {
  auto [optionslist, drvs] = c.args<2>();
  py::list entries = asList(optionslist);
  py::list drivers = asList(drvs);
  py::dict result;
  py::object update = result.attr(PYC_NAME("update"));
  // Both lists are this call's own (asList).
  for (py::handle entry : entries) {
    if (!truthy(entry)) continue;
    for (py::handle drv : drivers) {
      // Sections are looked up with `entry.get`: anything but a dictionary
      // would fail inside with an error that names no argument.
      if (!PyDict_Check(entry.ptr())) {
        PyErr_Format(PyExc_TypeError, "options must be a dict or a list of dicts, not %.200s",
                     Py_TYPE(entry.ptr())->tp_name);
        throw py::error_already_set();
      }
      py::object name = selectorName(drv);
      py::object lname = name.attr(PYC_NAME("lower"))();
      py::object get = entry.attr(PYC_NAME("get"));
      update(get(py::str("general"), py::dict()));
      update(get(name, py::dict()));
      update(get(lname, py::dict()));
    }
  }
  return result;
}

// Changes one section only: the exact-name one when both spellings exist.
py::object updateDriverOptions(Call& c) {
  auto [options, drv, newoptions] = c.args<3>();
  py::object name = selectorName(drv);
  py::object lname = name.attr(PYC_NAME("lower"))();
  py::object section;
  if (contains(options, name)) {
    section = options[name];
  } else if (contains(options, lname)) {
    section = options[lname];
  } else {
    section = py::dict();
    options[name] = section;
  }
  section.attr(PYC_NAME("update"))(newoptions);
  return py::none();
}

// `drvs` is accepted and ignored: a driver merges for its own type.
py::object getOptions(Call& c) {
  auto [self, optionslist, drvs] = c.args<3>();
  py::list own;
  own.append(self.attr(PYC_NAME("driverName"))());
  return self.attr(PYC_NAME("getDriverOptions"))(optionslist, own);
}

}  // namespace zentrope::framework
