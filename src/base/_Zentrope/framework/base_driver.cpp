// IoddBaseDriver, the root of the base-driver tree: construction, the active
// flag with close and finalisation, the JSON text, master records and
// targets, statistics; plus the helpers the concrete base drivers share.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/master/master.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zentrope::framework {
namespace {

py::object baseDriverClass(Call& c) { return c.global(PYC_NAME("IoddBaseDriver")); }

py::object ownClass(py::handle self) { return py::reinterpret_borrow<py::object>(py::type::handle_of(self)); }

}  // namespace

// --- Helpers -------------------------------------------------------------------

py::str fill(const char* format, py::handle value) {
  return pyclass::checked(PyUnicode_Format(py::str(format).ptr(), py::make_tuple(value).ptr()));
}

py::object commonDrivers(Call& c) { return baseDriverClass(c).attr(PYC_NAME("commonDrivers")); }

void raiseDriverException(Call& c, py::handle message) {
  pyclass::raise(c.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("DriverException")), message);
}

std::string jsonKind(py::handle value) {
  PyObject* object = value.ptr();
  if (PyDict_Check(object)) return "an object";
  if (PyList_Check(object)) return "a list";
  if (PyUnicode_Check(object)) return "a string";
  if (PyBool_Check(object)) return "true or false";
  if (PyLong_Check(object) || PyFloat_Check(object)) return "a number";
  if (object == Py_None) return "null";
  return std::string("a ") + Py_TYPE(object)->tp_name;
}

py::object jsonRecord(Call& c, const char* typeKey, py::handle data) {
  py::dict outer;
  outer[typeKey] = data;
  return c.global(PYC_NAME("json")).attr(PYC_NAME("dumps"))(outer, py::arg("indent") = 4,
                                                            py::arg("ensure_ascii") = false);
}

void refuseSecondInstance(Call& c, py::handle self) {
  if (!truthy(commonDrivers(c).attr(PYC_NAME("checkBaseDriverActive"))(ownClass(self)))) return;
  raiseDriverException(c, fill("%s already active.", self.attr(PYC_NAME("driverName"))()));
}

bool baseClosed(py::handle baseDrv) {
  py::object active = pyclass::optionalAttr(baseDrv, "_active");
  return active && !truthy(active);
}

void refuseClosedBase(Call& c, py::handle master) {
  raiseDriverException(c, fill("No driver registered for %s.", master.attr(PYC_NAME("driverName"))()));
}

void activateAndRegister(Call& c, py::handle self) {
  self.attr(PYC_NAME("_active")) = py::bool_(true);
  commonDrivers(c).attr(PYC_NAME("addBaseDriver"))(self);
}

namespace {

// The closes under way, as (base driver, closing thread), for a close that
// has to wait for one. Borrowed: each entry's BaseClosing owns both. Read
// and changed with the GIL held.
std::vector<std::pair<PyObject*, PyObject*>> closesUnderWay;

py::object closeLock(Call& c, py::handle self) {
  py::object lock = pyclass::optionalAttr(self, "_closeLock");
  if (lock && !lock.is_none()) return lock;
  py::object made = c.global(PYC_NAME("threading")).attr(PYC_NAME("RLock"))();
  py::object dict = checked(PyObject_GenericGetDict(self.ptr(), nullptr));
  // Two threads that both found none keep the same one.
  PyObject* kept = PyDict_SetDefault(dict.ptr(), PYC_NAME("_closeLock").ptr(), made.ptr());
  if (kept == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(kept);
}

py::object closingThread(py::handle self) {
  for (const auto& [base, thread] : closesUnderWay)
    if (base == self.ptr()) return py::reinterpret_borrow<py::object>(thread);
  return py::none();
}

}  // namespace

BaseClosing::BaseClosing(Call& c, py::handle self)
    : self_(py::reinterpret_borrow<py::object>(self)),
      thread_(c.global(PYC_NAME("threading")).attr(PYC_NAME("current_thread"))()) {
  py::object lock = closeLock(c, self);
  guard_.emplace(lock, pyclass::LockGuard::TryOnce{});
  if (!guard_->held()) {
    guard_.reset();
    if (master::inLifecycleStep()) return;
    py::object owner = closingThread(self);
    std::optional<master::WaitUnderWay> waiting;
    if (!owner.is_none()) waiting.emplace(thread_, owner);
    guard_.emplace(lock);
  }
  if (closingThread(self).is_none()) {
    closesUnderWay.emplace_back(self_.ptr(), thread_.ptr());
    outermost_ = true;
  }
}

BaseClosing::~BaseClosing() {
  if (!outermost_) return;
  auto found = std::find(closesUnderWay.begin(), closesUnderWay.end(), std::make_pair(self_.ptr(), thread_.ptr()));
  if (found != closesUnderWay.end()) closesUnderWay.erase(found);
}

py::object getDriverInfo(Call& c) {
  auto [self] = c.args<1>();
  py::dict info;
  info["name"] = self.attr(PYC_NAME("driverName"))();
  info["version"] = self.attr(PYC_NAME("_version"));
  info["build"] = self.attr(PYC_NAME("_build"));
  info["date"] = self.attr(PYC_NAME("_datum"));
  return info;
}

// --- IoddBaseDriver ----------------------------------------------------------------

// The arguments are for the concrete drivers; the root keeps neither.
py::object baseDriverInit(Call& c) {
  auto [self, driverPaths, options] = c.args<3>();
  requireOptions(options);
  self.attr(PYC_NAME("_threadLock")) = master::newDriverLock(c);
  return py::none();
}

py::object getDriverVersion(Call& c) {
  auto [self] = c.args<1>();
  return self.attr(PYC_NAME("getDriverInfo"))()[py::str("version")];
}

py::object connect(Call& c) {
  auto [self, target, options] = c.args<3>();
  return self.attr(PYC_NAME("getMaster"))(target, options, py::arg("connect") = true);
}

py::object refreshOptions(Call& c) {
  auto [self, options] = c.args<2>();
  return py::none();
}

py::object isValid(Call& c) {
  auto [self] = c.args<1>();
  return self.attr(PYC_NAME("_active"));
}

// `_active` goes first: the registry's forced removal closes a driver that is
// still active, and this one must not be entered a second time.
//
// Before the registry takes the masters down, each is closed for good: a
// connect under way on another thread finishes first, so the registry finds
// it connected and disconnects it, and no connect is accepted afterwards.
// Code running under a master lock cannot close: it would wait for a connect
// that waits for that lock.
//
// A close that waited for another thread's finds the class removed and only
// marks the driver inactive, as a repeated close does.
py::object close(Call& c) {
  auto [self] = c.args<1>();
  master::refuseCloseUnderMasterLock(c, self);
  BaseClosing closing(c, self);
  if (!closing.proceeds()) return py::none();
  self.attr(PYC_NAME("_active")) = py::bool_(false);
  py::object registry = commonDrivers(c);
  py::object cls = ownClass(self);
  if (truthy(registry.attr(PYC_NAME("checkBaseDriverActive"))(cls))) {
    std::vector<py::object> closed;
    // A new list: a master's lock may run Python code.
    for (py::handle address : snapshot(registry.attr(PYC_NAME("getDriverAddresses"))(cls))) {
      py::object master = registry.attr(PYC_NAME("getMasterDriver"))(address);
      py::object base = pyclass::optionalAttr(master, "baseDrv");
      if (base && base.is(self)) {
        master::closeForGood(c, master);
        closed.push_back(master);
      }
    }
    // The forced removal goes on past a master whose disconnect fails, and
    // that disconnect may have stopped before its timers: none of them runs
    // on after the close, whatever failed.
    auto endTimers = [&] {
      for (const py::object& master : closed) master::endTimersOf(c, master);
    };
    try {
      registry.attr(PYC_NAME("removeBaseDriver"))(cls, py::arg("force") = true);
    } catch (py::error_already_set& e) {
      try {
        endTimers();
      } catch (py::error_already_set& later) {
        if (!later.matches(PyExc_Exception)) throw;
      }
      throw;
    }
    endTimers();
  }
  return py::none();
}

py::object getStat(Call& c) {
  auto [self, address, port] = c.args<3>();
  py::object statistics = baseDriverClass(c).attr(PYC_NAME("globalStat"));
  if (port.is_none()) return statistics.attr(PYC_NAME("getMasterStatistics"))(self, address);
  return statistics.attr(PYC_NAME("getDevStatistics"))(self, port, address);
}

py::object genMasterBridge(Call& c) {
  auto [self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, fwVersion, serialNumber,
        special, masterDrv] = c.args<13>();
  return c.global(PYC_NAME("IoddMasterBridge"))(self, address, mac, vendorId, deviceId, name, vendor, productName,
                                                productCode, fwVersion, serialNumber, special, masterDrv);
}

// A driver still active when it is collected closes itself. Errors go to the
// interpreter, which reports them as ignored.
py::object baseDriverDel(Call& c) {
  auto [self] = c.args<1>();
  if (truthy(self.attr(PYC_NAME("_active")))) self.attr(PYC_NAME("close"))();
  return py::none();
}

// The type key is the root's for every base driver.
py::object baseDriverRepr(Call& c) {
  auto [self] = c.args<1>();
  if (!truthy(self.attr(PYC_NAME("_active")))) return jsonRecord(c, "IoddBaseDriver", py::str("invalid"));
  py::dict data;
  data["libaryName"] = self.attr(PYC_NAME("driverName"))();
  data["driverInfo"] = c.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("undefIfNone"))(
      self.attr(PYC_NAME("getDriverInfo"))());
  return jsonRecord(c, "IoddBaseDriver", data);
}

// A master is named by its address or by its discovery record; anything else
// is refused naming the argument.
py::object targetToAddress(Call& c) {
  auto [target] = c.args<1>();
  if (PyUnicode_Check(target.ptr())) return target;
  if (py::isinstance(target, c.global(PYC_NAME("IoddMasterBridge")))) return target.attr(PYC_NAME("address"));
  PyErr_Format(PyExc_TypeError, "target must be a master address (str) or an IoddMasterBridge, not %.200s",
               Py_TYPE(target.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace zentrope::framework
