// Fuzz target: the ifm USB serial frame header on arbitrary bytes. A header
// the parser accepts announces no more than the cap, and framing a payload
// of that length gives the same header back; a refused one is always the
// "Invalid header received" error, never anything else.
#include "base/_Zentrope/ifm/usb_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

using namespace zentrope::ifm::usb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> header(data, size);
  try {
    const std::size_t length = parseHeader(header);
    if (length > kMaxPayload || size != kHeaderSize) std::abort();
    const std::string frame = encodeFrame(std::string(length, 'x'));
    if (frame.size() != kHeaderSize + length) std::abort();
    const std::size_t again =
        parseHeader(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()), kHeaderSize));
    if (again != length) std::abort();
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed) std::abort();
    if (std::string(error.what()).rfind("Invalid header received: ", 0) != 0) std::abort();
  }
  return 0;
}
