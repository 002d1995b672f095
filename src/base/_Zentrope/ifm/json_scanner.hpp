// One reader of JSON text for the ifm codecs, as plain C++: a cursor that
// walks strings, numbers, literals and containers once from the start and
// says whether they follow the grammar. Both of its users read the same
// grammar but for the literals: the request's data members are checked
// against RFC 8259 alone, while a telegram's echo is read as the
// interpreter's json.loads reads it, which also takes NaN, Infinity and
// -Infinity as values. Nothing here allocates unless asked to keep a
// string's text or an integer's literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrope::ifm {

class JsonScanner {
 public:
  enum class Literals {
    Strict,      // true, false and null
    PythonJson,  // those and NaN, Infinity, -Infinity, as json.loads takes them
  };

  // `maxDepth` bounds the nesting of containers, and with it the recursion.
  JsonScanner(std::string_view text, Literals literals, int maxDepth)
      : text_(text), literals_(literals), maxDepth_(maxDepth) {}

  bool atEnd() const { return at_ >= text_.size(); }
  bool peekIs(char c) const { return !atEnd() && text_[at_] == c; }
  bool take(char c) {
    if (!peekIs(c)) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  void skipBlanks() {
    while (peekIs(' ') || peekIs('\t') || peekIs('\n') || peekIs('\r')) ++at_;
  }

  // The elements of a container after its opening bracket, separated by
  // commas, through `close`, or through the end of the text when there is
  // none; `element` reads one with the cursor on it.
  template <class Element>
  bool elements(std::optional<char> close, Element&& element) {
    skipBlanks();
    if (closes(close)) return true;
    for (;;) {
      skipBlanks();
      if (!element()) return false;
      skipBlanks();
      if (closes(close)) return true;
      if (!take(',')) return false;
    }
  }

  // A member's name and its colon, leaving the cursor on the value; the
  // name, unescaped, into `key` when given.
  bool memberName(std::string* key) {
    if (!string(key)) return false;
    skipBlanks();
    if (!take(':')) return false;
    skipBlanks();
    return true;
  }

  // The members of an object after its "{", values at nesting level `depth`,
  // through `close` or through the end of the text.
  bool members(int depth, std::optional<char> close) {
    return elements(close, [&] { return memberName(nullptr) && value(depth); });
  }

  // One value at nesting level `depth` (1 for the values of the outermost
  // object), with the cursor on it. When it is a number and `integer` is
  // given, that receives what number() gives it.
  bool value(int depth, std::optional<std::string>* integer = nullptr) {
    if (atEnd()) return false;
    switch (text_[at_]) {
      case '"':
        return string(nullptr);
      case '{':
        return depth < maxDepth_ && take('{') && members(depth + 1, '}');
      case '[':
        return depth < maxDepth_ && take('[') && elements(']', [&] { return value(depth + 1); });
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      case 'N':
        return pythonJson() && word("NaN");
      case 'I':
        return pythonJson() && word("Infinity");
      default:
        if (pythonJson() && word("-Infinity")) return true;
        return number(integer);
    }
  }

  // A string; its text, unescaped as UTF-8, appended to `out` when given.
  // A lone surrogate escape (which json.loads keeps in its str) goes in as
  // its three-byte form, which no UTF-8 text holds.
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
          if (out) appendUtf8(*out, pairedWithLow(point));
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
    return false;
  }

  // A number. When `integer` is given, it receives the decimal text of an
  // integer (no fraction, no exponent; "-0" as "0"), and is emptied for
  // other numbers.
  bool number(std::optional<std::string>* integer) {
    const std::size_t start = at_;
    take('-');
    if (!take('0') && !digits()) return false;
    bool integral = true;
    if (take('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (peekIs('e') || peekIs('E')) {
      integral = false;
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    if (integer) {
      integer->reset();
      if (integral) {
        const std::string_view literal = text_.substr(start, at_ - start);
        *integer = std::string(literal == "-0" ? std::string_view("0") : literal);
      }
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  Literals literals_;
  int maxDepth_;

  bool pythonJson() const { return literals_ == Literals::PythonJson; }

  bool closes(std::optional<char> close) { return close ? take(*close) : atEnd(); }

  static bool decimalDigit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    const std::size_t start = at_;
    while (!atEnd() && decimalDigit(text_[at_])) ++at_;
    return at_ > start;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits of a \u escape.
  bool unit(std::uint32_t& point) {
    if (text_.size() - at_ < 4) return false;
    point = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hexValue(text_[at_ + i]);
      if (digit < 0) return false;
      point = (point << 4) | static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  // A high surrogate followed by the escape of a low one is one code point;
  // either alone stays as it is, and the escape after it is read on its own.
  std::uint32_t pairedWithLow(std::uint32_t point) {
    if (point < 0xD800 || point > 0xDBFF || text_.substr(at_, 2) != "\\u") return point;
    const std::size_t back = at_;
    at_ += 2;
    std::uint32_t low = 0;
    if (unit(low) && low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
    at_ = back;
    return point;
  }

  static void appendUtf8(std::string& out, std::uint32_t point) {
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
};

}  // namespace zentrope::ifm
