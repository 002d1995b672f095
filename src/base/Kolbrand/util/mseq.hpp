// The IO-Link M-sequence capability octet (Direct Parameter page 1,
// address 3): which M-sequence types a device offers in PREOPERATE and
// OPERATE and how many on-request data octets each carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kolbrand::mseq {

struct Sequence {
  std::optional<std::string_view> type;  // empty for a reserved code
  int isduByteLength;                    // on-request data octets per M-sequence
  int minRecoveryBitTime;                // in bit times
};

// Bit 0 of the capability octet.
constexpr bool isduSupported(std::uint8_t capability) { return (capability & 0x01) != 0; }
// Bits 1 to 3.
constexpr unsigned operateCode(std::uint8_t capability) { return (capability >> 1) & 0x07; }
// Bits 4 and 5.
constexpr unsigned preoperateCode(std::uint8_t capability) { return (capability >> 4) & 0x03; }

// What the capability octet says, decoded.
struct Capability {
  bool isduSupported;
  Sequence preoperate;
  unsigned operateCode;  // bits 1 to 3; the OPERATE type also depends on the process data
};

// Decode the capability as read from the device: exactly one octet, else
// codec::Error (Malformed).
Capability decode(std::span<const std::uint8_t> octets);

// PREOPERATE M-sequence code 0 to 3.
Sequence preoperate(unsigned code);
// OPERATE M-sequence code 0 to 7 of a device without process data; the
// codes 2 to 5 are reserved for such devices and give no type.
Sequence operateWithoutProcessData(unsigned code);

}  // namespace kolbrand::mseq
