// Fuzz target: cutting TMG port replies (configuration block, mode query,
// process data of one port or all ports) from arbitrary bytes; no cut may
// read past its input, and every process-data entry lies inside it.
#include "base/_Zentrope/tmg/port_block.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zentrope::tmg;

namespace {

void inside(ByteSpan outer, ByteSpan inner) {
  if (inner.empty()) return;
  if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan payload(data, size);
  try {
    const PortConfig config = decodePortConfig(payload);
    if (size < kPortConfigSize || config.outBytes != data[size - 1]) std::abort();
  } catch (const codec::Error&) {
    if (size >= kPortConfigSize) std::abort();
  }
  const ModeReply mode = decodeModeReply(payload);
  if (mode.code.has_value() != (size >= 3)) std::abort();
  inside(payload, mode.vendorId);
  inside(payload, mode.deviceId);
  for (bool withStatus : {false, true}) {
    try {
      inside(payload, decodePdOne(payload, withStatus).value);
    } catch (const codec::Error&) {
      if (!withStatus || size) std::abort();
    }
    try {
      const std::size_t maxPorts = size ? data[0] % 20 : 4;
      const auto entries = decodePdAll(payload, maxPorts, withStatus);
      if (entries.size() > maxPorts) std::abort();
      for (const PdEntry& entry : entries) inside(payload, entry.value);
    } catch (const codec::Error&) {
    }
  }
  return 0;
}
