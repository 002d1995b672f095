// Fuzz target: the data storage image reader on arbitrary bytes, in the
// format the first input byte picks, and the header of an upload chunk
// reply. An image the reader accepts must keep every entry inside it, and
// writing what it read must give an image that reads back the same.
#include "base/_Zentrope/tmg/ds_image.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zentrope::tmg::ds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool isV3 = (data[0] & 1) != 0;
  const ByteSpan image(data + 1, size - 1);
  try {
    const Image read = readImage(image, isV3);
    std::vector<Entry> entries;
    for (const EntryRef& entry : read.entries) {
      if (entry.offset > image.size() || entry.length > image.size() - entry.offset) std::abort();
      if (entry.index == 0) std::abort();
      entries.push_back({entry.index, entry.subIndex, image.subspan(entry.offset, entry.length)});
    }
    if (!read.empty && (!isV3 || !entries.empty())) {
      const Bytes written = writeImage(read.vid, read.did, read.chksum, entries, isV3);
      const Image again = readImage(written, isV3);
      if (again.empty || again.vid != read.vid || again.did != read.did || again.chksum != read.chksum ||
          again.entries.size() != read.entries.size()) {
        std::abort();
      }
    }
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed) std::abort();
  }
  try {
    const ChunkHeader header = decodeChunkHeader(image);
    if (!header.noData && header.declared > image.size() - 3) std::abort();
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed) std::abort();
  }
  return 0;
}
