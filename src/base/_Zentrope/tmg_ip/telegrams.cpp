// The TMG-IP master's own telegrams: connect, release, factory reset and the
// real-time clock, built and read in plain C++.
#include "base/_Zentrope/tmg_ip/telegrams.hpp"

#include <algorithm>
#include <cctype>

namespace zentrope::tmg::ip {
namespace {

constexpr std::uint8_t kConnect = 0x99;
constexpr std::uint8_t kRelease = 0x9A;
constexpr std::uint8_t kFactoryReset = 0x9D;
constexpr std::uint8_t kGetRtc = 0xB6;
constexpr std::string_view kClientName = "ZE-Zizu-Vidodi-Rava";
constexpr std::string_view kResetText = "DU-Zore-Davazi-Vare-Ruroro-Vudovodud";
// The sizes fix the telegram lengths: the connect payload is 1 + 19 + 1 = 21 bytes and the
// factory-reset payload 1 + 36 + 1 + 6 + 1 = 45, giving the 26 and 50 bytes named in the header.
static_assert(kClientName.size() == 19 && kResetText.size() == 36);

void append(Bytes& out, std::string_view text) {
  for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

// Returns the value of a hex digit in either case, or -1 for any other character, which macDigits
// treats as a failure.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Bytes connectTelegram() {
  Bytes payload{0xFF};
  append(payload, kClientName);
  payload.push_back(0x00);
  return telegram(kConnect, 0, payload);
}

Bytes releaseTelegram() { return telegram(kRelease, 0); }

// An empty payload counts as refused, so nothing is read past its end.
bool connectAccepted(ByteSpan payload) { return !payload.empty() && payload[0] == 0; }

std::string macDigits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c == ':' || c == '-') continue;
    // A thirteenth digit fails at once, and fewer than twelve digits (empty text included) fail
    // after the loop. For example, "aa:bb-cc:dd:ee:ff" gives "AABBCCDDEEFF".
    if (digitValue(c) < 0 || digits.size() == 12) throw codec::Error(codec::Error::Kind::Malformed, "Invalid MAC address for factory reset");
    digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (digits.size() != 12) throw codec::Error(codec::Error::Kind::Malformed, "Invalid MAC address for factory reset");
  return digits;
}

Bytes factoryResetTelegram(std::string_view mac) {
  const std::string digits = macDigits(mac);
  Bytes payload{0x10};
  append(payload, kResetText);
  payload.push_back(0x00);
  // macDigits returns exactly twelve valid digits, so digits[i + 1] always exists. Each pair makes
  // one of six bytes: "A5" gives 10 * 16 + 5 = 165.
  for (std::size_t i = 0; i < digits.size(); i += 2)
    payload.push_back(static_cast<std::uint8_t>(digitValue(digits[i]) * 16 + digitValue(digits[i + 1])));
  payload.push_back(0x00);
  return telegram(kFactoryReset, 0, payload);
}

std::string setRtcText(std::uint64_t seconds, bool leastSignificantFirst) {
  Bytes value;
  // Zero yields no value bytes at all. 0x1234 yields {0x34, 0x12}, which is reversed to {0x12,
  // 0x34} for big-endian.
  for (std::uint64_t rest = seconds; rest != 0; rest >>= 8) value.push_back(static_cast<std::uint8_t>(rest & 0xFF));
  // `value` is least significant first now.
  if (!leastSignificantFirst) std::reverse(value.begin(), value.end());
  return "090002B500" + hexText(value);
}

Bytes getRtcTelegram() { return telegram(kGetRtc, 0); }

std::uint64_t rtcValue(ByteSpan data) {
  // A limit of eight bytes means no bits are shifted out of 64. An empty span gives 0, and {0x01,
  // 0x02} folds to 258.
  if (data.size() > 8) throw codec::Error(codec::Error::Kind::Malformed, "Invalid RTC value length: " + std::to_string(data.size()));
  std::uint64_t value = 0;
  for (const std::uint8_t b : data) value = (value << 8) | b;
  return value;
}

}  // namespace zentrope::tmg::ip
