// The serial frame of an ifm USB master as plain C++: two marker bytes 0x01
// 0x01, a length field of ten ASCII hexadecimal digits (the payload length
// combined by exclusive or with 2^36, so always "1" and nine digits), then the
// payload. No terminator, no checksum. The peer's length is checked against a
// cap before anyone allocates or reads that many bytes.
#pragma once

#include "pyclass/codec_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zentrope::ifm::usb {

inline constexpr std::size_t kMarkerSize = 2;
inline constexpr std::size_t kLengthDigits = 10;
inline constexpr std::size_t kHeaderSize = kMarkerSize + kLengthDigits;
// The largest payload either side may announce. Real replies are a few
// hundred bytes; a megabyte at 115200 baud already takes about 90 seconds.
inline constexpr std::size_t kMaxPayload = std::size_t{1} << 20;

// The whole frame for one payload. codec::Error (TooLong) beyond kMaxPayload.
std::string encodeFrame(std::string_view payload);

// The payload length a received header announces. The header must be exactly
// kHeaderSize bytes: the two markers, "1" and nine hexadecimal digits of
// either case, the length at most kMaxPayload. Anything else is
// codec::Error (Malformed) with the text headerMessage(header).
std::size_t parseHeader(std::span<const std::uint8_t> header);

// "Invalid header received: " and the bytes as two lower-case hexadecimal
// digits each, joined by "." (nothing after the colon's space for none).
std::string headerMessage(std::span<const std::uint8_t> header);

}  // namespace zentrope::ifm::usb
