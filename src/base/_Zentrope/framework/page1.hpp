// Direct Parameter page 1 of an IO-Link device (IEC 61131-9): the 16 octets
// a master reads as index 0, with the device's cycle times, M-sequence
// capability, IO-Link revision, process-data lengths and ids. Plain C++: the
// decoders work on octets and integers and return values; the one error
// type says what was wrong.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace zentrope::page1 {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    PageTooShort,        // fewer octets than a full decode reads
    LengthOutOfRange,    // a process-data length the length octet cannot hold
  };
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Octet offsets on the page.
inline constexpr std::size_t kMasterCycleTime = 1;
inline constexpr std::size_t kMinCycleTime = 2;
inline constexpr std::size_t kMSequenceCapability = 3;
inline constexpr std::size_t kRevisionId = 4;
inline constexpr std::size_t kProcessDataIn = 5;
inline constexpr std::size_t kProcessDataOut = 6;
inline constexpr std::size_t kVendorId = 7;   // 2 octets, big-endian
inline constexpr std::size_t kDeviceId = 9;   // 3 octets, big-endian
// A full decode reads up to the process-data out length; the ids may be cut
// short (missing octets count as absent, an empty id is 0).
inline constexpr std::size_t kMinPageLength = kProcessDataOut + 1;

// The longest process data a length octet can describe: 32 octets.
inline constexpr long long kMaxPdBits = 256;

// A process-data length octet: bit 7 set counts octets (length field + 1),
// clear counts bits; bit 6 is the SIO flag of the process-data-in octet;
// bits 0 to 4 are the length field.
struct PdLength {
  enum class Unit { None, Bits, Octets };
  Unit unit;
  int count;       // bits or octets, as the unit says; 0 for None
  int byteLength;  // octets the process data takes
  int bitLength;
  bool sio;
};

// Only the low octet of `code` is read.
PdLength decodePdLength(long long code);
// "%d octets", "%d bits" or "none".
std::string pdLengthType(const PdLength& length);
// The length octet for `bits` bits of process data: a bit count up to 16
// bits, octets above; 0 for no process data, whatever `sio` is. Lengths
// outside 0 to 256 bits raise LengthOutOfRange.
int encodePdLength(long long bits, bool sio);

// "none" for 0; "invalid (<code>)" for the reserved time base 3; otherwise
// the time with one decimal and "ms". The time base is bits 6 and 7 of the
// code, the multiplier bits 0 to 5.
std::string cycleTimeText(long long code);

// "<major>.<minor>": the code's high nibble (everything above bit 3), a dot,
// the low nibble.
std::string revisionText(long long code);

struct Page {
  std::uint8_t masterCycleTime;
  std::uint8_t minCycleTime;
  std::uint8_t mSequenceCapability;
  std::uint8_t revisionId;
  PdLength processDataIn;
  PdLength processDataOut;
  std::uint32_t vendorId;
  std::uint32_t deviceId;
};

// Raises PageTooShort for fewer than kMinPageLength octets.
Page decodePage(std::span<const std::uint8_t> page);

}  // namespace zentrope::page1
