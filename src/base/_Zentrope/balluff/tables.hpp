// What the Balluff master driver knows of its masters' web servers, as plain
// constant tables: where each value stands on a page, the identification rows
// and web field names of each web firmware generation, the LED colours and
// their meanings, and the names of the log's severity and origin codes. No
// Python here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zentrope::tmg::balluff {

// Where a value stands on a page: a line holding `name`, then from
// `addLines` further down (looking at most `maxLines` lines) the text between
// `prefix` and `suffix`.
struct PageItem {
  std::string_view name;
  int addLines;
  std::string_view prefix;
  std::string_view suffix;
  int maxLines;
};

// An identification row: the label cell (">" label ":<") with the value in
// the cell on the next line; the search text is built per label.
inline constexpr PageItem kRowValue{"", 1, ">", "</td>", 3};
inline constexpr PageItem kGenerationProbe{">Order Code:<", 1, ">", "</td>", 3};
inline constexpr PageItem kStartPageProductName{"var productName = ", 0, "\"", "\"", 3};
inline constexpr PageItem kScriptProductName{"Bni.tmpProductName = ", 0, "\"", "\"", 3};
inline constexpr PageItem kPlcConnection{"id=\"plcConnection\"", 0, ">", "</td>", 3};
inline constexpr PageItem kWebVersion{"Web Version", 1, ">", "</td>", 3};
inline constexpr PageItem kRevisionText{"function AddSvnRev()", 2, "rev.textContent = \"", "\"", 3};
inline constexpr PageItem kRevisionNumber{"SvnRevision=", 0, "\"", "\"", 3};
// The search text is the generation's uptime label (`_strSysUptime`).
inline constexpr PageItem kUptime{"", 1, "RunTimeManip(", ")", 4};
inline constexpr PageItem kFreeFlash{"Free flash space:", 1, "<td>", "</td>", 3};

// The login reply's script: the one-character result key, and the message
// three lines below the key's case text (`case "<key>"`).
inline constexpr PageItem kLoginResultKey{"chkDialog()", 1, "switch (\"", "\")", 3};
inline constexpr PageItem kLoginMessage{"", 3, " = \"", "\"", 3};
inline constexpr std::string_view kLoginSucceeded = "Successfully logged in.";

// Web firmware generations, by the year the driver knows them by.
inline constexpr int kGeneration2013 = 2013;
inline constexpr int kGeneration2016 = 2016;
inline constexpr int kGeneration2017 = 2017;

// Identification rows in reading order. The row labelled "Order Code" is
// stored under "Product Code".
inline constexpr std::string_view kOrderCodeLabel = "Order Code";
inline constexpr std::string_view kProductCodeKey = "Product Code";

inline constexpr std::array<std::string_view, 12> kRowLabels2013 = {
    "Order Code",  "Module Description", "Module Location", "Firmware Revision",
    "Hardware Revision", "Device name", "IP Address", "Subnet Mask",
    "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"};

inline constexpr std::array<std::string_view, 13> kRowLabels2016 = {
    "Order Code", "Name", "Location", "Contact", "Firmware Revision", "Hardware Revision", "Station name",
    "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"};

// The field names of a generation's web interface, and its uptime label.
struct WebFieldNames {
  std::string_view eventFlag;
  std::string_view event;
  std::string_view status;
  std::string_view applTag;
  std::string_view vendorName;
  std::string_view sysUptime;
};

inline constexpr WebFieldNames kFieldNames2017{"eventFlag", "event", "status", "applicationSpecificTag", "vendorName",
                                               "System uptime"};
inline constexpr WebFieldNames kFieldNamesEarlier{"EventFlag", "Event", "Status", "ApplTag", "VendorName",
                                                  "System Uptime"};

constexpr const WebFieldNames& fieldNamesOf(int generation) {
  return generation >= kGeneration2017 ? kFieldNames2017 : kFieldNamesEarlier;
}

// Master names: the master info key whose value a form field keeps when the
// caller leaves it out.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMasterNameFields = {{
    {"Name", "ModuleDesc"},
    {"Location", "ModuleLoca"},
    {"Contact", "ModuleCont"},
}};

// ---------------------------------------------------------------------------
// Status LEDs

using TextPair = std::pair<std::string_view, std::string_view>;

inline constexpr std::array<TextPair, 6> kLedColours = {{
    {"bkst", "off"},
    {"gnst", "green"},
    {"rdst", "red"},
    {"yest", "yellow"},
    {"rdfl", "red flashing"},
    {"gnfl", "green flashing"},
}};

// Module LEDs in the order they are read, and the result key of each
// (the status document says "MODST" and "NETST" for the LEDs shown as SF
// and BF).
inline constexpr std::array<TextPair, 6> kModuleLeds = {{
    {"US", "US"},
    {"UA", "UA"},
    {"MODST", "SF"},
    {"NETST", "BF"},
    {"US2", "US2"},
    {"UA2", "UA2"},
}};

inline constexpr std::string_view kPortKindCQ = "cq";
inline constexpr std::string_view kPortKindDIO = "dio";

struct LedMeaning {
  std::string_view kind;
  std::string_view colour;
  std::string_view meaning;
};

// The supply LEDs of module 2 and the actuator supplies mean what "US" does.
inline constexpr std::array<std::string_view, 4> kSupplyKinds = {"US", "US2", "UA", "UA2"};

inline constexpr std::array<LedMeaning, 19> kLedMeanings = {{
    {"US", "green", "OK"},
    {"US", "red flashing", "Low"},
    {"US", "red", "Error"},
    {"SF", "off", "No Error"},
    {"SF", "red", "System Error"},
    {"SF", "red flashing", "DCP signal service"},
    {"BF", "off", "No Error"},
    {"BF", "red", "No link or slow speed"},
    {"BF", "red flashing", "No data exchange or no config"},
    {"cq", "off", "0"},
    {"cq", "yellow", "1"},
    {"cq", "green", "IO-Link"},
    {"cq", "green flashing", "n.C."},
    {"cq", "red", "short circuit"},
    {"cq", "red flashing", "wrong device or data management failed"},
    {"dio", "off", "0"},
    {"dio", "yellow", "1"},
    {"dio", "red", "> Imax"},
    {"dio", "red flashing", "short circuit"},
}};

// The colour name of an LED code; nothing for a code the table lacks.
constexpr std::optional<std::string_view> ledColour(std::string_view code) {
  for (const auto& [known, colour] : kLedColours)
    if (known == code) return colour;
  return std::nullopt;
}

// What a colour means on an LED of `kind`; nothing when the kind has no
// table or its table has no entry for the colour.
constexpr std::optional<std::string_view> ledMeaning(std::string_view kind, std::string_view colour) {
  std::string_view table = kind;
  for (std::string_view supply : kSupplyKinds)
    if (supply == kind) table = kSupplyKinds[0];
  for (const LedMeaning& entry : kLedMeanings)
    if (entry.kind == table && entry.colour == colour) return entry.meaning;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Log

// Severity codes: the syslog severities in their order.
inline constexpr std::array<std::string_view, 8> kLogSeverities = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Informational", "Debug"};

inline constexpr std::array<std::string_view, 12> kLogOrigins = {
    "ECT", "EIP", "ETH", "HTTP", "IOL_DEVICE", "IOL_MASTER", "LLDP", "PNS", "SNMP", "SYS", "UDP", "WEB_IF"};

// The name of a code in one of the log tables; nothing for a code outside
// it. A negative code is outside, never counted from the end.
template <std::size_t N>
constexpr std::optional<std::string_view> logName(const std::array<std::string_view, N>& names, std::int64_t code) {
  if (code < 0 || static_cast<std::uint64_t>(code) >= N) return std::nullopt;
  return names[static_cast<std::size_t>(code)];
}

// The tables read as their owners wrote them.
static_assert(ledMeaning("UA2", "red flashing") == std::string_view("Low"));
static_assert(!ledMeaning("US", "off"));
static_assert(!ledMeaning("dio", "green flashing"));
static_assert(ledMeaning("cq", "green") == std::string_view("IO-Link"));
static_assert(logName(kLogSeverities, 7) == std::string_view("Debug"));
static_assert(!logName(kLogSeverities, -1) && !logName(kLogOrigins, 12));

}  // namespace zentrope::tmg::balluff
