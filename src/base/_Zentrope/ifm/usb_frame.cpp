// The ifm USB serial frame codec: frame a payload, read and check a header.
#include "base/_Zentrope/ifm/usb_frame.hpp"

namespace zentrope::ifm::usb {
namespace {

// Both leading bytes of every header carry this value.
constexpr std::uint8_t kMarker = 0x01;
constexpr char kDigits[] = "0123456789ABCDEF";

// Gives the digit's value from 0 to 15, or -1 for any other byte so that parseHeader rejects it;
// both letter cases pass, though encodeFrame writes upper case.
int hexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every rejection in parseHeader goes through here, so its error text always shows the received
// bytes.
[[noreturn]] void invalid(std::span<const std::uint8_t> header) {
  throw codec::Error(codec::Error::Kind::Malformed, headerMessage(header));
}

}  // namespace

std::string encodeFrame(std::string_view payload) {
  if (payload.size() > kMaxPayload)
    throw codec::Error(codec::Error::Kind::TooLong,
                       "Request too long for the serial frame: " + std::to_string(payload.size()) + " bytes");
  std::string frame;
  frame.reserve(kHeaderSize + payload.size());
  frame.push_back(static_cast<char>(kMarker));
  frame.push_back(static_cast<char>(kMarker));
  // The fixed leading '1' of the length field; the nine digits after it hold the payload length.
  frame.push_back('1');
  std::size_t length = payload.size();
  char digits[kLengthDigits - 1];
  // Fills the nine digits from the right, one nibble each, with zeros in front: a 300-byte payload
  // (0x12C) gives "00000012C".
  for (std::size_t i = kLengthDigits - 1; i-- > 0;) {
    digits[i] = kDigits[length & 0xF];
    length >>= 4;
  }
  frame.append(digits, sizeof digits);
  frame.append(payload);
  return frame;
}

std::size_t parseHeader(std::span<const std::uint8_t> header) {
  // The size is checked first, so the indexing below never goes past the span.
  if (header.size() != kHeaderSize || header[0] != kMarker || header[1] != kMarker || header[kMarkerSize] != '1')
    invalid(header);
  std::size_t length = 0;
  for (std::size_t i = kMarkerSize + 1; i < kHeaderSize; ++i) {
    const int digit = hexValue(header[i]);
    if (digit < 0) invalid(header);
    // Most significant digit first, the order encodeFrame writes them.
    length = (length << 4) | static_cast<std::size_t>(digit);
  }
  // A length that parses but exceeds the cap is rejected before any caller reads that many bytes.
  if (length > kMaxPayload) invalid(header);
  return length;
}

std::string headerMessage(std::span<const std::uint8_t> header) {
  static constexpr char kLower[] = "0123456789abcdef";
  std::string message = "Invalid header received: ";
  for (std::size_t i = 0; i < header.size(); ++i) {
    // A dot goes only between bytes: the bytes 01 0A give "01.0a".
    if (i) message.push_back('.');
    message.push_back(kLower[header[i] >> 4]);
    message.push_back(kLower[header[i] & 0xF]);
  }
  return message;
}

}  // namespace zentrope::ifm::usb
