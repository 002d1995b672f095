// Fuzz target: the decoding of TMG request text on arbitrary text. Text it
// decodes is pairs of hex digits whose bytes give the same text back (in
// upper case); the hex text of any bytes decodes to those bytes.
#include "base/_Zentrope/tmg/telegram.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace zentrope::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = plainHexBytes(text)) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (hexText(*bytes) != upper) std::abort();
  }
  const auto back = plainHexBytes(hexText(ByteSpan(data, size)));
  if (!back || *back != Bytes(data, data + size)) std::abort();
  return 0;
}
