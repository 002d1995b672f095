// The class-level tables of the TMG master family: the port-mode maps between
// the driver enumerations and the codes of a TMG port configuration, and the
// texts of the TMG master events. TmgIpBaseDriver's class body makes them
// once; the TMG USB and ifm USB base drivers bind the same event table.
#include "base/_Zentrope/_Zentrope.hpp"

#include <utility>

namespace zentrope {
namespace {

using pyclass::BodyContext;

py::object masterDriverEnum(const BodyContext& body, const char* dotted) {
  return pyclass::resolveDotted(body.globals, body.namespace_, dotted);
}

}  // namespace

py::object tmgModeCQMap(const BodyContext& body) {
  py::object mode = masterDriverEnum(body, "IoddMasterDriver.Mode");
  py::dict map;
  map[py::none()] = 15;
  map[mode.attr("INACTIVE")] = 0;
  map[mode.attr("PREOPERATE")] = 1;
  // The three SIO input modes share C/Q code 3 and differ in the detail;
  // 'def' marks the entry that stands for code 3 when no detail matches.
  map[mode.attr("SIO_INPUT")] = py::make_tuple(3, 0, "def");
  map[mode.attr("SIO_DIAGNOSTIC_INPUT")] = py::make_tuple(3, 1);
  map[mode.attr("SIO_INVERTED_INPUT")] = py::make_tuple(3, 2);
  map[mode.attr("SIO_OUTPUT")] = 4;
  map[mode.attr("PREOPERATE_FALLBACK")] = 10;
  map[mode.attr("OPERATE_FALLBACK")] = 11;
  map[mode.attr("OPERATE")] = 12;
  map[mode.attr("FALLBACK")] = 13;
  return map;
}

py::object tmgModeDIOMap(const BodyContext& body) {
  py::object dio = masterDriverEnum(body, "IoddMasterDriver.DioMode");
  py::dict map;
  map[py::none()] = 15;
  for (const char* member : {"DISABLED", "INPUT", "OUTPUT", "DIAGNOSTIC_INPUT", "INVERTED_INPUT"}) {
    py::object key = dio.attr(member);
    // A DIO mode's TMG code is its own value, kept as a plain integer.
    map[key] = py::int_(key.cast<long>());
  }
  return map;
}

py::object tmgMasterEvents(const BodyContext&) {
  static constexpr std::pair<int, const char*> kTexts[] = {
      {0x02, "a frame with a CRC error has been received"},
      {0x10, nullptr},  // device disconnected: a prefix and two endings, below
      {0x1A, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"},
      {0x1B, "Retries have been detected"},
      {0x1E, "a short circuit has been detected on the C/Q line"},
      {0x1F, "there is an error in the Sensor supply"},
      {0x20, "there is an error in the Actor supply"},
      {0x21, "there is an error in the Power Supply of the IO-Link master"},
      {0x22, "an event is send if a port has been resetted"},
      {0x23, "fallback has been done successful, device is back in SIO state"},
      {0x24, "device has reached the preoperate state"},
      {0x28, "data storage come to the end, but there is no action, because the CRC was correct"},
      {0x29, "the sensor doesnt match the content in the data storage"},
      {0x2A, "the sensor parameters doesnt fit in the memory of the data storage"},
      {0x2B, "error in uploading the data storage"},
      {0x2C, "error in downloading the data storage"},
      {0x2F, "error in data storage function because the device is locked"},
      {0x32, "the parameter download has come to the end"},
      {0x33, "the parameter upload has come to the end"},
      {0x40, "process data input length dont match"},
      {0x41, "process data output length dont match"},
      {0x42, "device revision doesnt match"},
      {0x43, "vendor id is wrong V1.1 sensor"},
      {0x44, "device id is wrong V1.1 sensor"},
      {0x45, "vendor id is wrong V1.0 sensor"},
      {0x46, "device id is wrong V1.0 sensor"},
      {0x47, "serial number is wrong"},
      {0x48, "cycle time not matching"},
  };
  py::dict events;
  for (const auto& [code, text] : kTexts) {
    if (text) {
      events[py::int_(code)] = py::str(text);
    } else {
      events[py::int_(code)] = py::make_tuple("Device has been disconnected: ", "line break", "device is in operate");
    }
  }
  return events;
}

py::object sharedTmgMasterEvents(const BodyContext& body) {
  return pyclass::resolveDotted(body.globals, body.namespace_, "TmgIpBaseDriver._masterEvents");
}

}  // namespace zentrope
