// The driver enumerations: `SubAccMode`, `DrvEnum`, the port-model and
// event enumerations nested in IoddMasterDriver and Zentrope, and the port
// command and status enumerations of TmgUsbSerialMasterDriver. The few
// operations they carry live in framework/enumerations.cpp.
#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/framework/class_support.hpp"

#include <utility>

namespace zentrope {
namespace {

using Members = std::initializer_list<std::pair<const char*, long>>;

// Each member becomes a plain int class attribute, in list order, and the base named by the caller
// turns these attributes into members. With an Enum base, a second name with an equal value would
// become an alias of the first.
ClassSpec enumeration(const char* name, const char* base, const char* doc, Members members) {
  ClassSpec spec(name, {base}, doc);
  for (const auto& [member, value] : members) spec.attr(member, py::int_(value));
  return spec;
}

}  // namespace

// The base is plain Enum, not DrvEnum, so these members have neither the name-giving `__str__` nor
// `fromStr`.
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

// This is the base of the nested driver enumerations. `str()` of a member gives its name, and
// `fromStr` maps a name back to a member and raises ValueError for an unknown name.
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

// The values 0 to 2 number the three COM speeds; they are not the rates themselves.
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

// UNKNOWN is 256, outside the 0 to 10 range of the real modes. `activated` comes from the shared
// enumeration support.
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

// DISABLED is 0, so it is the only falsy member of this IntEnum.
ClassSpec dioModeEnum() {
  return enumeration("DioMode", "DrvEnum", "Digital input/output mode.",
                     {{"DISABLED", 0}, {"INPUT", 1}, {"OUTPUT", 2}, {"DIAGNOSTIC_INPUT", 3}, {"INVERTED_INPUT", 4}});
}

// ENABLED sets bit 7, and the three transfer modes add bit 0 (upload), bit 1 (download) or both:
// 0x83 = 0x80 | 0x01 | 0x02.
ClassSpec dataStorageCfgEnum() {
  return enumeration("DataStorageCfg", "DrvEnum", "Data Storage port config.",
                     {{"DISABLED", 0}, {"ENABLED", 0x80}, {"UPLOAD", 0x81}, {"DOWNLOAD", 0x82}, {"UPLOAD_DOWNLOAD", 0x83}})
      .method("hasUpload", "self", hasUpload)
      .method("hasUpOrDownload", "self", hasUpOrDownload);
}

// The values start at 1, so no command is 0.
ClassSpec dataStorageCmdEnum() {
  return enumeration("DataStorageCmd", "DrvEnum", "Data Storage command.", {{"UPLOAD", 1}, {"DOWNLOAD", 2}, {"CLEAR", 3}});
}

// The values carry the revision in hex digits: 0x10 for 1.0 and 0x11 for 1.1. This class supplies
// its own `fromStr` in place of DrvEnum's.
ClassSpec iolVersionEnum() {
  return enumeration("IolVersion", "DrvEnum", "IO-Link revision.", {{"IOL_10", 0x10}, {"IOL_11", 0x11}})
      .classmethod("fromStr", "cls, name", iolVersionFromStr);
}

// The levels run from 0 to 2, in the order NO_CHECK, COMPATIBLE, IDENTICAL.
ClassSpec inspectionLevelEnum() {
  return enumeration("InspectionLevel", "DrvEnum", "Inspection level (validation).",
                     {{"NO_CHECK", 0}, {"COMPATIBLE", 1}, {"IDENTICAL", 2}});
}

// This one is nested in Zentrope, like the other two event enumerations.
ClassSpec eventTypeEnum() {
  return enumeration("EventType", "DrvEnum", "Event type.", {{"NOTIFICATION", 1}, {"WARNING", 2}, {"ERROR", 3}});
}

// The values run from 1 to 3; no mode is 0.
ClassSpec eventModeEnum() {
  return enumeration("EventMode", "DrvEnum", "Event mode.", {{"SINGLE_SHOT", 1}, {"DISAPPEARED", 2}, {"APPEARED", 3}});
}

// DEVICE is 0 and MASTER is 1.
ClassSpec eventSourceEnum() {
  return enumeration("EventSource", "DrvEnum", "Event source.", {{"DEVICE", 0}, {"MASTER", 1}});
}

// The base is a plain IntEnum, so `str()` does not give the bare name here. The values start at 5.
ClassSpec portCommandEnum() {
  return enumeration("PortCommand", "IntEnum",
                     "Commands which are used to switch the actual state of a port via the\n"
                     "        function SM_SetCommand.\n"
                     "        Note that not all state changes are allowed at any time",
                     {{"FALLBACK", 5}, {"PD_OUT_VALID", 6}, {"PD_OUT_INVALID", 7}, {"OPERATE", 8}, {"RESTART", 9}});
}

// SS_MASK is 0x13, that is WRONGSENSOR | PREOPERATE | CONNECTED. A status of 0x09 (PDVALID |
// CONNECTED) masked with it gives 0x01, SS_CONNECTED.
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
