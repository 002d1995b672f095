// Fuzz target: the TMG event telegram decoder and the master identification
// block on arbitrary bytes; neither may read past the end of its input.
#include "base/_Zentrope/tmg/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zentrope::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan telegram(data, size);
  const auto event = decodeEvent(telegram);
  if (event.has_value() != (size >= kEventMinSize)) std::abort();
  if (event && event->code != static_cast<std::uint16_t>(data[size - 2] | (data[size - 1] << 8))) std::abort();
  const auto block = decodeMasterIdentification(telegram);
  if (block.has_value() != (size >= kMasterInfoSize)) std::abort();
  if (block) (void)knownMaster(block->vendorId, block->deviceId);
  return 0;
}
