// What an ifm telegram shows of its request: a reader of one JSON object that
// keeps its top-level "adr" and "cid" and only walks over everything else.
#include "base/_Zentrope/ifm/reply_echo.hpp"
#include "base/_Zentrope/ifm/telegram.hpp"

#include <cstdint>

namespace zentrope::ifm {
namespace {

bool echoDigit(char c) { return c >= '0' && c <= '9'; }

int echoHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A code point as UTF-8; a lone surrogate (which the json module keeps in
// its str) in the three-byte form, which no UTF-8 text of a request holds.
void appendEchoPoint(std::string& out, std::uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// The grammar the json module reads (strict strings; NaN and the
// infinities as values), walked once from the start.
class EchoReader {
 public:
  explicit EchoReader(std::string_view text) : text_(text) {
    // A UTF-8 byte order mark, which json.loads skips in bytes.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
  }

  // The whole text as one object; false (and `echo` unreliable) otherwise.
  bool object(Echo& echo) {
    skipBlanks();
    if (!take('{')) return false;
    skipBlanks();
    if (!take('}')) {
      for (;;) {
        std::string key;
        skipBlanks();
        if (!string(&key)) return false;
        skipBlanks();
        if (!take(':')) return false;
        skipBlanks();
        if (key == "adr" && peekIs('"')) {
          std::string adr;
          if (!string(&adr)) return false;
          echo.adr = std::move(adr);
        } else if (key == "adr" || key == "cid") {
          // Whatever else it holds, it is not a member this driver writes.
          std::optional<std::string> integer;
          const bool number = key == "cid" && text_.substr(at_, 9) != "-Infinity" &&
                              (peekIs('-') || (!atEnd() && echoDigit(peek())));
          if (number ? !this->number(&integer) : !value(1)) return false;
          if (key == "adr") {
            echo.adr.reset();
          } else {
            echo.cid = std::move(integer);
          }
        } else if (!value(1)) {
          return false;
        }
        skipBlanks();
        if (take('}')) break;
        if (!take(',')) return false;
      }
    }
    skipBlanks();
    return atEnd();
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;

  bool atEnd() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }
  bool peekIs(char c) const { return !atEnd() && peek() == c; }
  bool take(char c) {
    if (!peekIs(c)) return false;
    ++at_;
    return true;
  }
  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool word(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool digits() {
    const std::size_t start = at_;
    while (!atEnd() && echoDigit(peek())) ++at_;
    return at_ > start;
  }

  bool value(int depth) {
    if (atEnd()) return false;
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{':
      case '[':
        return depth < kMaxEchoDepth && container(depth + 1);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      case 'N':
        return word("NaN");
      case 'I':
        return word("Infinity");
      default:
        if (text_.substr(at_, 9) == "-Infinity") return word("-Infinity");
        return number(nullptr);
    }
  }

  bool container(int depth) {
    const bool isObject = peek() == '{';
    const char close = isObject ? '}' : ']';
    ++at_;
    skipBlanks();
    if (take(close)) return true;
    for (;;) {
      skipBlanks();
      if (isObject) {
        if (!string(nullptr)) return false;
        skipBlanks();
        if (!take(':')) return false;
        skipBlanks();
      }
      if (!value(depth)) return false;
      skipBlanks();
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }

  // A string, its text into `out` when given.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (!atEnd()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (atEnd()) return false;
      const char escape = text_[at_++];
      char plain = 0;
      switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t point = 0;
          if (!unit(point)) return false;
          // A high surrogate followed by the escape of a low one is one
          // code point; either alone stays as it is.
          if (point >= 0xD800 && point <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            const std::size_t back = at_;
            at_ += 2;
            std::uint32_t low = 0;
            if (unit(low) && low >= 0xDC00 && low <= 0xDFFF) {
              point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = back;
            }
          }
          if (out) appendEchoPoint(*out, point);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
    return false;
  }

  // Four hexadecimal digits of a \u escape.
  bool unit(std::uint32_t& point) {
    if (text_.size() - at_ < 4) return false;
    point = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = echoHexValue(text_[at_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return false;
      point = (point << 4) | static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  // A number; when `integer` is given, the decimal text of an integer (no
  // fraction, no exponent) goes into it, and nothing for other numbers.
  bool number(std::optional<std::string>* integer) {
    const std::size_t start = at_;
    take('-');
    if (!take('0') && !digits()) return false;
    bool integral = true;
    if (take('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    if (integer) {
      integer->reset();
      if (integral) {
        std::string_view literal = text_.substr(start, at_ - start);
        *integer = std::string(literal == "-0" ? std::string_view("0") : literal);
      }
    }
    return true;
  }
};

}  // namespace

Echo readEcho(std::string_view json) {
  Echo echo;
  if (!EchoReader(json).object(echo)) return {};
  return echo;
}

bool echoFits(const Echo& reply, const Echo& request) {
  if (reply.adr && request.adr && *reply.adr != *request.adr) return false;
  if (reply.cid && request.cid && *reply.cid != *request.cid) return false;
  return true;
}

std::optional<std::string> settlingRequest(std::span<const Echo> taken) {
  // Each telegram that shows a "cid" rules out at most one of them, so the
  // first taken.size() + 1 of them leave one free unless some show none.
  const auto lastCid = static_cast<std::int64_t>(taken.size());
  for (std::int64_t cid = -1; cid <= lastCid; ++cid) {
    for (const std::string_view node : kIdentificationNodes) {
      const std::string adr = "deviceinfo/" + std::string(node) + "/getdata";
      const Echo candidate{adr, std::to_string(cid)};
      bool free = true;
      for (const Echo& echo : taken) {
        if (echoFits(echo, candidate)) {
          free = false;
          break;
        }
      }
      if (free) return requestText(cid, adr, {}, nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace zentrope::ifm
