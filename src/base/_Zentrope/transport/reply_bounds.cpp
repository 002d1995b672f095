// The cost checks of a master's answer: its size, its JSON value count and
// its line count.
#include "base/_Zentrope/transport/reply_bounds.hpp"

namespace zentrope::transport::bounds {
namespace {

// Only ASCII characters shape JSON; a wider unit is some other character.
template <typename Unit>
bool is(Unit unit, char c) {
  return static_cast<std::uint32_t>(unit) == static_cast<std::uint8_t>(c);
}

template <typename Unit>
bool isBlankOrSeparator(Unit unit) {
  return is(unit, ' ') || is(unit, '\t') || is(unit, '\n') || is(unit, '\r') || is(unit, ',') || is(unit, ':') ||
         is(unit, '}') || is(unit, ']');
}

template <typename Unit>
bool isNumberChar(Unit unit) {
  const std::uint32_t c = static_cast<std::uint32_t>(unit);
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

template <typename Unit>
bool endsBareWord(Unit unit) {
  return isBlankOrSeparator(unit) || is(unit, '{') || is(unit, '[') || is(unit, '"');
}

template <typename Unit>
std::string scanJson(std::span<const Unit> text) {
  // The cap counts units: characters for a str, bytes for a string_view. It is checked before the
  // scan, so an oversized text is refused without being read.
  if (text.size() > kMaxReplyBytes) return "more than " + std::to_string(kMaxReplyBytes) + " characters";
  std::size_t values = 0;
  std::size_t depth = 0;
  std::size_t at = 0;
  const std::size_t size = text.size();
  while (at < size) {
    const Unit c = text[at];
    // A closer lowers the depth but never below zero. Stray closers are left for the parser to
    // refuse.
    if (is(c, '}') || is(c, ']')) {
      if (depth > 0) --depth;
      ++at;
      continue;
    }
    if (isBlankOrSeparator(c)) {
      ++at;
      continue;
    }
    // Each start of a value counts once, and member names are included because ':' and ',' are
    // skipped as separators. For example, {"a":[1,2]} counts 5: the object, "a", the array, 1 and
    // 2.
    if (++values > kMaxJsonValues) return "more than " + std::to_string(kMaxJsonValues) + " JSON values";
    if (is(c, '{') || is(c, '[')) {
      if (++depth > kMaxJsonDepth) return "JSON nested too deeply";
      ++at;
    } else if (is(c, '"')) {
      // A backslash skips the unit after it, so an escaped quote does not end the string. The step
      // after the loop moves past the closing quote.
      for (++at; at < size && !is(text[at], '"'); ++at)
        if (is(text[at], '\\')) ++at;
      ++at;
    } else if (isNumberChar(c)) {
      const std::size_t start = at;
      while (at < size && isNumberChar(text[at])) ++at;
      // A number is counted as one value, but a run of 101 number characters is refused.
      if (at - start > kMaxJsonToken)
        return "a JSON number longer than " + std::to_string(kMaxJsonToken) + " characters";
    } else {
      while (at < size && !endsBareWord(text[at])) ++at;
    }
  }
  return {};
}

// The line boundaries of `str.splitlines`.
template <typename Unit>
bool isLineBreak(Unit unit) {
  switch (static_cast<std::uint32_t>(unit)) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

template <typename Unit>
std::size_t countLines(std::span<const Unit> text) {
  std::size_t lines = 0;
  bool open = false;  // a line has begun that no break has ended yet
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isLineBreak(text[i])) {
      open = true;
      continue;
    }
    // "\r\n" is one break, so "a\r\nb" is two lines, not three.
    if (is(text[i], '\r') && i + 1 < text.size() && is(text[i + 1], '\n')) ++i;
    ++lines;
    open = false;
  }
  // Text after the last break makes a line of its own, as in splitlines: "a\nb" gives 2, "a\n"
  // gives 1 and "" gives 0.
  return lines + (open ? 1 : 0);
}

}  // namespace

std::string sizeCost(std::size_t size) {
  if (size > kMaxReplyBytes) return "more than " + std::to_string(kMaxReplyBytes) + " bytes";
  return {};
}

std::string jsonCost(std::string_view text) {
  // Each byte is read as one unit. A byte above 0x7F matches no ASCII character, so a UTF-8
  // sequence scans as part of the string or word it sits in.
  return scanJson(Latin1(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::string jsonCost(Latin1 text) { return scanJson(text); }
std::string jsonCost(Ucs2 text) { return scanJson(text); }
std::string jsonCost(Ucs4 text) { return scanJson(text); }

std::size_t lineCount(Latin1 text) { return countLines(text); }
std::size_t lineCount(Ucs2 text) { return countLines(text); }
std::size_t lineCount(Ucs4 text) { return countLines(text); }

std::string linesCost(std::size_t lines) {
  if (lines > kMaxPageLines) return "more than " + std::to_string(kMaxPageLines) + " lines";
  return {};
}

}  // namespace zentrope::transport::bounds
