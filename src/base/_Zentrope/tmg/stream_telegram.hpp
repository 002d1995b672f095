// The TMG stream telegrams in plain C++: the stream start request and where
// a stream telegram keeps its sample, in the TMG-IP and the TMG USB layout.
// The frame itself is checked by the reply check of telegram.hpp.
#pragma once

#include "base/_Zentrope/tmg/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zentrope::tmg::stream {

// The stream start request (command 0x1E) as hex text: "0900021e", the
// port, the sample time dt in the master's units, "000000". codec::Error
// when the port or dt does not fit one byte.
std::string startRequestText(std::int64_t port, std::int64_t dt);

// The master's answer to a stream start (the payload after the port byte):
// the result code and, when the master says, the dt it uses. Nothing for an
// empty payload.
struct StartReply {
  std::uint8_t code;
  std::optional<std::uint8_t> dt;
};
std::optional<StartReply> decodeStartReply(ByteSpan payload);

enum class Layout {
  Ip,   // port, process data in, status byte
  Usb,  // port, one byte not read, n, n - 1 bytes of process data in, status byte, rest not read
};

// The value of a stream telegram's payload (the bytes after the port byte):
// process data in followed by the port status byte, as [begin, end) in the
// payload. Nothing when the value has no status byte or runs past the
// payload: the telegram is shorter than it claims.
struct ValueRange {
  std::size_t begin;
  std::size_t end;
};
std::optional<ValueRange> streamValue(ByteSpan payload, Layout layout);

// During the last pass after a stop: a telegram of the frame (byte 2 is
// 0x02) that is no stream telegram is the stop confirmation.
bool isStopConfirmation(ByteSpan telegram);

// A whole stream telegram, as the stream reader decodes it: the reply check
// for code 0x20 in the port form, then the value. `port` and the range are
// set only for a stream telegram whose value is whole.
struct Sample {
  bool isStream = false;
  std::uint8_t port = 0;
  ValueRange value{0, 0};  // within the telegram
};
// codec::Error from the reply check for a malformed frame.
Sample decodeStreamTelegram(ByteSpan telegram, Layout layout);

}  // namespace zentrope::tmg::stream
