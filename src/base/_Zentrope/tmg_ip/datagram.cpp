// The byte-level side of the TMG-IP socket: sorting datagrams, reading
// discovery replies, the discovery request, the IPv4 literal check.
#include "base/_Zentrope/tmg_ip/datagram.hpp"

#include <algorithm>

namespace zentrope::tmg::ip {
namespace {

// The byte-3 code that classify maps to StopReply, when byte 2 is the frame marker.
constexpr std::uint8_t kStreamStopCode = 0x1E;
constexpr std::size_t kNameOffset = 21;
constexpr std::size_t kIdentBlock = 15;
constexpr std::size_t kMacOffset = 6;
constexpr std::size_t kMacSize = 6;

// Built at compile time: bytes that are never set stay zero. The text fills bytes 6 to 41, so byte
// 42 is the closing NUL.
constexpr std::array<std::uint8_t, 43> kDiscoveryRequest = [] {
  std::array<std::uint8_t, 43> bytes{};
  bytes[0] = 0x2B;
  bytes[2] = 0x02;
  bytes[3] = 0x96;
  bytes[5] = 0x10;
  constexpr std::string_view text = "DU-Zore-Davazi-Vare-Ruroro-Vudovodud";
  for (std::size_t i = 0; i < text.size(); ++i) bytes[6 + i] = static_cast<std::uint8_t>(text[i]);
  return bytes;
}();
// This guarantees that 6 + 36 = 42 bytes fit in the 43-byte array, with one byte left over for the
// NUL.
static_assert(std::string_view("DU-Zore-Davazi-Vare-Ruroro-Vudovodud").size() == 36);

}  // namespace

// A datagram too short for a head is sorted as Short before any byte is read. A framed datagram
// with an unknown code falls through to Other.
DatagramKind classify(ByteSpan datagram) {
  if (datagram.size() < kHeadSize) return DatagramKind::Short;
  if (datagram[2] == kFrameMarker) {
    if (datagram[3] == kEventCode) return DatagramKind::Event;
    if (datagram[3] == kStreamCode) return DatagramKind::Stream;
    if (datagram[3] == kStreamStopCode) return DatagramKind::StopReply;
  }
  return DatagramKind::Other;
}

ByteSpan discoveryRequest() { return ByteSpan(kDiscoveryRequest.data(), kDiscoveryRequest.size()); }

std::optional<DiscoveryReply> parseDiscoveryReply(ByteSpan datagram) {
  // The check that the size is greater than 21 keeps begin() + 21 inside the datagram. It also
  // makes bytes 6 to 11 of the MAC readable.
  if (datagram.size() <= kNameOffset) return std::nullopt;
  const auto nameEnd = std::find(datagram.begin() + kNameOffset, datagram.end(), std::uint8_t{0});
  if (nameEnd == datagram.end()) return std::nullopt;
  // A reply of 22 bytes still has a NUL after byte 21, and the trailing block
  // then overlaps the name; discovery reads it as it stands.
  if (datagram.size() < kIdentBlock) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  DiscoveryReply reply;
  // Each MAC byte becomes two upper-case hex digits, with colons between bytes. For example, 0x0B
  // gives "0B".
  for (std::size_t i = 0; i < kMacSize; ++i) {
    const std::uint8_t byte = datagram[kMacOffset + i];
    if (i) reply.mac += ':';
    reply.mac += kDigits[byte >> 4];
    reply.mac += kDigits[byte & 0x0F];
  }
  // The trailing fields count back from the end. For a 60-byte reply, block is 45, so the vendor
  // id is bytes 51 and 52.
  const std::size_t block = datagram.size() - kIdentBlock;
  reply.firmware = datagram.subspan(block, 3);
  reply.vendorId = (std::uint32_t{datagram[block + 6]} << 8) | datagram[block + 7];
  reply.deviceId = (std::uint32_t{datagram[block + 8]} << 16) | (std::uint32_t{datagram[block + 9]} << 8) |
                   datagram[block + 10];
  const auto nameStart = static_cast<std::size_t>(kNameOffset);
  // The name's length is the NUL's index minus 21, so it is empty when byte 21 is the NUL.
  reply.name = datagram.subspan(nameStart, static_cast<std::size_t>(nameEnd - datagram.begin()) - nameStart);
  return reply;
}

bool isIPv4Literal(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      // A fourth digit is rejected even when the value stays small: "0001" fails here at i - start
      // = 3.
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && text[start] == '0') return false;
    ++parts;
    // Nothing may follow the fourth number, so "1.2.3.4." is false.
    if (parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

}  // namespace zentrope::tmg::ip
