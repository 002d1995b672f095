// Building and cutting the TMG port telegrams: mode query, port command,
// port configuration block and process data.
#include "base/_Zentrope/tmg/port_block.hpp"

#include <string>

namespace zentrope::tmg {
namespace {

// Every refusal in this file is a Malformed codec::Error that carries only its message, so
// building a request and cutting a reply fail the same way.
[[noreturn]] void refuse(const std::string& message) { throw codec::Error(codec::Error::Kind::Malformed, message); }

// Caps the port at kMaxPort, so 0xFF (all ports) is refused for every request except the
// process-data read.
std::uint8_t portByte(std::int64_t port) { return static_cast<std::uint8_t>(checkedField("port", port, 0, kMaxPort)); }

std::uint8_t byteField(const char* name, std::int64_t value) {
  return static_cast<std::uint8_t>(checkedField(name, value, 0, 0xFF));
}

// Writes the low `width` bytes of `value`, most significant first: 0x012345 at width 3 gives 01 23
// 45. Any higher bytes are dropped, which is why each caller range-checks the value first.
void putBe(Bytes& out, std::uint32_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads big-endian. Callers here pass at most three bytes, so the int64 never overflows: {0x12,
// 0x34} gives 0x1234.
std::int64_t be(ByteSpan bytes) {
  std::int64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

void checkPdCode(std::uint8_t code, std::uint8_t first, std::uint8_t second) {
  if (code != first && code != second) refuse("process data command out of range: " + std::to_string(code));
}

}  // namespace

Bytes modeQueryRequest(std::int64_t port) { return telegram(kModeQuery, portByte(port)); }

Bytes configReadRequest(std::int64_t port) { return telegram(kConfigRead, portByte(port)); }

Bytes portCommandRequest(std::int64_t port, std::int64_t command) {
  const std::uint8_t p = portByte(port);
  const Bytes payload{0x00, byteField("command", command)};
  return telegram(kPortCommand, p, payload);
}

// The 31 bytes built below fill block bytes 1..31: detail at 1, the nibbles at 2, revision at 3,
// data storage at 4, zeros at 5..7, inspection at 8, vid at 9..10, did at 11..13, zeros at 14..29,
// inBytes at 30 and outBytes at 31. These are the offsets decodePortConfig reads.
Bytes configWriteRequest(const PortConfig& c) {
  // The block's byte 0 is the telegram's port byte.
  const std::uint8_t port = portByte(c.port);
  Bytes block;
  block.reserve(kPortConfigSize - 1);
  block.push_back(byteField("mode detail", c.detail));
  const auto dio = static_cast<std::uint8_t>(checkedField("DIO code", c.dioCode, 0, 0x0F));
  const auto cq = static_cast<std::uint8_t>(checkedField("C/Q code", c.cqCode, 0, 0x0F));
  // DIO goes in the high nibble and C/Q in the low one: DIO 0x3 with C/Q 0x5 gives 0x35.
  block.push_back(static_cast<std::uint8_t>((dio << 4) | cq));
  block.push_back(byteField("IO-Link revision", c.revision));
  block.push_back(byteField("data storage configuration", c.dsConfig));
  block.insert(block.end(), 3, 0x00);
  block.push_back(byteField("inspection level", c.inspection));
  putBe(block, static_cast<std::uint32_t>(checkedField("vid", c.vendorId, 0, 0xFFFF)), 2);
  putBe(block, static_cast<std::uint32_t>(checkedField("did", c.deviceId, 0, 0xFFFFFF)), 3);
  block.insert(block.end(), 16, 0x00);
  block.push_back(byteField("inBytes", c.inBytes));
  block.push_back(byteField("outBytes", c.outBytes));
  return telegram(kConfigWrite, port, block);
}

// Fixed fields are read by offset from the start and the two process-data lengths from the end, so
// a payload longer than 32 bytes still decodes. With 34 bytes, inBytes is byte 32 and outBytes
// byte 33.
PortConfig decodePortConfig(ByteSpan payload) {
  if (payload.size() < kPortConfigSize) refuse("Port not available");
  PortConfig c;
  c.port = payload[0];
  c.detail = payload[1];
  c.dioCode = payload[2] >> 4;
  c.cqCode = payload[2] & 0x0F;
  c.revision = payload[3];
  c.dsConfig = payload[4];
  c.inspection = payload[8];
  c.vendorId = be(payload.subspan(9, 2));
  c.deviceId = be(payload.subspan(11, 3));
  c.inBytes = payload[payload.size() - 2];
  c.outBytes = payload[payload.size() - 1];
  return c;
}

ModeReply decodeModeReply(ByteSpan payload) {
  ModeReply r;
  if (payload.size() >= 3) {
    r.code = payload[1];
    r.detail = payload[2];
  }
  // The vendor id takes two bytes when a device id follows, and otherwise whatever is left: a
  // 6-byte payload gives a one-byte vendor id and an empty device id.
  if (payload.size() > 5) r.vendorId = payload.subspan(5, payload.size() > 7 ? 2 : payload.size() - 5);
  if (payload.size() > 7) r.deviceId = payload.subspan(7);
  return r;
}

Bytes pdReadRequest(std::uint8_t code, std::int64_t port) {
  checkPdCode(code, kPdRead, kPdReadOut);
  // Only here may the port be 0xFF, asking for every port.
  return telegram(code, static_cast<std::uint8_t>(checkedField("port", port, 0, kAllPorts)));
}

Bytes pdWriteRequest(std::uint8_t code, std::int64_t port, ByteSpan data) {
  checkPdCode(code, kPdWrite, kPdTransfer);
  checkedField("process data length", static_cast<std::int64_t>(data.size()), 0, kMaxProcessData);
  return telegram(code, portByte(port), data);
}

// The value span points into `payload`, which must outlive the entry.
PdEntry decodePdOne(ByteSpan payload, bool withStatus) {
  if (!withStatus) return PdEntry{payload, std::nullopt};
  if (payload.empty()) refuse("Invalid process data length");
  return PdEntry{payload.first(payload.size() - 1), payload.back()};
}

// Trace with status, payload {2, AA, 07, 0}: the first block ends at 3, giving value {AA} and
// status 07. The second has n 0, so its value is empty and its status is payload[3], its own
// length byte 0.
std::vector<PdEntry> decodePdAll(ByteSpan payload, std::size_t maxPorts, bool withStatus) {
  std::vector<PdEntry> out;
  std::size_t i = 0;
  // Bytes left over after `maxPorts` blocks are ignored.
  while (i < payload.size() && out.size() < maxPorts) {
    const std::size_t n = payload[i];
    const std::size_t start = i + 1;
    const std::size_t end = start + n;
    if (end > payload.size()) refuse("Invalid process data length");
    if (withStatus) {
      // The status is the block's last byte; an empty block has only its
      // length byte, which then stands in for the status.
      const std::size_t valueEnd = n ? end - 1 : start;
      out.push_back(PdEntry{payload.subspan(start, valueEnd - start), payload[end - 1]});
    } else {
      out.push_back(PdEntry{payload.subspan(start, n), std::nullopt});
    }
    i = end;
  }
  return out;
}

}  // namespace zentrope::tmg
