// Hexadecimal text of byte strings: upper-case, two digits per byte, an
// optional delimiter between bytes ("0A.1B.FF"). Telegrams travel as this
// text, so it is kept free of Python and cheap to call per telegram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kolbrand::hex {

// Length of the text for `count` bytes with a delimiter of `delimLength`
// characters, or nothing when it would not fit in `limit`.
std::optional<std::size_t> delimitedLength(std::size_t count, std::size_t delimLength, std::size_t limit);

// Write the text into `out`, which holds exactly delimitedLength(...) chars.
void writeDelimited(std::span<const std::uint8_t> bytes, std::string_view delim, char* out) noexcept;

// The whole text; codec::Error (TooLong) when it would not fit in a string.
std::string delimited(std::span<const std::uint8_t> bytes, std::string_view delim = {});

}  // namespace kolbrand::hex
