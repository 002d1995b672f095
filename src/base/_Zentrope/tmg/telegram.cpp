// The TMG telegram codec: request building, the reply check and its
// classification, event telegrams and the master identification block.
#include "base/_Zentrope/tmg/telegram.hpp"

#include <array>

namespace zentrope::tmg {
namespace {

// Every refusal of the codec is a Malformed codec::Error; the callers turn it into the exception
// type they report.
[[noreturn]] void refuse(const std::string& message) { throw codec::Error(codec::Error::Kind::Malformed, message); }

// Low byte first; any bits above 16 are dropped, so callers keep the value within 0..0xFFFF.
void putLe16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

std::int64_t checkedField(std::string_view name, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  if (value < lo || value > hi) {
    refuse(std::string(name) + " out of range (" + std::to_string(lo) + ".." + std::to_string(hi) +
           "): " + std::to_string(value));
  }
  return value;
}

// The length field counts the head as well as the payload. For a 3-byte payload it is kHeadSize +
// 3, written low byte first, then the frame marker, the code and the port. A total above 0xFFFF
// cannot be written in two bytes and is refused.
Bytes telegram(std::uint8_t code, std::uint8_t port, ByteSpan payload) {
  const std::size_t total = kHeadSize + payload.size();
  if (total > 0xFFFF) {
    refuse("telegram length out of range (5..65535): " + std::to_string(total));
  }
  Bytes out;
  out.reserve(total);
  putLe16(out, static_cast<std::uint32_t>(total));
  out.push_back(kFrameMarker);
  out.push_back(code);
  out.push_back(port);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The payload is the index low byte first, then subIdx, sent with command 0x02 to the port.
Bytes isduReadRequest(std::int64_t port, std::int64_t index, std::int64_t subIdx) {
  const auto p = static_cast<std::uint8_t>(checkedField("port", port, 0, 0xFF));
  const auto i = static_cast<std::uint32_t>(checkedField("index", index, 0, 0xFFFF));
  const auto s = static_cast<std::uint8_t>(checkedField("subIdx", subIdx, 0, 0xFF));
  Bytes payload;
  putLe16(payload, i);
  payload.push_back(s);
  return telegram(0x02, p, payload);
}

Bytes isduWriteRequest(std::int64_t port, std::int64_t index, std::int64_t subIdx, ByteSpan data) {
  // The length is checked first, so oversized data is refused before any other field is checked;
  // it must fit the one count byte placed after subIdx.
  checkedField("data length", static_cast<std::int64_t>(data.size()), 0, 0xFF);
  const auto p = static_cast<std::uint8_t>(checkedField("port", port, 0, 0xFF));
  const auto i = static_cast<std::uint32_t>(checkedField("index", index, 0, 0xFFFF));
  const auto s = static_cast<std::uint8_t>(checkedField("subIdx", subIdx, 0, 0xFF));
  Bytes payload;
  payload.reserve(4 + data.size());
  putLe16(payload, i);
  payload.push_back(s);
  payload.push_back(static_cast<std::uint8_t>(data.size()));
  payload.insert(payload.end(), data.begin(), data.end());
  return telegram(0x03, p, payload);
}

Bytes masterInfoRequest() { return telegram(0x67, 0x00); }

// The first byte must equal the number of bytes after it: 04 a b c d passes with the value at
// offset 1, and 05 a b c d is refused.
std::size_t isduReadValueOffset(ByteSpan payload) {
  // An empty payload has no count byte at all: as wrong as a wrong count.
  if (payload.empty() || payload[0] != payload.size() - 1) refuse("Invalid data length");
  return 1;
}

std::string hexText(ByteSpan bytes) { return hexText(bytes, {}); }

// Uppercase digits, with the delimiter only between bytes: {0x1E, 0x05} with "." gives "1E.05",
// and empty input gives an empty string.
std::string hexText(ByteSpan bytes, std::string_view delim) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (bytes.empty()) return out;
  out.reserve(bytes.size() * (2 + delim.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.append(delim);
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// Both letter cases are accepted. Odd length or any non-hex character gives nothing rather than a
// partial result; empty text gives an empty vector.
std::optional<Bytes> plainHexBytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The tests run in this order: at least 3 bytes, the frame marker in byte 2, then the declared
// length. Any failure throws, so only a reply that passes all three reaches the code comparison.
ReplyCheck checkReply(ByteSpan reply, std::optional<std::uint8_t> expected, bool portForm) {
  const std::size_t received = reply.size();
  // The format test comes first, but needs byte 2 to exist.
  if (received < 3) {
    refuse("Wrong data length: " + std::to_string(received) + "/" + std::to_string(kHeadSize) + " Bytes");
  }
  if (reply[2] != kFrameMarker) refuse("Invalid data format: " + hexText(reply, "."));
  // For example, bytes 07 00 declare 7: a 6-byte reply is refused as "6/7", and a declared 3 still
  // needs kHeadSize bytes.
  const std::size_t declared = reply[0] + 256u * reply[1];
  // A telegram that declares less than its head still needs the head: the
  // code and port bytes are read below.
  const std::size_t needed = declared > kHeadSize ? declared : kHeadSize;
  if (received < needed) {
    refuse("Wrong data length: " + std::to_string(received) + "/" + std::to_string(needed) + " Bytes");
  }
  ReplyCheck result;
  result.code = reply[3];
  // Without an expected code, or with another code, only `code` is filled in and the port byte is
  // not read.
  if (!expected || *expected != reply[3]) return result;
  result.matched = true;
  // In the port form the payload starts after the port byte, at 5; otherwise it starts at 4,
  // directly after the code.
  if (portForm) {
    result.offset = 5;
    result.port = reply[4];
  } else {
    result.offset = 4;
  }
  return result;
}

// Only the framing and length tests of checkReply apply here; the code is never compared.
bool replyRefused(ByteSpan reply) {
  try {
    checkReply(reply, std::nullopt, true);
  } catch (const codec::Error&) {
    return true;
  }
  return false;
}

// Only exactly 3 bytes starting with 0x02 and carrying the requested port make a MasterError;
// without a known request port that case falls through. Anything longer than 3 bytes is an
// IoLinkError built from bytes 2 and 3.
ReplyError classifyReply(ByteSpan rest, std::optional<std::uint8_t> requestPort) {
  if (rest.size() == 3 && rest[0] == 0x02 && requestPort && rest[1] == *requestPort) return MasterError{rest[2]};
  if (rest.size() > 3) return IoLinkError{rest[2], rest[3]};
  return UnexpectedReply{};
}

namespace {

constexpr std::uint8_t kMasterErrorCode = 0x02;
constexpr std::uint8_t kMasterInfoCode = 0x67;
constexpr std::uint8_t kStreamCommand = 0x1E;
constexpr std::uint8_t kAllPorts = 0xFF;
constexpr std::uint8_t kIsduRead = 0x02;
constexpr std::uint8_t kIsduWrite = 0x03;
constexpr std::uint8_t kIsduReadConfirmation = 0x09;
constexpr std::uint8_t kIsduWriteConfirmation = 0x08;
constexpr std::uint8_t kPortModeQuery = 0x0E;

// The commands whose byte 4 requestKey takes as a port selection.
bool namesOnePort(std::uint8_t command) {
  switch (command) {
    case 0x01: case 0x02: case 0x03: case 0x0A: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
    case 0x10: case 0x15: case 0x16: case 0x17: case 0x18: case 0x1E: case 0x1F:
      return true;
    default:
      return false;
  }
}

}  // namespace

RequestKey requestKey(ByteSpan request, int replyCode) {
  RequestKey key;
  key.replyCode = replyCode;
  // A request shorter than the head leaves the command at its default, which kindFits treats as a
  // request too short to show its command.
  if (request.size() < kHeadSize) return key;
  key.command = request[3];
  // Byte 4 set to 0xFF selects all ports, so the key names no port and mayAnswer accepts a reply
  // for any port.
  if (namesOnePort(key.command) && request[4] != kAllPorts) key.port = request[4];
  return key;
}

// ISDU read and write are confirmed by their own codes; every other command is confirmed by its
// own code.
std::uint8_t confirmationCode(std::uint8_t command) {
  if (command == kIsduRead) return kIsduReadConfirmation;
  if (command == kIsduWrite) return kIsduWriteConfirmation;
  return command;
}

namespace {

// The codes that confirm a request: each one marks the reply of its own
// command. The others (0x02 and 0x03 among them) confirm nothing, and an
// IO-Link error reply may carry them for any request.
bool isConfirmation(std::uint8_t code) {
  switch (code) {
    case 0x01: case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
    case 0x10: case 0x15: case 0x16: case 0x17: case 0x18: case 0x1E: case 0x1F: case kMasterInfoCode:
    case 0x96: case 0x98: case 0x99: case 0x9A:
      return true;
    default:
      return false;
  }
}

// A master error reply: 0x02, the port and one error byte.
constexpr std::size_t kMasterErrorSize = kHeadSize + 1;

// Whether a reply with `code` (of `size` bytes) can be of the kind of a
// request with `key`.
bool kindFits(std::uint8_t code, std::size_t size, const RequestKey& key) {
  // A reply fits when it is the confirmation or the expected reply code. For master info and
  // stream start, only a master error fits besides that. Otherwise a master error, or any code
  // that is not some other request's confirmation, may fit.
  const std::uint8_t command = key.command;
  if (command == 0) return true;  // a request too short to show its command
  if (code == confirmationCode(command) || code == key.replyCode) return true;
  // A master error is recognised by its code together with its exact size, so a longer 0x02 reply
  // is not taken for one.
  const bool masterError = code == kMasterErrorCode && size == kMasterErrorSize;
  // Asking no device, these are refused by the master itself or answered.
  if (command == kMasterInfoCode || command == kStreamCommand) return masterError;
  return masterError || !isConfirmation(code);
}

}  // namespace

bool mayAnswer(ByteSpan reply, const RequestKey& key) {
  // Bytes that are not a framed head are not ruled out here; checkReply refuses them later.
  if (reply.size() < kHeadSize || reply[2] != kFrameMarker) return true;
  // The declared length, not the received size, is what the master-error size test sees.
  const std::size_t declared = static_cast<std::size_t>(reply[0] | (reply[1] << 8));
  if (!kindFits(reply[3], declared, key)) return false;
  return !key.port || reply[4] == *key.port;
}

// A reply meant for `earlier` could be taken for one to `asked` unless both name different ports,
// or neither of the codes `asked` waits for fits the kind of `earlier`.
bool mayBeTakenFor(const RequestKey& asked, const RequestKey& earlier) {
  if (asked.command == 0) return false;
  if (asked.port && earlier.port && *asked.port != *earlier.port) return false;
  // The normal reply is at least a head; its length plays no part here.
  const auto taken = [&](int code) {
    // A reply code outside 0..255, such as a negative one, never counts.
    return code >= 0 && code <= 0xFF && kindFits(static_cast<std::uint8_t>(code), kHeadSize, earlier);
  };
  return taken(confirmationCode(asked.command)) || taken(asked.replyCode);
}

bool answeredAhead(std::uint8_t command) {
  switch (command) {
    case 0x96: case 0x98: case 0x99: case 0x9A: case 0x9D: case 0xB5: case 0xB6:
      return true;
    default:
      return false;
  }
}

// The reply to `later` is expected after the one to `earlier`, unless `later` is answered ahead
// and `earlier` is not.
bool replyFollows(const RequestKey& later, const RequestKey& earlier) {
  return !answeredAhead(later.command) || answeredAhead(earlier.command);
}

std::vector<Bytes> settlingRequests() {
  std::vector<Bytes> requests{masterInfoRequest()};
  // The result is five requests in order: master info first, then the port-mode query for ports 0
  // to 3.
  for (std::uint8_t port = 0; port < 4; ++port) requests.push_back(telegram(kPortModeQuery, port));
  return requests;
}

std::optional<EventTelegram> decodeEvent(ByteSpan telegram) {
  // Fields come from fixed offsets 4, 6 and 7, byte 9 as a nonzero flag, and the last two bytes
  // read low byte first.
  if (telegram.size() < kEventMinSize) return std::nullopt;
  const std::size_t last = telegram.size() - 1;
  return EventTelegram{
      telegram[4],
      telegram[6],
      telegram[7],
      telegram[9] > 0,
      static_cast<std::uint16_t>(telegram[last - 1] | (telegram[last] << 8)),
  };
}

std::optional<MasterIdentification> decodeMasterIdentification(ByteSpan block) {
  // The two multi-byte numbers are read high byte first, the opposite order to the telegram length
  // field; bytes 3 to 5 are not read.
  if (block.size() < kMasterInfoSize) return std::nullopt;
  return MasterIdentification{
      block.subspan(0, 3),
      static_cast<std::uint32_t>((block[6] << 8) | block[7]),
      static_cast<std::uint32_t>((block[8] << 16) | (block[9] << 8) | block[10]),
      block.subspan(11, 3),
  };
}

std::optional<std::pair<std::string_view, std::string_view>> knownMaster(std::int64_t vendorId, std::int64_t deviceId) {
  struct Known {
    std::int64_t vendorId;
    std::int64_t deviceId;
    std::string_view name;
    std::string_view code;
  };
  static constexpr std::array<Known, 5> kMasters{{
      {1, 1, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
      {26, 3, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
      {888, 0x515042, "BNI PNT-502-105-Z015", "BNI004U"},
      {888, 0x515342, "BNI PNT-508-105-Z015", "BNI005H"},
      {888, 0x515445, "BNI PNT-509-105-Z033", "BNI007M"},
  }};
  // A linear search: the first entry matching both ids wins, and an unknown pair gives nothing.
  for (const Known& known : kMasters) {
    if (known.vendorId == vendorId && known.deviceId == deviceId) return std::pair{known.name, known.code};
  }
  return std::nullopt;
}

}  // namespace zentrope::tmg
