// The TMG stream telegrams: the start request, the start reply and the
// sample inside a stream telegram of either layout.
#include "base/_Zentrope/tmg/stream_telegram.hpp"

namespace zentrope::tmg::stream {

// Both fields are range-checked before any text is built, so a port or dt of 256 throws
// codec::Error and nothing is returned; the two bytes go between the fixed prefix and suffix as
// uppercase hex from hexText.
std::string startRequestText(std::int64_t port, std::int64_t dt) {
  const auto p = static_cast<std::uint8_t>(checkedField("port", port, 0, 0xFF));
  const auto d = static_cast<std::uint8_t>(checkedField("dt", dt, 0, 0xFF));
  const std::uint8_t fields[2] = {p, d};
  return "0900021e" + hexText(fields) + "000000";
}

std::optional<StartReply> decodeStartReply(ByteSpan payload) {
  if (payload.empty()) return std::nullopt;
  StartReply reply{payload[0], std::nullopt};
  if (payload.size() > 1) reply.dt = payload[1];
  return reply;
}

std::optional<ValueRange> streamValue(ByteSpan payload, Layout layout) {
  if (layout == Layout::Ip) {
    if (payload.empty()) return std::nullopt;
    return ValueRange{0, payload.size()};
  }
  // In the USB layout byte 1 is the count n and the value is [2, 2 + n); for example a 6-byte
  // payload with n = 3 gives [2, 5), while n = 5 would need 7 bytes and yields nothing.
  if (payload.size() < 2) return std::nullopt;
  const std::size_t n = payload[1];
  if (n == 0 || 2 + n > payload.size()) return std::nullopt;
  return ValueRange{2, 2 + n};
}

bool isStopConfirmation(ByteSpan telegram) {
  return telegram.size() >= 4 && telegram[2] == kFrameMarker && telegram[3] != kStreamCode;
}

Sample decodeStreamTelegram(ByteSpan telegram, Layout layout) {
  Sample sample;
  const ReplyCheck check = checkReply(telegram, kStreamCode, true);
  if (!check.matched || !check.port) return sample;
  const std::optional<ValueRange> value = streamValue(telegram.subspan(check.offset), layout);
  if (!value) return sample;
  sample.isStream = true;
  sample.port = *check.port;
  // The range is shifted by the check's offset so that it indexes the whole telegram, not the
  // payload.
  sample.value = ValueRange{check.offset + value->begin, check.offset + value->end};
  return sample;
}

}  // namespace zentrope::tmg::stream
