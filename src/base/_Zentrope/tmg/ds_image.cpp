// The data storage image codec: writer, reader with its checks in order,
// and the chunks an image travels in.
#include "base/_Zentrope/tmg/ds_image.hpp"

#include "base/_Zentrope/tmg/crc16.hpp"

#include <algorithm>

namespace zentrope::tmg::ds {
namespace {

// Every failure in this file goes through here as a codec::Error of kind Malformed carrying the
// given text.
[[noreturn]] void refuse(const std::string& message) { throw codec::Error(codec::Error::Kind::Malformed, message); }

// Low byte first, and only the low 16 bits of value are kept: 0x1234 gives 34 12.
void putLe16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Writes `width` bytes, most significant first; the uint8_t cast drops bits above the width, so
// 0x123456 at width 2 gives 34 56.
void putBe(Bytes& out, std::uint32_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A header field as `int.from_bytes(image[at:at + width], order)`: the bytes
// the image holds there, fewer (or none, giving 0) when it ends early.
std::uint32_t field(ByteSpan image, std::size_t at, std::size_t width, bool bigEndian) {
  // An offset at or past the end reads as 0, so a short image fails a later check instead of
  // overrunning here.
  if (at >= image.size()) return 0;
  const std::size_t n = std::min(width, image.size() - at);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t byte = image[at + i];
    // Bytes 01 02 read big-endian give 0x0102 and little-endian 0x0201; with only the 01 left,
    // either order gives 0x01.
    value = bigEndian ? (value << 8) | byte : value | (byte << (8 * i));
  }
  return value;
}

}  // namespace

std::string hexText(ByteSpan bytes, std::string_view delim) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * (2 + delim.size()));
  // The delimiter goes between pairs only, so {0xAB, 0x01} with " " gives "AB 01".
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(delim);
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

Bytes writeImage(std::uint16_t vid, std::uint32_t did, std::uint32_t chksum, std::span<const Entry> entries,
                 bool isV3) {
  const Format& f = format(isV3);
  // Pre-V3 counts its 13 header bytes after the CRC (length 2, chksum 4, vid 2, did 3, reserved
  // 2); V3 counts only entry bytes.
  std::size_t length = isV3 ? 0 : 13;
  for (const Entry& entry : entries) {
    if (entry.value.size() > 0xFF) refuse("ubyte format requires 0 <= number <= 255");
    // Each entry is a 4-byte head (index 2, subindex 1, value length 1) followed by its value.
    length += 4 + entry.value.size();
  }
  if (length > 0xFFFF) refuse("ushort format requires 0 <= number <= 65535");

  Bytes image(2, 0);  // the CRC, filled in last
  image.reserve(f.firstEntry + length);
  if (isV3) image.insert(image.end(), std::begin(kV3Header), std::end(kV3Header));
  putLe16(image, static_cast<std::uint32_t>(length));
  putBe(image, chksum, 4);
  putBe(image, vid, 2);
  putBe(image, did & 0xFFFFFF, 3);
  // Two or three reserved bytes put the first entry at f.firstEntry: 15 for pre-V3, 19 for V3.
  image.insert(image.end(), isV3 ? 3 : 2, 0);  // reserved
  for (const Entry& entry : entries) {
    if (f.indexBigEndian) {
      putBe(image, entry.index, 2);
    } else {
      putLe16(image, entry.index);
    }
    image.push_back(entry.subIndex);
    image.push_back(static_cast<std::uint8_t>(entry.value.size()));
    image.insert(image.end(), entry.value.begin(), entry.value.end());
  }
  // The CRC covers the length field through the last entry, skipping the CRC and the V3 header,
  // and is stored low byte first; readImage checks the same span.
  const std::uint16_t crc = crc16Xmodem(ByteSpan(image).subspan(f.headerOffset + 2), f.crcStart);
  image[0] = static_cast<std::uint8_t>(crc & 0xFF);
  image[1] = static_cast<std::uint8_t>(crc >> 8);
  return image;
}

Image readImage(ByteSpan image, bool isV3, std::string_view isV3Text) {
  const Format& f = format(isV3);
  const std::size_t total = image.size();
  // The length field sits at offset 2 before V3 and at 5 in V3.
  const std::size_t lengthAt = f.headerOffset + 2;

  const std::uint32_t length = field(image, lengthAt, 2, false);
  // Signed, so an image shorter than the uncounted bytes gives a negative count rather than
  // wrapping: a 14-byte pre-V3 image with length 13 fails as "12/13".
  const long long counted = static_cast<long long>(total) - static_cast<long long>(f.uncounted);
  if (counted != static_cast<long long>(length)) {
    refuse("Wrong data storage size: " + std::to_string(counted) + "/" + std::to_string(length));
  }

  Image out;
  const std::uint32_t chksum = field(image, f.headerOffset + 4, 4, true);
  const std::uint32_t vid = field(image, f.headerOffset + 8, 2, true);
  const std::uint32_t did = field(image, f.headerOffset + 10, 3, true);
  // An empty image returns before any CRC or header check, with every field still 0.
  if (length == 0 || vid == 0) return out;

  // length > 0 here, so the image reaches past its length field.
  const std::uint32_t stored = field(image, 0, 2, false);
  const std::uint16_t computed = crc16Xmodem(image.subspan(lengthAt), f.crcStart);
  if (stored != computed) {
    refuse("Data storage check failed. Please contact developer! V3 = " + std::string(isV3Text) +
           ", data: " + hexText(image, " "));
  }
  // The V3 header is checked only after the CRC has matched.
  if (isV3 && !std::equal(std::begin(kV3Header), std::end(kV3Header), image.begin() + 2)) {
    refuse("Data storage unknown header. Please contact developer! data: " + hexText(image, " "));
  }

  out.empty = false;
  out.vid = static_cast<std::uint16_t>(vid);
  out.did = did;
  out.chksum = chksum;
  // Entries run to the end of the image unless an index of 0 stops them first.
  std::size_t position = f.firstEntry;
  while (position < total) {
    // With one byte left, field reads just that byte; when it is nonzero, the head is cut and the
    // check below catches it.
    const auto index = static_cast<std::uint16_t>(field(image, position, 2, f.indexBigEndian));
    if (index == 0) break;
    if (total - position < 4) {
      out.cutEntryHead = true;
      break;
    }
    const std::uint8_t subIndex = image[position + 2];
    const std::size_t valueLength = image[position + 3];
    // A head at 15 with value length 3 ends at 22; the value is bytes 19 to 21.
    const std::size_t end = position + 4 + valueLength;
    if (end > total) {
      refuse("Data storage too short: " + std::to_string(static_cast<long long>(total) - 3) + "/" +
             std::to_string(end) + " Bytes");
    }
    // Offsets point into the caller's buffer, which must outlive the result.
    out.entries.push_back(EntryRef{index, subIndex, position + 4, valueLength});
    position = end;
  }
  return out;
}

std::string chunkTelegramText(std::int64_t port, std::int64_t counter, ByteSpan data) {
  if (port < 0 || port > 0xFF) {
    refuse("port out of range (0..255): " + std::to_string(port));
  }
  if (counter < 0 || counter > 0xFF) {
    refuse("cnt out of range (0..255): " + std::to_string(counter));
  }
  // The limit keeps the total length 8 + n within 16 bits: 65527 + 8 = 65535.
  if (data.size() > 0xFFFF - 8) {
    refuse("data storage chunk too long (0..65527): " + std::to_string(data.size()));
  }
  Bytes head;
  putLe16(head, static_cast<std::uint32_t>(data.size() + 8));
  head.push_back(0x02);
  head.push_back(0x17);
  head.push_back(static_cast<std::uint8_t>(port));
  head.push_back(static_cast<std::uint8_t>(counter));
  putLe16(head, static_cast<std::uint32_t>(data.size()));
  // Head and data are hexed separately and joined with no delimiter.
  return hexText(head) + hexText(data);
}

ChunkHeader decodeChunkHeader(ByteSpan payload) {
  ChunkHeader header;
  if (payload.size() < 2) {
    header.noData = true;
    return header;
  }
  const std::uint8_t counter = payload[0];
  header.declared = field(payload, 1, 2, false);
  // Data bytes after the 3-byte head; more than declared is accepted, fewer fails.
  const long long carried = static_cast<long long>(payload.size()) - 3;
  if (carried < static_cast<long long>(header.declared)) {
    refuse("Wrong data storage length: " + std::to_string(carried) + "/" + std::to_string(header.declared) + " Bytes");
  }
  header.last = (counter & kLastChunk) != 0;
  header.counter = counter & 0x7F;
  return header;
}

std::vector<ChunkPlan> planChunks(std::size_t imageLength, std::size_t chunkLen) {
  // A chunk size of 0 is refused before the division below uses it.
  if (chunkLen == 0) refuse("Invalid data storage chunk size: 0");
  // Full chunks before the last; the last carries the rest, 1 to chunkLen
  // bytes (none for an empty image, which still goes out as the last chunk).
  const std::size_t full = imageLength == 0 ? 0 : (imageLength - 1) / chunkLen;
  // At most 128 chunks keep each index within 7 bits: the last counter is at most 0x80 + 127 =
  // 0xFF.
  if (full + 1 > kMaxChunks) refuse("Data storage image too large");
  std::vector<ChunkPlan> plan;
  plan.reserve(full + 1);
  for (std::size_t i = 0; i < full; ++i) plan.push_back({static_cast<std::uint8_t>(i), i * chunkLen, chunkLen});
  plan.push_back({static_cast<std::uint8_t>(kLastChunk + full), full * chunkLen, imageLength - full * chunkLen});
  return plan;
}

}  // namespace zentrope::tmg::ds
