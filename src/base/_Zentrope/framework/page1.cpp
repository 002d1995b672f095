// The Direct Parameter page 1 decoders and the process-data length encoder.
#include "base/_Zentrope/framework/page1.hpp"

#include <charconv>

namespace zentrope::page1 {
namespace {

constexpr unsigned kOctetFlag = 0x80;
constexpr unsigned kSioFlag = 0x40;
constexpr unsigned kLengthField = 0x1F;

// Big-endian unsigned value of page[first, first + count), cut at the page's end.
std::uint32_t bigEndian(std::span<const std::uint8_t> page, std::size_t first, std::size_t count) {
  std::uint32_t value = 0;
  // The loop stops at the page's end as well as after `count` octets, so a short page gives a
  // shorter value. With an 8-octet page, the vendor id reads only octet 7, and the device id
  // (octets 9 to 11) reads nothing and stays 0.
  for (std::size_t i = first; i < first + count && i < page.size(); ++i) value = (value << 8) | page[i];
  return value;
}

}  // namespace

PdLength decodePdLength(long long code) {
  // Higher bits of `code` are dropped: 0x1C5 decodes as 0xC5.
  const auto octet = static_cast<unsigned>(code & 0xFF);
  const int field = static_cast<int>(octet & kLengthField);
  const bool sio = (octet & kSioFlag) != 0;
  // The octet flag is read as it stands: the length fields 0 and 1, which the
  // standard reserves with the flag set, give 1 and 2 octets.
  if (octet & kOctetFlag) return {PdLength::Unit::Octets, field + 1, field + 1, 8 * (field + 1), sio};
  // A bit count is rounded up to whole octets. Field 12 gives 12 bits, 2 octets. With the octet
  // flag clear, field 0 means no process data.
  if (field > 0) return {PdLength::Unit::Bits, field, (field + 7) / 8, field, sio};
  return {PdLength::Unit::None, 0, 0, 0, sio};
}

std::string pdLengthType(const PdLength& length) {
  switch (length.unit) {
    case PdLength::Unit::Octets:
      return std::to_string(length.count) + " octets";
    case PdLength::Unit::Bits:
      return std::to_string(length.count) + " bits";
    case PdLength::Unit::None:
      break;
  }
  return "none";
}

int encodePdLength(long long bits, bool sio) {
  // Zero returns before the SIO flag is added, so `sio` is lost for empty process data.
  if (bits == 0) return 0;
  if (bits < 0 || bits > kMaxPdBits)
    throw Error(Error::Kind::LengthOutOfRange,
                "Process data length " + std::to_string(bits) + " bits out of range (0 to 256 bits)");
  int code = 0;
  if (bits <= 16) {
    code = static_cast<int>(bits);
  } else {
    // Above 16 bits the length is rounded up to octets. 24 bits gives 3 octets, code 0x80 + 2 =
    // 0x82, or 0xC2 with `sio`; 17 bits gives the same 0x82.
    const int octets = static_cast<int>((bits + 7) / 8);
    code = static_cast<int>(kOctetFlag) + octets - 1;
  }
  return sio ? code + static_cast<int>(kSioFlag) : code;
}

std::string cycleTimeText(long long code) {
  if (code == 0) return "none";
  const long long multiplier = code & 0x3F;
  const long long timeBase = (code >> 6) & 0x03;
  double ms = 0;
  switch (timeBase) {
    case 0:
      ms = 0.1 * static_cast<double>(multiplier);
      break;
    case 1:
      // Each time base starts where the previous one's range ends. Code 0x45 has time base 1 and
      // multiplier 5: 6.4 + 2.0 gives "8.4ms".
      ms = 6.4 + 0.4 * static_cast<double>(multiplier);
      break;
    case 2:
      ms = 32.0 + 1.6 * static_cast<double>(multiplier);
      break;
    default:
      return "invalid (" + std::to_string(code) + ")";
  }
  // to_chars, unlike printf, ignores the process's locale: the decimal
  // separator is always a dot.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, ms, std::chars_format::fixed, 1).ptr;
  return std::string(text, end) + "ms";
}

// Code 0x11 gives "1.1"; the low nibble is never wider than one hex digit, but it is printed in
// decimal, so 0x1A gives "1.10".
std::string revisionText(long long code) { return std::to_string(code >> 4) + "." + std::to_string(code & 0x0F); }

Page decodePage(std::span<const std::uint8_t> page) {
  // Checked first because the fixed offsets up to kProcessDataOut are indexed without bounds
  // checks.
  if (page.size() < kMinPageLength)
    throw Error(Error::Kind::PageTooShort, "Direct Parameter page too short: " + std::to_string(page.size()) +
                                               " octets, at least " + std::to_string(kMinPageLength) + " needed");
  return Page{
      page[kMasterCycleTime],
      page[kMinCycleTime],
      page[kMSequenceCapability],
      page[kRevisionId],
      decodePdLength(page[kProcessDataIn]),
      decodePdLength(page[kProcessDataOut]),
      bigEndian(page, kVendorId, 2),
      bigEndian(page, kDeviceId, 3),
  };
}

}  // namespace zentrope::page1
