// The ifm request telegram: escaping, base64, hex text, the request text,
// the services' data members, the port nodes and the address check.
#include "base/_Zentrope/ifm/telegram.hpp"
#include "base/_Zentrope/ifm/json_scanner.hpp"

#include <array>
#include <charconv>

namespace zentrope::ifm {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// 24 characters hold any int64, the longest being the 20 of -9223372036854775808, so to_chars
// cannot run out of room and result.ptr marks the end of the digits.
std::string decimal(std::int64_t value) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

void appendUnicodeEscape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(unit >> shift) & 0x0F];
}

// One code point as \u escapes: a surrogate pair beyond U+FFFF.
void appendEscapedPoint(std::string& out, std::uint32_t point) {
  if (point < 0x10000) {
    appendUnicodeEscape(out, point);
    return;
  }
  const std::uint32_t offset = point - 0x10000;
  appendUnicodeEscape(out, 0xD800 | (offset >> 10));
  appendUnicodeEscape(out, 0xDC00 | (offset & 0x3FF));
}

// The next code point of UTF-8 text at `pos`, advancing `pos`.
std::uint32_t nextCodePoint(std::string_view text, std::size_t& pos) {
  // Expects pos < text.size(); each caller loops only while that holds.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t length = 0;
  std::uint32_t point = 0;
  // The lead byte fixes the sequence length; a lone continuation byte (0x80..0xBF) or a lead of
  // 0xF8 and above falls to the last branch and throws.
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    point = lead & 0x07;
  } else {
    throw codec::Error(codec::Error::Kind::Malformed, "text is not UTF-8");
  }
  // A sequence cut off by the end of the text throws here, before any byte past the end is read.
  if (pos + length > text.size()) throw codec::Error(codec::Error::Kind::Malformed, "text is not UTF-8");
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) throw codec::Error(codec::Error::Kind::Malformed, "text is not UTF-8");
    point = (point << 6) | (next & 0x3F);
  }
  // kSmallest is indexed by length and rejects overlong forms: C0 80 decodes to 0, below 0x80.
  // Surrogate code points and values above U+10FFFF are refused as well.
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    throw codec::Error(codec::Error::Kind::Malformed, "text is not UTF-8");
  // pos moves only after the whole sequence checks out.
  pos += length;
  return point;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool validIPv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    // find gives npos after the last dot; min clamps it to the size, so the last part runs to the
    // end.
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, end - start);
    // One to three digits, no leading zero (which some resolvers read as octal).
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (end == host.size()) break;
    start = end + 1;
  }
  return parts == 4;
}

// Total length at most 253; each label is 1..63 ASCII letters, digits or hyphens and neither
// starts nor ends with a hyphen. A trailing dot leaves an empty label and fails.
bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isAlnum(c) && c != '-') return false;
    if (end == host.size()) return true;
    start = end + 1;
  }
}

}  // namespace

std::string jsonString(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::uint32_t point = nextCodePoint(utf8, pos);
    switch (point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (point < 0x20 || point >= 0x7F) {
          appendEscapedPoint(out, point);
        } else {
          out += static_cast<char>(point);
        }
    }
  }
  out += '"';
  return out;
}

// ASCII bytes, quotes and backslashes included, pass through as they are, so JSON structure is
// kept; decoding each point also refuses text that is not UTF-8.
std::string asciiJson(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::uint32_t point = nextCodePoint(utf8, pos);
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else {
      appendEscapedPoint(out, point);
    }
  }
  return out;
}

// Three bytes become four characters. One leftover byte yields two characters and "==", two
// leftover bytes yield three and "=". Example: "ab" (0x61 0x62) forms group 0x616200, indices 24,
// 22 and 8, giving "YWI=".
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is the exact output length, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// Example: {0x0A, 0xFF} gives "0aff".
std::string lowerHex(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size(), '\0');
  std::size_t at = 0;
  for (const std::uint8_t byte : bytes) {
    out[at++] = kHexLower[byte >> 4];
    out[at++] = kHexLower[byte & 0x0F];
  }
  return out;
}

// A false result says only that the text was not shown to be members; the caller then falls back
// to the json module.
bool plainJsonMembers(std::string_view text) {
  return JsonScanner(text, JsonScanner::Literals::Strict, kMaxJsonDepth).members(1, std::nullopt);
}

// Members are always written in the order code, cid, adr, data, auth. dataMembers is copied
// verbatim, so the caller must already have checked it as members of one object. adr goes through
// jsonString and throws Malformed when it is not UTF-8.
std::string requestText(std::int64_t cid, std::string_view adr, std::string_view dataMembers, const Credentials* auth) {
  std::string text;
  text.reserve(64 + adr.size() + dataMembers.size());
  text += R"({"code":"request","cid":)";
  text += decimal(cid);
  text += R"(,"adr":)";
  text += jsonString(adr);
  if (!dataMembers.empty()) {
    text += R"(,"data":{)";
    text += dataMembers;
    text += '}';
  }
  if (auth != nullptr) {
    text += R"(,"auth":{"user":")";
    text += base64(auth->user);
    text += R"(","passwd":")";
    text += base64(auth->password);
    text += R"("})";
  }
  text += '}';
  return text;
}

// Both bounds are inclusive: 0 and 65535 pass.
void checkIndex(std::int64_t index) {
  if (index < 0 || index > kMaxIndex)
    throw codec::Error(codec::Error::Kind::Malformed, "index " + decimal(index) + " out of range 0..65535");
}

void checkSubindex(std::int64_t subindex) {
  if (subindex < 0 || subindex > kMaxSubindex)
    throw codec::Error(codec::Error::Kind::Malformed, "subindex " + decimal(subindex) + " out of range 0..255");
}

// A portCount of 0 rejects every port.
void checkPort(std::int64_t port, std::int64_t portCount) {
  if (port < 0 || port >= portCount) {
    throw codec::Error(codec::Error::Kind::Malformed,
                        "port " + decimal(port) + " out of range (the master has " + decimal(portCount) + " ports)");
  }
}

// Both fields are checked before any text is built: (16, 0) gives "index":16,"subindex":0.
std::string acyclicReadMembers(std::int64_t index, std::int64_t subindex) {
  checkIndex(index);
  checkSubindex(subindex);
  return R"("index":)" + decimal(index) + R"(,"subindex":)" + decimal(subindex);
}

// The value's length is not checked here.
std::string acyclicWriteMembers(std::int64_t index, std::int64_t subindex, std::span<const std::uint8_t> value) {
  return acyclicReadMembers(index, subindex) + R"(,"value":")" + lowerHex(value) + '"';
}

std::string pdOutMembers(std::span<const std::uint8_t> value) { return R"("newvalue":")" + lowerHex(value) + '"'; }

// Ports are counted from 0 here but from 1 in the data tree: port 0 gives
// "/iolinkmaster/port[1]/".
std::string portNode(std::int64_t port) {
  if (port < 0 || port > kMaxPort)
    throw codec::Error(codec::Error::Kind::Malformed, "port " + decimal(port) + " out of range 0..254");
  return "/iolinkmaster/port[" + decimal(port + 1) + "]/";
}

std::string deviceNode(std::int64_t port) { return portNode(port) + "iolinkdevice/"; }

// Splits at the first colon, so a second colon lands in the port part and fails the digit check.
// Port text of one to five digits must lie in 1..65535, so "0" and "65536" fail. An empty host
// fails as a host name.
bool validAddress(std::string_view address) {
  std::string_view host = address;
  const std::size_t colon = address.find(':');
  if (colon != std::string_view::npos) {
    host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  // A host of digits and dots only must be a whole IPv4 literal: "10.1" or
  // "300.1.1.1" would otherwise pass as a host name that resolvers read
  // their own way.
  bool numeric = !host.empty();
  // Any letter or hyphen makes the host a name rather than an IPv4 literal.
  for (char c : host)
    if (!isDigit(c) && c != '.') numeric = false;
  return numeric ? validIPv4(host) : validHostName(host);
}

}  // namespace zentrope::ifm
