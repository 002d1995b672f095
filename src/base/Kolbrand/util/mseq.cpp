// Decoding of the M-sequence capability octet.
#include "base/Kolbrand/util/mseq.hpp"
#include "pyclass/codec_error.hpp"

#include <string>

namespace kolbrand::mseq {

// Only the low two bits of the code are used, so any value maps to one of four entries; codes 2
// and 3 both give TYPE_1_V, with 8 octets and 210 bit times or 32 octets and 550.
Sequence preoperate(unsigned code) {
  switch (code & 0x03) {
    case 0: return {"TYPE_0", 1, 100};
    case 1: return {"TYPE_1_2", 2, 100};
    case 2: return {"TYPE_1_V", 8, 210};
    default: return {"TYPE_1_V", 32, 550};
  }
}

// Only the low three bits count, and every device type gets a zero recovery time.
Sequence operateWithoutProcessData(unsigned code) {
  switch (code & 0x07) {
    case 0: return {"TYPE_0", 1, 0};
    case 1: return {"TYPE_1_2", 2, 0};
    case 6: return {"TYPE_1_V", 8, 0};
    case 7: return {"TYPE_1_V", 32, 0};
    default: return {std::nullopt, 0, 0};
  }
}

// The octet 0x31 decodes to ISDU support (bit 0), PREOPERATE code 3 (TYPE_1_V, 32 octets, 550) and
// OPERATE code 0.
Capability decode(std::span<const std::uint8_t> octets) {
  if (octets.size() != 1)
    throw codec::Error(codec::Error::Kind::Malformed,
                       "M-sequence capability is one octet, not " + std::to_string(octets.size()));
  const std::uint8_t octet = octets[0];
  return {isduSupported(octet), preoperate(preoperateCode(octet)), operateCode(octet)};
}

}  // namespace kolbrand::mseq
