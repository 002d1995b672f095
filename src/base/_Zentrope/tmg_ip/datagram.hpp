// What the TMG-IP base driver reads of a datagram before it knows whose it
// is, in plain C++: the kind bytes that sort it, the fields of a discovery
// reply, the discovery request and the IPv4 literal a master address must
// be. No Python here.
#pragma once

#include "base/_Zentrope/tmg/telegram.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrope::tmg::ip {

// How a received datagram is handled. Anything shorter than a telegram head
// cannot be sorted safely and is dropped by every reader of the socket.
enum class DatagramKind { Short, Event, Stream, StopReply, Other };

DatagramKind classify(ByteSpan datagram);

// The fixed 43-byte discovery request: head 2B 00 02 96 00 10, the client
// text and its NUL.
ByteSpan discoveryRequest();

// The fields discovery reads of a reply. The name and firmware bytes stay
// bytes: their UTF-8 decoding is the binding's, so that the interpreter's
// decoder judges them.
struct DiscoveryReply {
  std::string mac;          // "00:02:A1:0B:4C:FF"
  ByteSpan firmware;        // 3 bytes, bytes -15 to -13
  std::uint32_t vendorId;   // bytes -9, -8, big-endian
  std::uint32_t deviceId;   // bytes -7 to -5, big-endian
  ByteSpan name;            // from byte 21 up to the first NUL
};

// Nothing when the reply has no NUL at or after byte 21 (every reply
// shorter than 22 bytes among them): such a datagram is no discovery reply.
std::optional<DiscoveryReply> parseDiscoveryReply(ByteSpan datagram);

// True for a dotted-quad IPv4 address: four decimal numbers 0..255, no
// signs, spaces, leading zeros beyond a single 0, or anything else. Master
// addresses are used as UDP destinations and in URLs; a host name would be
// resolved under the socket lock and "a@b" or "h:p/x" would re-target web
// requests.
bool isIPv4Literal(std::string_view text);

}  // namespace zentrope::tmg::ip
