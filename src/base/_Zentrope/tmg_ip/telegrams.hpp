// The telegrams a TMG-IP master driver builds itself, in plain C++: connect
// and release, the factory reset with the master's MAC address, and the
// set and get of the master's real-time clock. No Python here; bad input
// fails with codec::Error before anything could be sent.
#pragma once

#include "base/_Zentrope/tmg/telegram.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zentrope::tmg::ip {

// Connect (command 0x99, 26 bytes): port 0, 0xFF, the client name and its NUL.
Bytes connectTelegram();
// Release (command 0x9A, 5 bytes, no payload).
Bytes releaseTelegram();
// The master took the connection: the first payload byte after the port is 0.
bool connectAccepted(ByteSpan payload);

// The twelve upper-case hex digits of a MAC address given as text, with any
// ":" or "-" between them removed. Anything else (other characters, another
// digit count) fails: the digits go straight into a telegram.
std::string macDigits(std::string_view text);
// Factory reset (command 0x9D, 50 bytes) for the MAC address `mac` (as text,
// checked by macDigits).
Bytes factoryResetTelegram(std::string_view mac);

// The set-RTC telegram as hex text for a clock value of `seconds`: the value
// big-endian in the fewest bytes that hold it, least significant byte first
// when `leastSignificantFirst` (masters with web version below 2.0).
std::string setRtcText(std::uint64_t seconds, bool leastSignificantFirst);
// The get-RTC request.
Bytes getRtcTelegram();
// The clock value of a get-RTC reply's data (the bytes after the port),
// big-endian; more than 8 bytes fail.
std::uint64_t rtcValue(ByteSpan data);

}  // namespace zentrope::tmg::ip
