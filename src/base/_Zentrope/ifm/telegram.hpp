// The ifm request telegram as plain C++: the request text with its escaped
// path and credentials, the data members of the driver's own services, the
// master data-tree nodes of a port, and the checks every field passes before
// anything is sent. Nothing here touches Python; the binding converts the
// arguments, calls these and turns a codec::Error into ValueError.
#pragma once

#include "pyclass/codec_error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zentrope::ifm {

// Largest ISDU index and subindex.
inline constexpr std::int64_t kMaxIndex = 65535;
inline constexpr std::int64_t kMaxSubindex = 255;

// A JSON string literal of UTF-8 text, quotes included, escaped as the
// interpreter's `json.dumps` escapes it by default: the result is ASCII, so
// it travels unchanged over HTTP and in the serial frame.
std::string jsonString(std::string_view utf8);

// JSON text with every character outside ASCII written as a \u escape (two,
// a surrogate pair, beyond U+FFFF), as the interpreter's `json.dumps` writes
// it by default. For JSON whose characters outside ASCII all stand in
// strings, where the escape means the same character; codec::Error
// (Malformed) for text that is not UTF-8.
std::string asciiJson(std::string_view utf8);

// Standard base64 (RFC 4648) with padding.
std::string base64(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal digits, two per byte, no separators.
std::string lowerHex(std::span<const std::uint8_t> bytes);

// User name and password of a request, as bytes (text already UTF-8).
struct Credentials {
  std::span<const std::uint8_t> user;
  std::span<const std::uint8_t> password;
};

// The request text:
//   {"code":"request","cid":<cid>,"adr":"<adr>"[,"data":{<members>}][,"auth":{"user":"<b64>","passwd":"<b64>"}]}
// `dataMembers` is the inner text of the data object, already JSON; it is
// left out when empty. `auth` is left out when null.
std::string requestText(std::int64_t cid, std::string_view adr, std::string_view dataMembers, const Credentials* auth);

// Whether "{" + `text` + "}" is shown to be one JSON object by the grammar
// of RFC 8259, which the interpreter's json module reads as a dict: strings
// without control characters and with the standard escapes only, numbers
// without NaN or Infinity, at most kMaxJsonDepth levels of nesting. False
// says only that it was not shown; the binding then asks the json module,
// whose answer and errors count.
inline constexpr int kMaxJsonDepth = 64;
bool plainJsonMembers(std::string_view text);

// The items of the master's identification, in the order they are read:
// each is read with the path "deviceinfo/" + item + "/getdata".
inline constexpr std::array<std::string_view, 7> kIdentificationNodes{
    "productcode", "serialnumber", "swrevision", "bootloaderrevision", "hwrevision", "vendor", "devicefamily"};

// Highest port number a data-tree node is made for (counted from 0).
inline constexpr std::int64_t kMaxPort = 254;

// Range checks: codec::Error (Malformed) naming the field.
void checkIndex(std::int64_t index);
void checkSubindex(std::int64_t subindex);
// 0 <= port < portCount.
void checkPort(std::int64_t port, std::int64_t portCount);

// Data members of the services on the device node.
std::string acyclicReadMembers(std::int64_t index, std::int64_t subindex);
std::string acyclicWriteMembers(std::int64_t index, std::int64_t subindex, std::span<const std::uint8_t> value);
std::string pdOutMembers(std::span<const std::uint8_t> value);

// "/iolinkmaster/port[<port + 1>]/" and that followed by "iolinkdevice/".
// The port is counted from 0, 0 <= port <= kMaxPort.
std::string portNode(std::int64_t port);
std::string deviceNode(std::int64_t port);

// A master address the HTTP transport may put into its URL: an IPv4 literal
// or a host name, optionally followed by ":" and a port 1..65535. Nothing
// else (no scheme, user info, path, query, blanks or control characters).
bool validAddress(std::string_view address);

}  // namespace zentrope::ifm
