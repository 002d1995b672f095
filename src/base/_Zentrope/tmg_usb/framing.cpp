// The USB frame cutter: frame kinds and the byte buffer a receive cuts
// its frames from.
#include "base/_Zentrope/tmg_usb/framing.hpp"

#include <algorithm>
#include <array>

namespace zentrope::tmg::usb {

FrameKind frameKind(ByteSpan frame) {
  if (frame[2] == kFrameMarker && frame[3] == kEventCode) return FrameKind::Event;
  if (frame[2] == kFrameMarker && frame[3] == kStreamCode) return FrameKind::Stream;
  return FrameKind::Reply;
}

bool beginsWithMasterInfoReply(ByteSpan held) {
  static constexpr std::array<std::uint8_t, 4> kHead{0x14, 0x00, 0x02, 0x67};
  return held.size() >= kHead.size() && std::equal(kHead.begin(), kHead.end(), held.begin());
}

Bytes FrameBuffer::cut() {
  const std::size_t n = std::min<std::size_t>(*length(), held());
  Bytes frame(bytes_.begin() + static_cast<std::ptrdiff_t>(start_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(start_ + n));
  start_ += n;
  if (start_ == bytes_.size()) clear();
  return frame;
}

}  // namespace zentrope::tmg::usb
