// Fuzz target: cutting record items and array elements out of a simulated
// device's value and merging them in, with places taken from the input.
// Numbers come small, near the largest or near the lowest 64-bit value, so
// that sums and products which would overflow are tried often. A place the
// codec accepts must lie inside a value an ISDU can carry, the cut must give
// exactly the item's bits, and an item merged in must cut back out as the
// bits it was given; a place it refuses must really be outside.
#include "base/_Zentrope/sim/bit_layout.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>

using namespace zentrope::simdev::bits;

namespace {

using Wide = __int128;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // A number from three bytes: a tag picking the range, then 16 bits.
  long long number() {
    const std::uint8_t tag = byte();
    const auto low = static_cast<std::int16_t>(static_cast<std::uint16_t>(byte() << 8 | byte()));
    switch (tag % 5) {
      case 0: return low;
      case 1: return static_cast<std::uint16_t>(low) % 2048;  // around the ISDU limit
      case 2: return std::numeric_limits<long long>::max() - static_cast<std::uint16_t>(low);
      case 3: return std::numeric_limits<long long>::min() + static_cast<std::uint16_t>(low);
      default: return static_cast<long long>(low) * 8;
    }
  }

  std::span<const std::uint8_t> take(std::size_t count) {
    const std::size_t n = count < size_ - at_ ? count : size_ - at_;
    std::span<const std::uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

  std::span<const std::uint8_t> rest() { return take(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool placeFits(long long total, long long offset, long long length) {
  return total >= 0 && total <= kMaxValueBits && offset >= 0 && length > 0 &&
         Wide(offset) + Wide(length) <= Wide(total);
}

// Bit `i` of `value` read as a value of `total` bits: a shorter value has
// zero bits in front.
bool bitAt(std::span<const std::uint8_t> value, long long total, long long i) {
  const long long have = static_cast<long long>(value.size()) * 8;
  if (have < total) i -= total - have;
  if (i < 0) return false;
  return ((value[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) != 0;
}

// The item at (offset, length) of `value` as `total` bits, right-aligned in
// whole bytes.
Bytes expectedItem(std::span<const std::uint8_t> value, long long total, long long offset, long long length) {
  const long long octets = (length + 7) / 8;
  Bytes out(static_cast<std::size_t>(octets), 0);
  const long long first = total - offset - length;
  for (long long k = 0; k < length; ++k) {
    if (!bitAt(value, total, first + k)) continue;
    const long long at = octets * 8 - length + k;
    out[static_cast<std::size_t>(at / 8)] |= static_cast<std::uint8_t>(0x80u >> (at % 8));
  }
  return out;
}

void cut(std::span<const std::uint8_t> value, long long total, long long offset, long long length) {
  Bytes got;
  try {
    got = cutItem(value, total, offset, length);
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed || placeFits(total, offset, length)) std::abort();
    return;
  }
  if (!placeFits(total, offset, length)) std::abort();
  if (got != expectedItem(value, total, offset, length)) std::abort();
}

void merge(std::span<const std::uint8_t> base, bool hasBase, long long total, long long offset, long long length,
           std::span<const std::uint8_t> data, bool fromPlace) {
  const MergeItem item{offset, length};
  Bytes merged;
  try {
    merged = mergeItems(base, hasBase, total, {&item, 1}, data, fromPlace);
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed || placeFits(total, offset, length)) std::abort();
    return;
  }
  if (!placeFits(total, offset, length)) std::abort();
  const std::size_t octets = static_cast<std::size_t>((total + 7) / 8);
  const std::size_t expectedSize = hasBase && base.size() > octets ? base.size() : octets;
  if (merged.size() != expectedSize) std::abort();
  // A value right-aligned in its bytes cuts back out as its last `length`
  // bits, wherever the merge put it.
  if (!fromPlace && cutItem(merged, total, offset, length) !=
                        expectedItem(data, static_cast<long long>(data.size()) * 8, 0, length)) {
    std::abort();
  }
}

void arrayElement(long long count, long long subIndex, long long length) {
  std::optional<long long> offset;
  try {
    offset = arrayElementOffset(count, subIndex, length);
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed) std::abort();
    if (count >= 0 && count <= kMaxValueBits && length > 0 && length <= kMaxValueBits && subIndex >= 1) std::abort();
    return;
  }
  if (subIndex < 1 || count > kMaxValueBits || length > kMaxValueBits) std::abort();
  if (!offset) {
    if (subIndex <= count) std::abort();
    return;
  }
  if (Wide(*offset) != (Wide(count) - Wide(subIndex)) * Wide(length) || *offset < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const long long total = in.number();
  const long long offset = in.number();
  const long long length = in.number();
  const std::uint8_t flags = in.byte();
  const std::size_t baseSize = in.byte();
  const std::span<const std::uint8_t> base = in.take(baseSize);
  const std::span<const std::uint8_t> rest = in.rest();
  cut(base, total, offset, length);
  merge(base, (flags & 1) != 0, total, offset, length, rest, (flags & 2) != 0);
  arrayElement(total, offset, length);
  try {
    const std::size_t octets = octetLength(length);
    if (length < 0 || length > kMaxValueBits || Wide(octets) * 8 < Wide(length) || Wide(octets) * 8 >= length + 8)
      std::abort();
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed || (length >= 0 && length <= kMaxValueBits)) std::abort();
  }
  return 0;
}
