// The driver enumerations: `SubAccMode`, `DrvEnum`, the port-model and
// event enumerations nested in IoddMasterDriver and Zentrope, and the port
// command and status enumerations of TmgUsbSerialMasterDriver, with the few
// operations they carry.
#include "base/_Zentrope/_Zentrope.hpp"

#include <utility>

namespace zentrope {
namespace {

using Members = std::initializer_list<std::pair<const char*, long>>;

ClassSpec enumeration(const char* name, const char* base, const char* doc, Members members) {
  ClassSpec spec(name, {base}, doc);
  for (const auto& [member, value] : members) spec.attr(member, py::int_(value));
  return spec;
}

// Raise `type(message)` as if from inside an `except` block that caught
// `handled`: the new error keeps `handled`, with the traceback of where it
// was raised, as its context, so the report reads "During handling of the
// above exception ..." and still shows where the lookup failed.
[[noreturn]] void raiseWhileHandling(PyObject* type, py::handle message, py::error_already_set& handled) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
  py::object context = handled.value();
  if (handled.trace() && PyExceptionInstance_Check(context.ptr()))
    PyException_SetTraceback(context.ptr(), handled.trace().ptr());
  PyException_SetContext(exc.ptr(), context.release().ptr());
  PyErr_Restore(py::handle(type).inc_ref().ptr(), exc.release().ptr(), nullptr);
  throw py::error_already_set();
}

py::object memberName(Call& c) { return c.self().attr(PYC_NAME("name")); }

// The member of `cls` named `name`, letter case aside. Any ordinary failure
// of the lookup becomes the one ValueError; KeyboardInterrupt, SystemExit and
// the like are not lookup failures and pass through.
py::object drvEnumFromStr(Call& c) {
  py::handle cls = c.arg(0);
  py::handle name = c.arg(1);
  try {
    py::object upper = name.attr(PYC_NAME("upper"))();
    PyObject* member = PyObject_GetItem(cls.ptr(), upper.ptr());
    if (!member) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(member);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("%S '%S' not defined", py::object(cls.attr(PYC_NAME("__name__"))).ptr(), name.ptr()));
    if (!text) throw py::error_already_set();
    raiseWhileHandling(PyExc_ValueError, text, e);
  }
}

py::object masterDriverEnum(Call& c, const char* enumName) {
  return c.global("IoddMasterDriver").attr(enumName);
}

py::object modeActivated(Call& c) {
  py::object self = c.self();
  py::object mode = masterDriverEnum(c, "Mode");
  if (self.equal(mode.attr("OPERATE"))) return py::bool_(true);
  if (self.equal(mode.attr("PREOPERATE"))) return py::bool_(true);
  return py::bool_(false);
}

py::object hasUpload(Call& c) { return py::bool_((c.self().cast<long>() & 1) > 0); }
py::object hasUpOrDownload(Call& c) { return py::bool_((c.self().cast<long>() & 3) > 0); }

// Revision texts "1.0" and "1.1" name IOL_10 and IOL_11; everything else is
// looked up by member name.
py::object iolVersionFromStr(Call& c) {
  py::handle cls = c.arg(0);
  py::object name = c[1];
  if (name.equal(py::str("1.0")) || name.equal(py::str("1.1"))) {
    const double revision = py::float_(name).cast<double>();
    const long digits = static_cast<long>(revision * 10);
    return cls.attr(PYC_NAME("fromStr"))(py::str("IOL_" + std::to_string(digits)));
  }
  py::object iolVersion = masterDriverEnum(c, "IolVersion");
  py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
  return super(iolVersion, cls).attr(PYC_NAME("fromStr"))(name);
}

// The text of a port status; the flags outside the status mask have none.
py::object sensorStatusRepr(Call& c) {
  py::object status = c.global("TmgUsbSerialMasterDriver").attr("SensorStatus");
  py::dict texts;
  texts[status.attr("SS_LOST")] = "connection lost";
  texts[status.attr("SS_CONNECTED")] = "connected";
  texts[status.attr("SS_PREOPERATE")] = "preoperate";
  texts[status.attr("SS_WRONGSENSOR")] = "wrong sensor";
  PyObject* text = PyDict_GetItemWithError(texts.ptr(), c.arg(0).ptr());
  if (text) return py::reinterpret_borrow<py::object>(text);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::str("unknown");
}

}  // namespace

ClassSpec subAccModeClass() {
  return enumeration("SubAccMode", "Enum",
                     "Sub index access mode.\n"
                     "\n"
                     "    NONE            = No sub index access\n"
                     "    DIRECT          = Direct sub index access\n"
                     "    INDIRECT_RECORD = Indirect (emulated) record sub index access\n"
                     "    INDIRECT_ARRAY  = Indirect (emulated) array sub index access\n"
                     "    ",
                     {{"NONE", 0}, {"DIRECT", 1}, {"INDIRECT_RECORD", 2}, {"INDIRECT_ARRAY", 3}});
}

ClassSpec drvEnumClass() {
  return ClassSpec("DrvEnum", {"IntEnum"}, "Base driver enum class")
      .method("__str__", "self", memberName, "Returns the enum name")
      .classmethod("fromStr", "cls, name", drvEnumFromStr,
                   "Enum to string.\n"
                   "\n"
                   "        Returns:\n"
                   "            uppercase name (str)\n"
                   "\n"
                   "        Raises:\n"
                   "            ValueError: not defined\n"
                   "        ");
}

ClassSpec baudRateEnum() {
  return enumeration("BaudRate", "DrvEnum",
                     "Baud rate.\n"
                     "\n"
                     "        COM1 = 4.8 kbit/s\n"
                     "        COM2 = 38.4 kbit/s\n"
                     "        COM3 = 230.4 kbit/s\n"
                     "        ",
                     {{"COM1", 0}, {"COM2", 1}, {"COM3", 2}});
}

ClassSpec modeEnum() {
  return enumeration("Mode", "DrvEnum", "IO-Link port mode.",
                     {{"INACTIVE", 0},
                      {"SIO_INPUT", 1},
                      {"SIO_INVERTED_INPUT", 2},
                      {"SIO_DIAGNOSTIC_INPUT", 3},
                      {"SIO_OUTPUT", 4},
                      {"STARTUP", 5},
                      {"PREOPERATE", 6},
                      {"PREOPERATE_FALLBACK", 7},
                      {"OPERATE", 8},
                      {"OPERATE_FALLBACK", 9},
                      {"FALLBACK", 10},
                      {"UNKNOWN", 256}})
      .method("activated", "self", modeActivated);
}

ClassSpec dioModeEnum() {
  return enumeration("DioMode", "DrvEnum", "Digital input/output mode.",
                     {{"DISABLED", 0}, {"INPUT", 1}, {"OUTPUT", 2}, {"DIAGNOSTIC_INPUT", 3}, {"INVERTED_INPUT", 4}});
}

ClassSpec dataStorageCfgEnum() {
  return enumeration("DataStorageCfg", "DrvEnum", "Data Storage port config.",
                     {{"DISABLED", 0}, {"ENABLED", 0x80}, {"UPLOAD", 0x81}, {"DOWNLOAD", 0x82}, {"UPLOAD_DOWNLOAD", 0x83}})
      .method("hasUpload", "self", hasUpload)
      .method("hasUpOrDownload", "self", hasUpOrDownload);
}

ClassSpec dataStorageCmdEnum() {
  return enumeration("DataStorageCmd", "DrvEnum", "Data Storage command.", {{"UPLOAD", 1}, {"DOWNLOAD", 2}, {"CLEAR", 3}});
}

ClassSpec iolVersionEnum() {
  return enumeration("IolVersion", "DrvEnum", "IO-Link revision.", {{"IOL_10", 0x10}, {"IOL_11", 0x11}})
      .classmethod("fromStr", "cls, name", iolVersionFromStr);
}

ClassSpec inspectionLevelEnum() {
  return enumeration("InspectionLevel", "DrvEnum", "Inspection level (validation).",
                     {{"NO_CHECK", 0}, {"COMPATIBLE", 1}, {"IDENTICAL", 2}});
}

ClassSpec eventTypeEnum() {
  return enumeration("EventType", "DrvEnum", "Event type.", {{"NOTIFICATION", 1}, {"WARNING", 2}, {"ERROR", 3}});
}

ClassSpec eventModeEnum() {
  return enumeration("EventMode", "DrvEnum", "Event mode.", {{"SINGLE_SHOT", 1}, {"DISAPPEARED", 2}, {"APPEARED", 3}});
}

ClassSpec eventSourceEnum() {
  return enumeration("EventSource", "DrvEnum", "Event source.", {{"DEVICE", 0}, {"MASTER", 1}});
}

ClassSpec portCommandEnum() {
  return enumeration("PortCommand", "IntEnum",
                     "Commands which are used to switch the actual state of a port via the\n"
                     "        function SM_SetCommand.\n"
                     "        Note that not all state changes are allowed at any time",
                     {{"FALLBACK", 5}, {"PD_OUT_VALID", 6}, {"PD_OUT_INVALID", 7}, {"OPERATE", 8}, {"RESTART", 9}});
}

ClassSpec sensorStatusEnum() {
  // Defined in this order, not by value: the mask of the three states comes
  // before the two flags outside it.
  return enumeration("SensorStatus", "IntEnum", "Sensor Status",
                     {{"SS_LOST", 0},
                      {"SS_CONNECTED", 1},
                      {"SS_PREOPERATE", 2},
                      {"SS_WRONGSENSOR", 0x10},
                      {"SS_MASK", 0x13},
                      {"SS_EVENTAVAILABLE", 4},
                      {"SS_PDVALID", 8}})
      .method("__repr__", "self", sensorStatusRepr, "returns the sensor status as string");
}

}  // namespace zentrope
