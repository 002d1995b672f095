// The web-server information of a Balluff master: which web firmware
// generation it runs, the identification rows of that generation, and the
// master info made of the TMG identification, those rows and the log page's
// web version, uptime and free flash space.
//
// Everything read here is optional: a master whose web server is off or
// serves another layout still has its TMG identification, so the reads are
// guarded and leave out what they cannot find.
#include "base/_Zentrope/balluff/balluff.hpp"

#include <string_view>

namespace zentrope::tmg::balluff {
namespace {

py::object rowSearchText(std::string_view label) { return py::str(">" + std::string(label) + ":<"); }

// One row value per label, in the generation's order.
template <std::size_t N>
void readRows(py::handle self, py::handle lines, const std::array<std::string_view, N>& labels, py::dict& info) {
  for (std::string_view label : labels) {
    py::object value = findItem(self, lines, kRowValue, rowSearchText(label));
    std::string_view key = label == kOrderCodeLabel ? kProductCodeKey : label;
    info[py::str(key)] = value;
  }
}

void setFieldNames(py::handle self, int generation) {
  const WebFieldNames& names = fieldNamesOf(generation);
  self.attr("_strEventFlag") = py::str(names.eventFlag);
  self.attr("_strEvent") = py::str(names.event);
  self.attr("_strStatus") = py::str(names.status);
  self.attr("_strApplTag") = py::str(names.applTag);
  self.attr("_strVendorName") = py::str(names.vendorName);
  self.attr("_strSysUptime") = py::str(names.sysUptime);
}

py::object webInfo(py::handle self) {
  py::object getHtml = self.attr(PYC_NAME("_getHtml"));
  // The start page carries more than ASCII in places no value is read from.
  py::object startLines = getHtml("/", "ascii", "ignore");

  py::object productName = py::str("");
  try {
    productName = findItem(self, startLines, kStartPageProductName);
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
  }

  int generation = kGeneration2016;
  try {
    findItem(self, startLines, kGenerationProbe);
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
    generation = kGeneration2013;
  }
  self.attr("_FwMode") = generation;

  py::dict info;
  py::object rowLines;
  if (generation <= kGeneration2013) {
    rowLines = getHtml("/home.htm");
  } else {
    rowLines = startLines;
    if (!pyclass::truthy(productName)) {
      productName = findItem(self, getHtml("/js/BniData.js"), kScriptProductName);
      generation = kGeneration2017;
      self.attr("_FwMode") = generation;
    }
  }
  info["Product Name"] = productName;
  if (generation <= kGeneration2013) {
    readRows(self, rowLines, kRowLabels2013, info);
  } else {
    readRows(self, rowLines, kRowLabels2016, info);
  }
  info["PLC Connection"] = findItem(self, rowLines, kPlcConnection);
  setFieldNames(self, generation);
  return info;
}

// The version row of the log page, or the revision script's text and
// number joined; nothing when neither is there.
py::object webVersion(py::handle self, py::handle logLines) {
  try {
    return findItem(self, logLines, kWebVersion);
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
  }
  try {
    py::object text = findItem(self, logLines, kRevisionText);
    py::object number = findItem(self, self.attr(PYC_NAME("_getHtml"))("/js/SvnRev.js"), kRevisionNumber);
    return pyclass::checked(PyNumber_Add(text.ptr(), number.ptr()));
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
  }
  return py::none();
}

// The log page's entries, each only when the ones before it were read:
// "Web Version", "System uptime secs" (milliseconds on the page) and "Free
// flash space". The uptime label is the generation's, known only after a
// complete read of the web information.
void addLogPageEntries(py::handle self, py::handle info) {
  py::object logLines = self.attr(PYC_NAME("_getHtml"))("/log.htm");
  py::object version = webVersion(self, logLines);
  if (!version.is_none()) info[py::str("Web Version")] = version;
  py::object uptime = findItem(self, logLines, kUptime, self.attr(PYC_NAME("_strSysUptime")));
  py::object milliseconds = pyclass::checked(PyNumber_Long(uptime.ptr()));
  info[py::str("System uptime secs")] =
      pyclass::checked(PyNumber_TrueDivide(milliseconds.ptr(), py::float_(1000.0).ptr()));
  info[py::str("Free flash space")] = findItem(self, logLines, kFreeFlash);
}

}  // namespace

py::object getMasterWebServerInfo(Call& call) {
  auto [self] = call.args<1>();
  try {
    return webInfo(self);
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
    return py::none();
  }
}

py::object getMasterInfo(Call& call) {
  auto [self] = call.args<1>();
  py::object info = call.super().attr(PYC_NAME("getMasterInfo"))();
  py::object web = self.attr(PYC_NAME("getMasterWebServerInfo"))();
  if (!web.is_none() && pyclass::truthy(web)) info.attr(PYC_NAME("update"))(web);
  try {
    addLogPageEntries(self, info);
  } catch (py::error_already_set& error) {
    if (!swallowed(error)) throw;
  }
  self.attr("_masterInfo") = info;
  return info;
}

}  // namespace zentrope::tmg::balluff
