// Fuzz target: the M-sequence capability decoder on any octet string. One
// octet decodes to a known type with consistent lengths; any other length is
// refused with the codec error and nothing else.
#include "base/Kolbrand/util/mseq.hpp"
#include "pyclass/codec_error.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> octets(data, size);
  try {
    const auto capability = kolbrand::mseq::decode(octets);
    if (size != 1) std::abort();
    const auto& pre = capability.preoperate;
    if (!pre.type || pre.minRecoveryBitTime <= 0) std::abort();
    if (pre.isduByteLength != 1 && pre.isduByteLength != 2 && pre.isduByteLength != 8 && pre.isduByteLength != 32)
      std::abort();
    if (capability.operateCode > 7 || capability.isduSupported != ((data[0] & 1) != 0)) std::abort();
    const auto operate = kolbrand::mseq::operateWithoutProcessData(capability.operateCode);
    if (operate.type.has_value() != (operate.isduByteLength != 0)) std::abort();
  } catch (const codec::Error& e) {
    if (size == 1 || e.kind() != codec::Error::Kind::Malformed) std::abort();
  }
  return 0;
}
