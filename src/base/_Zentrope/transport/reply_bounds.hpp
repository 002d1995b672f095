// What one answer of a master may cost to read, as plain C++: a scan of a JSON
// text and a count of a page's lines, each made before the interpreter builds
// a single object of it.
//
// The HTTP client already stops a body at 16 MiB, but what a body costs to
// parse is its count of values, not its bytes: 16 MB of "[{},{},...]" are
// five million dictionaries, seconds of work and a gigabyte with the
// interpreter lock held, for one request whose time-out may be a second.
// The pages, JSON documents and replies of real masters are a few kilobytes
// with at most a few thousand values or lines; the caps below are far above
// that and keep the worst document within a fraction of a second and a few
// tens of megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zentrope::transport::bounds {

// The largest JSON document or web page read, in bytes.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;
// The most values a JSON document may hold: every object, array, string
// (member names included), number and literal counts as one.
inline constexpr std::size_t kMaxJsonValues = 100'000;
// The deepest nesting of JSON arrays and objects, well below the depth at
// which the interpreter's parser runs out of recursion.
inline constexpr std::size_t kMaxJsonDepth = 256;
// The longest number: the interpreter reads long integers in time that
// grows with the square of their digits.
inline constexpr std::size_t kMaxJsonToken = 100;
// The most lines a web page may have.
inline constexpr std::size_t kMaxPageLines = 65'536;

// Text as the interpreter stores it: one, two or four bytes per character.
using Latin1 = std::span<const std::uint8_t>;
using Ucs2 = std::span<const std::uint16_t>;
using Ucs4 = std::span<const std::uint32_t>;

// Why an answer of `size` bytes is too large to read ("more than 4194304
// bytes"), or empty when it is not.
std::string sizeCost(std::size_t size);

// Why reading `text` as JSON would cost too much ("more than 100000 JSON
// values", "more than 4194304 characters", "JSON nested too deeply", ...),
// or empty when it would not.
// The text is not checked to be JSON (the parser that reads it next does
// that); for any text the parser takes, every value it builds is counted
// here, and for any text it refuses, the values it builds before it stops
// are among those counted.
std::string jsonCost(std::string_view text);
std::string jsonCost(Latin1 text);
std::string jsonCost(Ucs2 text);
std::string jsonCost(Ucs4 text);

// The number of lines the interpreter's `str.splitlines` makes of a text.
// "\r\n" ends one line.
std::size_t lineCount(Latin1 text);
std::size_t lineCount(Ucs2 text);
std::size_t lineCount(Ucs4 text);

// Why a page of `lines` lines is too long to read ("more than 65536 lines"),
// or empty when it is not.
std::string linesCost(std::size_t lines);

}  // namespace zentrope::transport::bounds
