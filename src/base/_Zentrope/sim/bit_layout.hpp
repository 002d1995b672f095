// Where a record item or an array element sits inside the stored bytes of a
// simulated device's parameter, and the bytes of a few page-1 and
// data-storage fields. Plain C++ on octets: no Python here.
//
// Bit positions count from the first bit of the first byte (most significant
// bit first). An item with offset `offset` (counted from the least
// significant end) and length `length` in a variable of `total` bits covers
// positions total - offset - length up to, not including, total - offset.
#pragma once

#include "pyclass/codec_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zentrope::simdev::bits {

using Bytes = std::vector<std::uint8_t>;

// A layout that does not fit the variable (an item outside the value), a
// value longer than an ISDU can carry, or an Index List entry out of range
// raises codec::Error (Malformed). The checks never overflow, whatever
// numbers a device description holds.

// The longest value a record or an array can have: an ISDU carries at most
// 232 octets of data, so no item of one starts or ends beyond bit 1856.
inline constexpr long long kMaxValueBits = 232 * 8;

// Refuse an item of `length` bits at `offset` that does not lie inside a
// value of `total` bits, or a value longer than kMaxValueBits.
void checkPlace(long long total, long long offset, long long length);

// The offset of array element `subIndex` (counted from 1) of `count`
// elements of `length` bits each: (count - subIndex) * length, or nothing
// when `subIndex` lies beyond the last element. A subindex below 1, counts
// and lengths beyond what an ISDU carries are refused.
std::optional<long long> arrayElementOffset(long long count, long long subIndex, long long length);

// The octets of a value of `bits` bits, rounded up; lengths below zero or
// beyond kMaxValueBits are refused.
std::size_t octetLength(long long bits);

// The item as whole bytes, right-aligned, with zero bits above it. A stored
// value shorter than `total` bits reads as if zero bits stood in front of it,
// so a short value never makes the cut read outside it.
Bytes cutItem(std::span<const std::uint8_t> value, long long total, long long offset, long long length);

// One item to replace while merging: its place and where its bits come from.
struct MergeItem {
  long long offset;
  long long length;
};

// Merge new item bits into a copy of `base` and return the merged bytes.
// `base` empty means no value yet: all-zero bits of `total` bits rounded up to
// whole bytes. With `fromPlace` the source bits of each item are those at the
// item's own place in `data` (a whole record passed); otherwise the last
// `length` bits of `data` (a value right-aligned in its bytes). Sources with
// too few bits count as zero-extended in front. The result keeps the base's
// length: never a part byte.
Bytes mergeItems(std::span<const std::uint8_t> base, bool hasBase, long long total,
                 std::span<const MergeItem> items, std::span<const std::uint8_t> data, bool fromPlace);

// The page-1 MinCycleTime octet of a time in milliseconds: the first of the
// three time bases (0.1 ms steps from 0, 0.4 ms from 6.4 ms, 1.6 ms from
// 32 ms) whose multiplier, rounded half to even, is at most 63. Times beyond
// the last base, infinity included, are held at its largest value, 0xBF, so
// that the octet stays a valid cycle time; a multiplier below 0 (a time just
// under a base's offset) counts as 0. A negative time or NaN is no cycle
// time: codec::Error (Malformed).
int encodeMinCycleTime(double milliseconds);

// The Index List of the Data Storage Index: per (index, subindex) pair the
// index as 2 bytes big-endian and the subindex as one byte, then two zero
// bytes. Indexes outside 0..65535 or subindexes outside 0..255 are refused.
Bytes dataStorageIndexList(std::span<const std::pair<long long, long long>> pairs);

}  // namespace zentrope::simdev::bits
