// Fuzz target: the cost checks of a master's answer on arbitrary text. They
// must never fail or read past the text, and give the same answer whether
// the interpreter stores the text with one, two or four bytes a character.
#include "base/_Zentrope/transport/reply_bounds.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bounds = zentrope::transport::bounds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bounds::Latin1 narrow(data, size);
  const std::vector<std::uint16_t> ucs2(data, data + size);
  const std::vector<std::uint32_t> ucs4(data, data + size);
  const std::string why = bounds::jsonCost(narrow);
  if (bounds::jsonCost(bounds::Ucs2(ucs2)) != why || bounds::jsonCost(bounds::Ucs4(ucs4)) != why) std::abort();
  const std::size_t lines = bounds::lineCount(narrow);
  if (bounds::lineCount(bounds::Ucs2(ucs2)) != lines || bounds::lineCount(bounds::Ucs4(ucs4)) != lines) std::abort();
  if (lines > size) std::abort();
  return 0;
}
