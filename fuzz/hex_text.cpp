// Fuzz target: hex text of arbitrary bytes with an arbitrary delimiter.
// Input: first octet = delimiter length (mod 4), then the delimiter, then the
// bytes. Checks the length formula and that the text reads back to the bytes.
#include "base/Kolbrand/util/hex_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();  // only upper-case hex digits are ever written
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t delimLength = data[0] % 4;
  if (size < 1 + delimLength) return 0;
  const std::string_view delim(reinterpret_cast<const char*>(data + 1), delimLength);
  const std::span<const std::uint8_t> bytes(data + 1 + delimLength, size - 1 - delimLength);

  const std::string text = kolbrand::hex::delimited(bytes, delim);
  const auto length = kolbrand::hex::delimitedLength(bytes.size(), delim.size(), text.max_size());
  if (!length || *length != text.size()) std::abort();

  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      if (text.compare(at, delim.size(), delim) != 0) std::abort();
      at += delim.size();
    }
    const int value = digitValue(text[at]) * 16 + digitValue(text[at + 1]);
    if (value != bytes[i]) std::abort();
    at += 2;
  }
  if (at != text.size()) std::abort();
  return 0;
}
