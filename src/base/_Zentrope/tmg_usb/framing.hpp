// Cutting TMG telegrams out of the byte stream of a USB virtual COM port.
// The line carries whole telegrams back to back with no framing bytes of
// their own: a frame's length is byte 0 of what is held (byte 1 is never
// read, so a frame is at most 255 bytes), and bytes 2 and 3 tell an event
// telegram and a stream telegram from a reply. No Python here: the binding
// does the reading and routing and keeps the bytes between calls.
#pragma once

#include "base/_Zentrope/tmg/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zentrope::tmg::usb {

// A frame shorter than this cannot be classified: "Received data too short".
inline constexpr std::size_t kShortestFrame = 4;

enum class FrameKind { Event, Stream, Reply };

// The kind of a frame of at least kShortestFrame bytes.
FrameKind frameKind(ByteSpan frame);

// Whether `held` begins with the head of a master info reply
// (14 00 02 67): a reply followed by one cannot be trusted to answer the
// request in hand.
bool beginsWithMasterInfoReply(ByteSpan held);

// The bytes held for the frame being read, and the ones after it.
//
// A frame starts from the bytes left over by the last cut (its length known
// from their byte 0) or from nothing (its length learnt from the first read
// that brings bytes). Reads append; `missing` says how many bytes to ask the
// line for; `cut` takes the frame off the front and keeps the rest for the
// next frame.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(ByteSpan leftover) : bytes_(leftover.begin(), leftover.end()) {}

  // Nothing held for the frame being read.
  bool empty() const { return bytes_.size() == start_; }
  std::size_t held() const { return bytes_.size() - start_; }
  // The frame's length, once a byte of it is held.
  std::optional<std::size_t> length() const {
    if (empty()) return std::nullopt;
    return bytes_[start_];
  }
  // The frame is complete: its length is known and that many bytes are held.
  bool complete() const { return !empty() && held() >= *length(); }
  // How many bytes to ask for: the missing rest of a frame of known length,
  // else (nothing held) everything waiting on the line, at least 1.
  std::size_t readCount(std::size_t waiting) const {
    if (empty()) return waiting > 0 ? waiting : 1;
    return complete() ? 0 : *length() - held();
  }
  void append(ByteSpan bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

  // Take the complete frame off the front; the bytes after it stay held.
  Bytes cut();
  // Everything held, the frame being read included.
  ByteSpan all() const { return ByteSpan(bytes_).subspan(start_); }
  // Forget everything held.
  void clear() {
    bytes_.clear();
    start_ = 0;
  }

 private:
  Bytes bytes_;
  std::size_t start_ = 0;
};

}  // namespace zentrope::tmg::usb
