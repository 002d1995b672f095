// The data storage image of a TMG master's port and the chunks it travels
// in, as plain C++: the image writer and reader in both formats (pre-V3 and
// V3), the download chunk telegram, the header of an upload chunk reply and
// the split of an image into download chunks. No Python here: the binding
// converts, calls and converts back, and the fuzz targets call these
// directly. Failures are codec::Error; the binding raises each operation's
// documented exception for it.
#pragma once

#include "pyclass/codec_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentrope::tmg::ds {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Upper-case hex pairs joined by `delim`.
std::string hexText(ByteSpan bytes, std::string_view delim = "");

// ---------------------------------------------------------------------------
// The image

// The values that tell the two formats apart.
struct Format {
  std::size_t headerOffset;   // bytes between the CRC and the length field
  std::size_t uncounted;      // image bytes the length field does not count
  std::size_t firstEntry;     // offset of the first entry
  std::uint32_t crcStart;
  bool indexBigEndian;
};
inline constexpr Format kPreV3{0, 2, 15, 0xFFFF, false};
inline constexpr Format kV3{3, 19, 19, 0, true};
constexpr const Format& format(bool isV3) { return isV3 ? kV3 : kPreV3; }

inline constexpr std::uint8_t kV3Header[3] = {0x41, 0x1F, 0x01};

struct Entry {
  std::uint16_t index;
  std::uint8_t subIndex;
  ByteSpan value;
};

// Writer. The length field counts the entries actually written, so an entry
// list and the values it names always agree with the image. The fields are
// range-checked by the binding; here only what the writer computes can
// overflow: a value longer than 255 bytes, or more entry bytes than the
// 16-bit length field holds, fails with the packing error's text. Only the
// low 24 bits of `did` are written.
Bytes writeImage(std::uint16_t vid, std::uint32_t did, std::uint32_t chksum, std::span<const Entry> entries,
                 bool isV3);

// What the reader found. `empty`: the image holds length 0 or vendor id 0
// (no CRC check was made); the other fields are then 0. Entries point into
// the image the reader was given. `cutEntryHead`: the entries ended in a
// head of fewer than 4 bytes whose index is not 0 (the entries before it
// are listed); the binding fails such an image as the interpreter fails an
// index out of range.
struct EntryRef {
  std::uint16_t index;
  std::uint8_t subIndex;
  std::size_t offset;  // of the value
  std::size_t length;
};
struct Image {
  bool empty = true;
  std::uint16_t vid = 0;
  std::uint32_t did = 0;
  std::uint32_t chksum = 0;
  std::vector<EntryRef> entries;
  bool cutEntryHead = false;
};

// Reader, its checks in this order: the size against the length field
// ("Wrong data storage size: "), the CRC ("Data storage check failed. Please
// contact developer! V3 = <isV3Text>, data: <hex>"), the V3 header ("Data
// storage unknown header. Please contact developer! data: <hex>"), then each
// entry ("Data storage too short: <total - 3>/<end> Bytes"). An entry with
// index 0 ends the entries.
Image readImage(ByteSpan image, bool isV3, std::string_view isV3Text);
inline Image readImage(ByteSpan image, bool isV3) { return readImage(image, isV3, isV3 ? "True" : "False"); }

// ---------------------------------------------------------------------------
// Chunks

// A chunk counter holds the index in 7 bits; bit 7 marks the last chunk.
inline constexpr std::uint8_t kLastChunk = 0x80;
inline constexpr std::size_t kMaxChunks = 128;

// The download chunk telegram (command 0x17) as upper-case hex text: total
// length 8 + n (LE16), 02 17, port, counter, n (LE16), the data. Fails
// when a field does not fit.
std::string chunkTelegramText(std::int64_t port, std::int64_t counter, ByteSpan data);

// The header of an upload chunk reply's payload (the bytes after the port
// byte): counter, data length (LE16), then the data.
struct ChunkHeader {
  bool noData = false;      // a payload below 2 bytes: the master has no image
  int counter = -1;         // the index, bit 7 cleared
  bool last = true;
  std::size_t declared = 0;  // the data length field
};
// A payload that carries fewer data bytes than it declares fails with
// "Wrong data storage length: <carried>/<declared> Bytes".
ChunkHeader decodeChunkHeader(ByteSpan payload);

// One download chunk: the counter it goes out with and its part of the image.
struct ChunkPlan {
  std::uint8_t counter;
  std::size_t offset;
  std::size_t length;
};
// The image cut into chunks of `chunkLen` bytes, the last one marked; an
// empty image goes as one empty last chunk. A chunk size of 0 ("Invalid
// data storage chunk size: 0") and an image that needs more than 128 chunks
// ("Data storage image too large") fail.
std::vector<ChunkPlan> planChunks(std::size_t imageLength, std::size_t chunkLen);

}  // namespace zentrope::tmg::ds
