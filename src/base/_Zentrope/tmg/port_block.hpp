// The port telegrams of the TMG protocol in plain C++: the mode query, the
// port command, the 32-byte port configuration block, and the process-data
// requests and replies. Requests are built with every field checked against
// its width, so an oversized value can never add digits to a telegram;
// replies are cut with every block bounded against what arrived. Failures are
// codec::Error (Malformed); the bindings raise ValueError for a request field
// and DriverException for a reply.
#pragma once

#include "base/_Zentrope/tmg/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zentrope::tmg {

inline constexpr std::uint8_t kPortCommand = 0x01;
inline constexpr std::uint8_t kPdRead = 0x0A;
inline constexpr std::uint8_t kPdWrite = 0x0B;
inline constexpr std::uint8_t kPdTransfer = 0x0C;
inline constexpr std::uint8_t kPdReadOut = 0x0D;
inline constexpr std::uint8_t kModeQuery = 0x0E;
inline constexpr std::uint8_t kConfigWrite = 0x0F;
inline constexpr std::uint8_t kConfigRead = 0x10;

inline constexpr std::int64_t kAllPorts = 0xFF;
// The highest port a telegram can address: 0xFF selects all ports.
inline constexpr std::int64_t kMaxPort = 0xFE;
inline constexpr std::size_t kPortConfigSize = 32;
inline constexpr std::size_t kMaxProcessData = 32;

// Mode query (0x0E) and configuration read (0x10): head and port only.
Bytes modeQueryRequest(std::int64_t port);
Bytes configReadRequest(std::int64_t port);

// Port command (0x01): port, 0x00, command byte.
Bytes portCommandRequest(std::int64_t port, std::int64_t command);

// The port configuration block's fields, as numbers.
struct PortConfig {
  std::int64_t port = 0;
  std::int64_t detail = 0;     // C/Q mode detail
  std::int64_t dioCode = 0;    // pin 2, high nibble of byte 2
  std::int64_t cqCode = 0;     // pin 4, low nibble of byte 2
  std::int64_t revision = 0;   // byte 3: major in the high nibble, minor in the low one
  std::int64_t dsConfig = 0;
  std::int64_t inspection = 0;
  std::int64_t vendorId = 0;   // 16 bit
  std::int64_t deviceId = 0;   // 24 bit
  std::int64_t inBytes = 0;
  std::int64_t outBytes = 0;
};

// The whole configuration write telegram (0x0F), 36 bytes; each field is
// range-checked first.
Bytes configWriteRequest(const PortConfig& config);

// A configuration read reply's payload (after the reply's port byte). At
// least 32 bytes; the process-data lengths are its last two bytes, wherever
// they stand. Shorter payloads fail with "Port not available".
PortConfig decodePortConfig(ByteSpan payload);

// A mode query reply's payload (after the reply's port byte). The C/Q code
// and detail exist only when the payload holds its bytes 1 and 2; the vendor
// id is bytes 5..6, the device id bytes 7..end, both big-endian and each
// empty when the payload ends before them.
struct ModeReply {
  std::optional<std::uint8_t> code;
  std::optional<std::uint8_t> detail;
  ByteSpan vendorId;
  ByteSpan deviceId;
};
ModeReply decodeModeReply(ByteSpan payload);

// Process-data read request (0x0A, 0x0D): port 0..254, or 255 for all ports.
Bytes pdReadRequest(std::uint8_t code, std::int64_t port);
// Process-data write request (0x0B, 0x0C): port and at most 32 bytes.
Bytes pdWriteRequest(std::uint8_t code, std::int64_t port, ByteSpan data);

// One port's process data as cut from a reply: the value and, for process
// data in, the port status byte that came with it.
struct PdEntry {
  ByteSpan value;
  std::optional<std::uint8_t> status;
};

// A one-port reply's payload (after the port byte). With `withStatus` the
// last byte is the port status and must be there ("Invalid process data
// length" otherwise).
PdEntry decodePdOne(ByteSpan payload, bool withStatus);

// An all-ports reply's payload: one block [n][n bytes] per port, for at
// most `maxPorts` ports; with `withStatus` the block's last byte is the port
// status (a block of length 0 reports its own length byte). A payload that
// ends early gives fewer entries; a block that runs past the payload fails
// with "Invalid process data length".
std::vector<PdEntry> decodePdAll(ByteSpan payload, std::size_t maxPorts, bool withStatus);

}  // namespace zentrope::tmg
