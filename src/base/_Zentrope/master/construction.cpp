// The construction of every master driver, with its two options, the lock
// assertion its operations rely on, and the class-level answers of the root
// about event checking. The lock guard is in master_lock.cpp.
#include "base/_Zentrope/master/master.hpp"
#include "base/_Zentrope/framework/framework.hpp"

#include <algorithm>
#include <vector>

namespace zentrope::master {

namespace {

// `[value] * count`, with the interpreter's errors for a count that is not
// an integer.
py::object repeated(py::object value, py::handle count) {
  py::list one;
  one.append(std::move(value));
  return pyclass::checked(PyNumber_Multiply(one.ptr(), count.ptr()));
}

py::object collectionSizeItem(py::handle value) {
  py::object size = pyclass::checked(PyNumber_Long(value.ptr()));
  if (size < py::int_(0)) {
    py::object text = pyclass::checked(
        PyUnicode_Format(py::str("Event collection size must not be negative: %s").ptr(), py::make_tuple(size).ptr()));
    pyclass::raiseBuiltin(PyExc_ValueError, text.cast<std::string>());
  }
  return size;
}

// A period given as a number stays as given; anything else (a text from a
// configuration file, say) is converted once, here, with `float()`.
py::object eventCheckPeriodOption(py::handle value) {
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return pyclass::checked(PyNumber_Float(value.ptr()));
}

void set(py::handle self, const char* name, py::object value) {
  if (PyObject_SetAttr(self.ptr(), pyclass::name(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

void refuse(Call& call, py::handle message) {
  pyclass::raise(call.global("Kolbrand").attr(PYC_NAME("DriverException")), message);
}

py::object eventCollectionSize(py::handle value) {
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    py::list sizes;
    for (py::handle item : snapshot(value)) sizes.append(collectionSizeItem(item));
    return sizes;
  }
  return collectionSizeItem(value);
}

py::object masterDriverInit(Call& call) {
  auto [self, baseDrv, address, options, connect] = call.args<5>();
  framework::requireOptions(options);
  // `connect` is for the families' constructors: this part connects nothing.
  (void)connect;

  if (truthy(address)) {
    py::object registry = call.global("IoddBaseDriver").attr(PYC_NAME("commonDrivers"));
    if (truthy(registry.attr(PYC_NAME("checkMasterDriver"))(address))) {
      py::str name(self.attr(PYC_NAME("driverName"))());
      py::str where(address);
      refuse(call, py::str("{} master already active for \"{}\"").format(name, where));
    }
  }

  set(self, "_connected", py::bool_(false));
  set(self, "baseDrv", baseDrv);
  set(self, "address", address);
  set(self, "numPorts", py::int_(0));
  set(self, "_masterInfo", py::none());
  set(self, "_inspLevels", py::list());
  set(self, "_dioPorts", py::list());
  set(self, "commands", py::none());

  py::object lock = newDriverLock(call);
  set(self, "_threadLock", lock);
  set(self, "_commThreadLock", lock);

  py::object opts = options.is_none() ? py::dict() : options;
  py::object get = opts.attr(PYC_NAME("get"));

  set(self, "_eventCallback", py::none());
  set(self, "_eventCallbacks", py::none());
  set(self, "_eventCollectionSizes", eventCollectionSize(get("eventCollectionSize", 10)));
  set(self, "_eventCollections", py::none());
  py::object deque = call.global("deque");
  set(self, "eventCollectionOrder", deque());
  set(self, "_eventTimer", py::none());
  set(self, "_waitEvents", py::dict());
  set(self, "_waitEventRets", py::dict());
  set(self, "eventOrder", deque());

  // The family's minimum applies: a family without events always gets 0, and
  // a requested period below the minimum (0 and negative ones included)
  // becomes the minimum, so the option cannot switch event checking off.
  py::object minimum = self.attr(PYC_NAME("getMinEventCheckPeriod"))();
  set(self, "_eventCheckPeriod", eventCheckPeriodOption(get("eventCheckPeriod", 0.5)));
  if (!truthy(minimum) || py::object(self.attr(PYC_NAME("_eventCheckPeriod"))) < minimum)
    set(self, "_eventCheckPeriod", minimum);

  set(self, "_pdTimer", py::none());
  set(self, "_pdIodd", py::none());
  set(self, "_pdFile", py::none());
  set(self, "_pdTimeFormat", py::str(""));
  set(self, "_pdWriter", py::none());
  set(self, "_pdStartTime", py::none());
  set(self, "_pdSampleTimeMs", py::none());
  set(self, "_pdTimedReading", py::bool_(false));
  set(self, "_pdPort", py::none());
  set(self, "_pdDelta", py::none());
  set(self, "_pdTable", py::none());
  set(self, "_pdMaxNum", py::int_(0));

  set(self, "stat", py::none());
  return py::none();
}

py::object commonMasterDriverInit(Call& call) {
  auto [self, baseDrv, address, options, connect, numPorts] = call.args<6>();
  framework::requireOptions(options);
  // The per-port lists exist before the root's construction runs.
  set(self, "_portsActivated", repeated(py::bool_(false), numPorts));
  set(self, "_portModes", repeated(py::none(), numPorts));
  set(self, "_status", repeated(py::int_(0), numPorts));
  call.global("IoddMasterDriver").attr(PYC_NAME("__init__"))(self, baseDrv, address, options, connect);
  set(self, "numPorts", numPorts);
  set(self, "_inspLevels", repeated(py::none(), numPorts));
  return py::none();
}

py::object _checkLock(Call& call) {
  auto [self] = call.args<1>();
  // Held by any thread will do: a plain lock does not know its holder.
  if (!truthy(threadLock(self).attr(PYC_NAME("locked"))())) refuse(call, py::str(kApplicationError));
  return py::none();
}

py::object getMinEventCheckPeriod(Call&) { return py::float_(0.1); }

py::object isSpeedSlow(Call&) { return py::bool_(false); }

}  // namespace zentrope::master
