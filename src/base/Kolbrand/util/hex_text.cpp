/*
 * Builds upper-case hex text for a byte sequence, two digits per byte, with an optional delimiter
 * between bytes. delimitedLength sizes the text and checks it against a caller's limit,
 * writeDelimited fills a buffer of exactly that size from a digit-pair table built at compile
 * time, and delimited combines the two into a std::string, throwing codec::Error when the text
 * would be too long.
 */
#include "base/Kolbrand/util/hex_text.hpp"
#include "pyclass/codec_error.hpp"

#include <array>
#include <cstring>

namespace kolbrand::hex {
namespace {

// Two digits per byte value, looked up rather than computed.
constexpr std::array<char, 512> makeDigitPairs() {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<char, 512> pairs{};
  for (std::size_t value = 0; value < 256; ++value) {
    // Byte 0xAB (171) stores 'A' at pairs[342] and 'B' at pairs[343].
    pairs[2 * value] = digits[value >> 4];
    pairs[2 * value + 1] = digits[value & 0x0F];
  }
  return pairs;
}

constexpr std::array<char, 512> kDigitPairs = makeDigitPairs();

}  // namespace

std::optional<std::size_t> delimitedLength(std::size_t count, std::size_t delimLength, std::size_t limit) {
  // Zero bytes give empty text, and returning here keeps `count - 1` from wrapping.
  if (count == 0) return 0;
  // Once this passes, 2 * count is at most limit, so the doubling cannot overflow.
  if (count > limit / 2) return std::nullopt;
  const std::size_t digits = 2 * count;
  const std::size_t gaps = count - 1;
  // Dividing avoids overflowing gaps * delimLength. With limit 10, five bytes and a one-character
  // delimiter, 4 > 0 fails the size check. An empty delimiter skips the check and adds nothing.
  if (delimLength != 0 && gaps > (limit - digits) / delimLength) return std::nullopt;
  return digits + gaps * delimLength;
}

void writeDelimited(std::span<const std::uint8_t> bytes, std::string_view delim, char* out) noexcept {
  bool first = true;
  for (const std::uint8_t byte : bytes) {
    // A delimiter goes only between bytes, never before the first one.
    if (!first && !delim.empty()) {
      std::memcpy(out, delim.data(), delim.size());
      out += delim.size();
    }
    first = false;
    out[0] = kDigitPairs[2 * byte];
    out[1] = kDigitPairs[2 * byte + 1];
    out += 2;
  }
}

std::string delimited(std::span<const std::uint8_t> bytes, std::string_view delim) {
  const auto length = delimitedLength(bytes.size(), delim.size(), std::string().max_size());
  if (!length) throw codec::Error(codec::Error::Kind::TooLong, "hex text too long");
  std::string text(*length, '\0');
  writeDelimited(bytes, delim, text.data());
  return text;
}

}  // namespace kolbrand::hex
