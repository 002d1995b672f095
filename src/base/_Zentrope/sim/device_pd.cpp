// The process data of a simulated device: input values played back one per
// read (the play index lives at the master's port), the output last written,
// and device events raised at the device's port of its master.
#include "base/_Zentrope/sim/device.hpp"

#include <string>

namespace zentrope::simdev {
namespace {

long long lengthOf(py::handle self, const char* name) { return toInt(self.attr(name)); }

[[noreturn]] void noPdIn(Call& call) {
  raiseNamed(call, "DriverException", py::str("Process data in is not available."));
}

[[noreturn]] void noPdOut(Call& call) {
  raiseNamed(call, "DriverException", py::str("Process data out is not available."));
}

// The device's master, for the operations that reach its per-port state
// without a plug-in check of their own: a device without one is not
// plugged in anywhere.
py::object masterOf(Call& call, py::handle self) {
  py::object master = self.attr(PYC_NAME("master"));
  if (!truthy(master) || self.attr(PYC_NAME("port")).is_none()) raiseFixed(call, "SimNotPluggedinException");
  return master;
}

bool isList(Call& call, py::handle value) { return truthy(kolbrand(call, "is_list")(value)); }

}  // namespace

py::object convertPdInRaw(Call& call) {
  auto [pdIn] = call.args<1>();
  py::object values = pdIn;
  bool several = false;
  if (isList(call, pdIn)) {
    py::object first = pdIn[py::int_(0)];
    several = PyBytes_Check(first.ptr()) || PyByteArray_Check(first.ptr()) || isList(call, first);
  }
  if (!several) {
    py::list one;
    one.append(pdIn);
    values = one;
  } else if (!PyList_Check(values.ptr())) {
    // A tuple or array cannot take the converted values in place.
    values = py::list(values);
  }
  py::object intType = call.global(PYC_NAME("int"));
  const Py_ssize_t count = py::len(values);
  // Converted in place, so not a snapshot: every access is bounds-checked, and
  // a list that an element's `__int__` shrinks ends the call in IndexError.
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object value = values[py::int_(i)];
    if (PyBytes_Check(value.ptr())) {
      values[py::int_(i)] = checked(PyByteArray_FromObject(value.ptr()));
    } else if (PyByteArray_Check(value.ptr())) {
      continue;
    } else if (isList(call, value)) {
      py::list numbers;
      for (py::handle element : snapshot(value)) numbers.append(intType(element));
      values[py::int_(i)] = checked(PyBytes_FromObject(numbers.ptr()));
    } else {
      pyclass::raiseBuiltin(PyExc_ValueError,
                            "Invalid raw data type: " + std::string(py::str(py::type::handle_of(value))));
    }
  }
  return values;
}

py::object setReadProcessData(Call& call) {
  auto [self, pdIn, invalid] = call.args<3>();
  self.attr(PYC_NAME("_checkPluggedIn"))();
  if (lengthOf(self, "pdInByteLength") <= 0) noPdIn(call);
  py::object values = pdIn;
  if (!values.is_none()) {
    if (PyTuple_Check(values.ptr())) values = py::list(values);
    values = call.global(PYC_NAME("SimCore")).attr(PYC_NAME("convertPdInRaw"))(values);
  }
  py::object flags = invalid;
  if (!isList(call, invalid)) {
    py::list one;
    one.append(invalid);
    flags = one;
  }
  py::object master = self.attr(PYC_NAME("master"));
  const py::int_ slot = portSlot(self.attr(PYC_NAME("port")));
  py::object status = master.attr(PYC_NAME("pdStatus"))[slot];
  py::object index = master.attr(PYC_NAME("pdIndex"));
  self.attr(PYC_NAME("pdIn")) = values;
  status[py::int_(1)] = flags;
  index[slot] = py::int_(-1);
  return py::none();
}

// The read stays inside the values even when the port's index was advanced
// by another device's longer list.
py::object readProcessData(Call& call) {
  auto [self] = call.args<1>();
  if (lengthOf(self, "pdInByteLength") <= 0) noPdIn(call);
  py::object values = self.attr(PYC_NAME("pdIn"));
  if (values.is_none() || py::len(values) == 0) noPdIn(call);
  py::object master = masterOf(call, self);
  const py::int_ slot = portSlot(self.attr(PYC_NAME("port")));
  py::object indexes = master.attr(PYC_NAME("pdIndex"));
  const long long count = static_cast<long long>(py::len(values));
  long long i = toInt(indexes[slot]);
  if (i < count - 1) {
    ++i;
    indexes[slot] = py::int_(i);
  } else if (i > count - 1) {
    i = count - 1;
    indexes[slot] = py::int_(i);
  }
  return checked(PyByteArray_FromObject(py::object(values[py::int_(i)]).ptr()));
}

py::object writeProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  const long long length = lengthOf(self, "pdOutByteLength");
  if (length <= 0) noPdOut(call);
  py::object value = pdOut;
  if (PyByteArray_Check(value.ptr())) value = checked(PyBytes_FromObject(value.ptr()));
  if (!PyBytes_Check(value.ptr()))
    raiseNamed(call, "DriverException", py::str("Process data out requires bytes data."));
  const long long given = static_cast<long long>(PyBytes_GET_SIZE(value.ptr()));
  if (given != length)
    raiseNamed(call, "DriverException",
               py::str("Process data out expects {} bit, data is {} bit.").format(length * 8, given * 8));
  self.attr(PYC_NAME("pdOut")) = value;
  return py::int_(0);
}

// The device's own write and read, whatever a subclass puts in front of them.
py::object transferProcessData(Call& call) {
  auto [self, pdOut] = call.args<2>();
  py::object core = call.global(PYC_NAME("SimCore"));
  core.attr(PYC_NAME("writeProcessData"))(self, pdOut);
  return core.attr(PYC_NAME("readProcessData"))(self);
}

py::object getWriteProcessData(Call& call) {
  auto [self] = call.args<1>();
  if (lengthOf(self, "pdOutByteLength") <= 0) noPdOut(call);
  return checked(PyByteArray_FromObject(self.attr(PYC_NAME("pdOut")).ptr()));
}

py::object setWriteProcessDataValid(Call& call) {
  auto [self, pdValid] = call.args<2>();
  py::object master = masterOf(call, self);
  master.attr(PYC_NAME("pdStatus"))[portSlot(self.attr(PYC_NAME("port")))][py::int_(2)] = pdValid;
  return py::int_(0);
}

py::object triggerEvent(Call& call) {
  auto [self, event, evtype, mode, source] = call.args<5>();
  self.attr(PYC_NAME("_checkPluggedIn"))();
  self.attr(PYC_NAME("master")).attr(PYC_NAME("triggerEvent"))(self.attr(PYC_NAME("port")), event, evtype, mode,
                                                                 source);
  return py::none();
}

}  // namespace zentrope::simdev
