// Cutting record items and array elements out of a simulated device's stored
// bytes, merging new item bits into them, and the bytes of the page-1
// MinCycleTime and the data-storage Index List.
#include "base/_Zentrope/sim/bit_layout.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <string>

namespace zentrope::simdev::bits {
namespace {

// One bit per element: the values are a few bytes long, and reading the
// positions as plain indexes keeps the layout rules easy to check.
std::vector<bool> toBits(std::span<const std::uint8_t> bytes) {
  std::vector<bool> out;
  out.reserve(bytes.size() * 8);
  for (std::uint8_t b : bytes)
    for (int k = 7; k >= 0; --k) out.push_back(((b >> k) & 1) != 0);
  return out;
}

Bytes toBytes(const std::vector<bool>& bits, std::size_t from, std::size_t to) {
  Bytes out((to - from + 7) / 8, 0);
  for (std::size_t i = from; i < to; ++i)
    if (bits[i]) out[(i - from) / 8] |= static_cast<std::uint8_t>(0x80u >> ((i - from) % 8));
  return out;
}

[[noreturn]] void refuseLength(long long bits) {
  throw codec::Error(codec::Error::Kind::Malformed, "a value of " + std::to_string(bits) +
                                                        " bits does not fit an ISDU (at most " +
                                                        std::to_string(kMaxValueBits) + " bits)");
}

}  // namespace

void checkPlace(long long total, long long offset, long long length) {
  if (total < 0 || total > kMaxValueBits) refuseLength(total);
  // `total` is small now: `total - length` cannot overflow, where
  // `offset + length` could.
  if (offset < 0 || length <= 0 || length > total || offset > total - length)
    throw codec::Error(codec::Error::Kind::Malformed,
                       "item of " + std::to_string(length) + " bits at offset " + std::to_string(offset) +
                           " lies outside a value of " + std::to_string(total) + " bits");
}

std::optional<long long> arrayElementOffset(long long count, long long subIndex, long long length) {
  if (count < 0 || count > kMaxValueBits || length <= 0 || length > kMaxValueBits)
    throw codec::Error(codec::Error::Kind::Malformed, "an array of " + std::to_string(count) + " elements of " +
                                                          std::to_string(length) + " bits does not fit an ISDU");
  if (subIndex < 1)
    throw codec::Error(codec::Error::Kind::Malformed, "array element " + std::to_string(subIndex) + " does not exist");
  if (subIndex > count) return std::nullopt;
  // 0 <= count - subIndex < count and both factors are at most
  // kMaxValueBits: the product fits.
  return (count - subIndex) * length;
}

std::size_t octetLength(long long bits) {
  if (bits < 0 || bits > kMaxValueBits) refuseLength(bits);
  return static_cast<std::size_t>((bits + 7) / 8);
}

Bytes cutItem(std::span<const std::uint8_t> value, long long total, long long offset, long long length) {
  checkPlace(total, offset, length);
  // Whole bytes at whole-byte places of a value of the variable's length:
  // the item's bytes as they stand.
  if (total % 8 == 0 && offset % 8 == 0 && length % 8 == 0 && static_cast<long long>(value.size()) * 8 == total) {
    const auto first = value.begin() + (total - offset - length) / 8;
    return Bytes(first, first + length / 8);
  }
  std::vector<bool> bits = toBits(value);
  const long long have = static_cast<long long>(bits.size());
  if (have < total) bits.insert(bits.begin(), static_cast<std::size_t>(total - have), false);
  const long long pad = (length + 7) / 8 * 8;
  long long stop = total - offset;
  long long start = stop - pad;
  if (start < 0) {
    bits.insert(bits.begin(), static_cast<std::size_t>(-start), false);
    stop -= start;
    start = 0;
  }
  for (long long i = start; i < stop - length; ++i) bits[static_cast<std::size_t>(i)] = false;
  return toBytes(bits, static_cast<std::size_t>(start), static_cast<std::size_t>(stop));
}

Bytes mergeItems(std::span<const std::uint8_t> base, bool hasBase, long long total,
                 std::span<const MergeItem> items, std::span<const std::uint8_t> data, bool fromPlace) {
  // Every place first: nothing is sized from a length that is refused.
  for (const MergeItem& item : items) checkPlace(total, item.offset, item.length);
  if (total < 0 || total > kMaxValueBits) refuseLength(total);
  std::vector<bool> merged = hasBase ? toBits(base) : std::vector<bool>(static_cast<std::size_t>((total + 7) / 8 * 8));
  // A stored value shorter than the variable is widened in front, as the
  // read sees it, so that every item has its place.
  if (static_cast<long long>(merged.size()) < total)
    merged.insert(merged.begin(), static_cast<std::size_t>(total - static_cast<long long>(merged.size())), false);
  const std::vector<bool> source = toBits(data);
  const long long sourceBits = static_cast<long long>(source.size());
  for (const MergeItem& item : items) {
    const long long first = total - item.offset - item.length;
    // The source's last bit: the item's own place in a whole record, else
    // the last bit of the data. Bits before the source's start are zero.
    const long long sourceEnd = fromPlace ? total - item.offset : sourceBits;
    for (long long k = 0; k < item.length; ++k) {
      const long long at = sourceEnd - item.length + k;
      merged[static_cast<std::size_t>(first + k)] = at >= 0 && at < sourceBits && source[static_cast<std::size_t>(at)];
    }
  }
  return toBytes(merged, 0, merged.size());
}

int encodeMinCycleTime(double milliseconds) {
  static constexpr double kStep[] = {0.1, 0.4, 1.6};
  static constexpr double kOffset[] = {0.0, 6.4, 32.0};
  if (std::isnan(milliseconds))
    throw codec::Error(codec::Error::Kind::Malformed, "minimum cycle time is not a number");
  if (milliseconds < 0)
    throw codec::Error(codec::Error::Kind::Malformed, "minimum cycle time is negative");
  // Rounded as a double: a time too long for an integer multiplier (or
  // infinite) is simply above 63, never a conversion out of range.
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double multiplier = 0;
  int base = 0;
  for (; base < 3; ++base) {
    multiplier = std::nearbyint((milliseconds - kOffset[base]) / kStep[base]);
    if (multiplier <= 63) break;
  }
  std::fesetround(saved);
  if (base == 3) return 2 * 64 + 63;
  return base * 64 + static_cast<int>(std::max(0.0, multiplier));
}

Bytes dataStorageIndexList(std::span<const std::pair<long long, long long>> pairs) {
  Bytes out;
  out.reserve(pairs.size() * 3 + 2);
  for (const auto& [index, subIdx] : pairs) {
    if (index < 0 || index > 0xFFFF || subIdx < 0 || subIdx > 0xFF)
      throw codec::Error(codec::Error::Kind::Malformed, "data-storage entry (" + std::to_string(index) + ", " +
                                                            std::to_string(subIdx) + ") does not fit the Index List");
    out.push_back(static_cast<std::uint8_t>(index >> 8));
    out.push_back(static_cast<std::uint8_t>(index & 0xFF));
    out.push_back(static_cast<std::uint8_t>(subIdx));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace zentrope::simdev::bits
