// Port selection and port modes: a caller's port selection turned into port
// numbers, the master's ports with or without a device driver, the modes of
// a selection read and set through the family's own operations, and the
// check of a device-validation setting.
#include "base/_Zentrope/master/master.hpp"

namespace zentrope::master {

namespace {

bool isListOrSubclass(py::handle value) { return PyList_Check(value.ptr()) != 0; }

// `list(range(count))`.
py::list portRange(Call& call, py::handle count) { return snapshot(call.global("range")(count)); }

// `sequence[index]`, with the interpreter's IndexError for an empty list.
py::object item(py::handle sequence, Py_ssize_t index) { return checked(PySequence_GetItem(sequence.ptr(), index)); }

}  // namespace

Py_ssize_t requirePort(Call& call, py::handle self, py::handle port) {
  if (!PyIndex_Check(port.ptr())) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(port.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object number = checked(PyNumber_Index(port.ptr()));
  py::object numPorts = self.attr(PYC_NAME("numPorts"));
  const int below = PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_LT);
  const int inside = below == 0 ? PyObject_RichCompareBool(number.ptr(), numPorts.ptr(), Py_LT) : 0;
  if (below < 0 || inside < 0) throw py::error_already_set();
  if (!inside) {
    const int simulated = PyObject_IsInstance(self.ptr(), call.global("SimMasterCore").ptr());
    if (simulated < 0) throw py::error_already_set();
    const char* format = simulated ? "Simulation master \"{}\" has no port {}." : "Master {} has no port {}.";
    refuse(call, py::str(format).format(self.attr(PYC_NAME("address")), number));
  }
  return PyLong_AsSsize_t(number.ptr());
}

void requirePorts(Call& call, py::handle self, py::handle ports) {
  // A copy: a port's `__index__` may change the caller's list.
  py::list listed = checked(PySequence_List(ports.ptr()));
  for (std::size_t i = 0, n = listed.size(); i < n; ++i) requirePort(call, self, py::object(listed[i]));
}

py::object _parsePorts(Call& call) {
  auto [self, ports, data] = call.args<3>();
  if (ports.is_none()) {
    if (isListOrSubclass(data)) return portRange(call, py::int_(py::len(data)));
    return portRange(call, self.attr(PYC_NAME("numPorts")));
  }

  py::list selected;
  py::object arrayType = call.global("array").attr(PYC_NAME("array"));
  const bool several = PyList_Check(ports.ptr()) || PyTuple_Check(ports.ptr()) ||
                       PyObject_IsInstance(ports.ptr(), arrayType.ptr()) == 1;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (several) {
    // A port's `__index__` may change the caller's list.
    for (py::handle port : snapshot(ports)) selected.append(checked(PyNumber_Long(port.ptr())));
  } else {
    selected.append(checked(PyNumber_Long(ports.ptr())));
  }

  // Only -numPorts .. -1 count from the end; anything else goes on as it is
  // and fails, if at all, in the operation that uses the port.
  py::object numPorts = self.attr(PYC_NAME("numPorts"));
  const py::int_ zero(0);
  // `selected` is this call's own list: nothing else can change it.
  for (Py_ssize_t i = 0, n = static_cast<Py_ssize_t>(selected.size()); i < n; ++i) {
    py::object port = selected[i];
    if (port < zero && !(port < -numPorts)) selected[i] = port + numPorts;
  }
  return selected;
}

py::object _getPorts(Call& call) {
  auto [self, onlyConnected] = call.args<2>();
  py::object numPorts = self.attr(PYC_NAME("numPorts"));
  if (onlyConnected.is_none()) return portRange(call, numPorts);

  py::object registry = call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers"));
  py::object table = registry.attr(PYC_NAME("getPorts"))(self.attr(PYC_NAME("address")));
  py::list withDriver = snapshot(table);
  if (truthy(onlyConnected)) return withDriver;

  py::list without;
  // Both lists are this call's own: a port key's `__eq__` cannot change them.
  for (py::handle port : portRange(call, numPorts))
    if (!withDriver.contains(port)) without.append(port);
  return without;
}

py::object getPortModes(Call& call) {
  auto [self, ports] = call.args<2>();
  py::list selected = snapshot(self.attr(PYC_NAME("_parsePorts"))(ports));
  py::object getPortMode = self.attr(PYC_NAME("getPortMode"));
  // A list (or None) asks for a list; one port, a tuple or an array for the
  // mode of the first selected port alone.
  if (ports.is_none() || isListOrSubclass(ports)) {
    py::list modes;
    for (py::handle port : selected) modes.append(getPortMode(port));  // a snapshot
    return modes;
  }
  return getPortMode(item(selected, 0));
}

py::object setPortModes(Call& call) {
  auto [self, ports, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did, inBytes, outBytes] = call.args<11>();
  py::list selected = snapshot(self.attr(PYC_NAME("_parsePorts"))(ports));
  py::object setPortConfig = self.attr(PYC_NAME("setPortConfig"));
  const Py_ssize_t count = py::len(selected);
  // The family sees exactly one call with lastPort true, and it comes last;
  // an empty selection configures nothing and ends in IndexError.
  for (Py_ssize_t i = 0; i + 1 < count; ++i)
    setPortConfig(item(selected, i), pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                  py::arg("lastPort") = false);
  setPortConfig(item(selected, -1), pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did,
                py::arg("lastPort") = true);
  return py::none();
}

py::object checkValidationCfg(Call& call) {
  auto [inspLevel, vid, did] = call.args<3>();
  py::object noCheck = call.global("IoddMasterDriver").attr(PYC_NAME("InspectionLevel")).attr(PYC_NAME("NO_CHECK"));
  if (inspLevel.not_equal(noCheck) && (!truthy(vid) || !truthy(did)))
    pyclass::raiseBuiltin(PyExc_ValueError,
                          "No vendor and device ID specified along with \"compatible\" inspection level.");
  return py::none();
}

}  // namespace zentrope::master
