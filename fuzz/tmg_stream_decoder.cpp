// Fuzz target: the stream telegram decoder on arbitrary bytes, in the
// layout the first input byte picks. A sample the decoder accepts lies
// inside the telegram and ends with its status byte.
#include "base/_Zentrope/tmg/stream_telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zentrope::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto layout = (data[0] & 1) ? stream::Layout::Usb : stream::Layout::Ip;
  const ByteSpan telegram(data + 1, size - 1);
  (void)stream::isStopConfirmation(telegram);
  try {
    const stream::Sample sample = stream::decodeStreamTelegram(telegram, layout);
    if (sample.isStream) {
      if (sample.value.begin < kHeadSize || sample.value.end > telegram.size() ||
          sample.value.begin >= sample.value.end) {
        std::abort();
      }
      if (sample.port != telegram[4]) std::abort();
    }
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed) std::abort();
  }
  (void)stream::decodeStartReply(telegram);
  return 0;
}
