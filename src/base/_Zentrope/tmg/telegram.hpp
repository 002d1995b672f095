// The TMG telegram in plain C++: building requests with every field checked
// against its width, the reply check, the classification of a reply that
// carries another code, the event telegram and the master identification
// block. No Python here: the binding converts, calls and converts back, and
// the fuzz targets call these directly. Failures are codec::Error
// (Malformed); each binding raises it as the exception its member documents:
// ValueError for a request field, DriverException for a reply.
//
// Frame: [total length, LE16, itself included][0x02][code][port][payload].
#pragma once

#include "pyclass/codec_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zentrope::tmg {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeadSize = 5;
inline constexpr std::uint8_t kFrameMarker = 0x02;
inline constexpr std::uint8_t kEventCode = 0x04;
inline constexpr std::uint8_t kStreamCode = 0x20;

// A field value checked against its range; `name` goes into the message
// ("index out of range (0..65535): 70000").
std::int64_t checkedField(std::string_view name, std::int64_t value, std::int64_t lo, std::int64_t hi);

// A whole telegram: head with the total length, then `payload`. A telegram
// longer than the 16-bit length field can say is refused.
Bytes telegram(std::uint8_t code, std::uint8_t port, ByteSpan payload = {});

// ISDU read (command 0x02): port, index (LE16), subindex.
Bytes isduReadRequest(std::int64_t port, std::int64_t index, std::int64_t subIdx);
// ISDU write (command 0x03): port, index (LE16), subindex, count, data. The
// count is one byte: more than 255 data bytes are refused (the binding
// refuses them first, with the driver's own text).
Bytes isduWriteRequest(std::int64_t port, std::int64_t index, std::int64_t subIdx, ByteSpan data);
// Master info request (command 0x67, port 0): "0500026700".
Bytes masterInfoRequest();

// The value of an ISDU read reply's payload (after the port byte): a count
// byte and that many bytes. Returns the offset of the value (always 1);
// a payload whose count does not match, or an empty one, fails with
// "Invalid data length".
std::size_t isduReadValueOffset(ByteSpan payload);

// Upper-case hex text, two digits per byte, no separators: how requests
// travel to the transports.
std::string hexText(ByteSpan bytes);
// The same with `delim` between bytes ("05.00.03").
std::string hexText(ByteSpan bytes, std::string_view delim);

// The bytes of request text that is nothing but pairs of hex digits, either
// case ("0800020201120000"); nothing for any other text (blanks, odd length,
// other characters), which the binding leaves to the interpreter's
// `bytes.fromhex` with its own rules and errors.
std::optional<Bytes> plainHexBytes(std::string_view text);

// Outcome of the reply check. `matched`: the reply carries the expected
// code; the payload then starts at `offset` (5 in the port form, 4 in the
// plain form). Otherwise the rest starts at offset 3.
struct ReplyCheck {
  bool matched = false;
  std::size_t offset = 3;
  std::uint8_t code = 0;
  std::optional<std::uint8_t> port;  // port form only
};

// The reply check. `expected` is nothing when the caller's code cannot equal
// any byte (a text code). Fails with "Invalid data format: <hex.hex>" when
// byte 2 is not 0x02, and "Wrong data length: <received>/<needed> Bytes"
// when the telegram holds fewer bytes than it declares or than its 5-byte
// head. A telegram too short to show its byte 2 counts as too short.
ReplyCheck checkReply(ByteSpan reply, std::optional<std::uint8_t> expected, bool portForm);

// Whether the reply check refuses `reply` whatever code is expected: a
// telegram that is broken or cut short, which answers no request whole.
bool replyRefused(ByteSpan reply);

// What a reply with another code means, from its rest (the reply from its
// code byte on) and the port byte of the request (nothing when the request
// has none).
struct MasterError {
  std::uint8_t code;
};
struct IoLinkError {
  std::uint8_t errorCode;
  std::uint8_t additionalCode;
};
struct UnexpectedReply {};
using ReplyError = std::variant<MasterError, IoLinkError, UnexpectedReply>;
ReplyError classifyReply(ByteSpan rest, std::optional<std::uint8_t> requestPort);

// What a reply shows of the request it answers, so that a late reply of an
// earlier request is told from the reply in hand. Its kind: a normal reply
// carries the request's confirmation code, and a confirmation code of
// another command marks another request's reply (a write's confirmation is
// no read's reply, and the other way round); a master error (0x02 and one
// error byte) or an IO-Link error, whose code may be any other byte, can be
// any request's. Every reply kind repeats the port of a request that names
// one port. The master info request is answered with its own code or a
// master error only (no device is asked), and so is the stream command.
//
// What no reply shows: the index of a parameter request, the data of a
// write, which of two sends of the same command to the same port it answers.
// Replies that differ in nothing but those are told apart only by their
// order (the master answers in order): a copy of a reply to the same
// command and port, or replies reordered on the way (UDP), can pass for one
// another, and nothing short of a sequence number in the telegram could
// tell them apart.
//
// The caller may name the code of its reply (`confCode`): a reply with that
// code is of the request's kind as well as one with the command's own
// confirmation code (which the reply check then refuses as the caller's).
inline constexpr int kOwnReplyCode = -1;   // none named
inline constexpr int kNoReplyCode = 0x100;  // one named that no byte can be
struct RequestKey {
  std::uint8_t command = 0;
  std::optional<std::uint8_t> port;  // the one port the request names
  int replyCode = kOwnReplyCode;     // the code named for its reply, or one of the two above
};

// The key of a request telegram. The port byte counts only for commands that
// address one port and whose replies repeat it; not for all ports (0xFF),
// the master info request or the process data write, whose reply byte 4 is
// read as its result.
RequestKey requestKey(ByteSpan request, int replyCode = kOwnReplyCode);

// The code a normal reply to `command` carries: the command's own, but
// 0x09 for the ISDU read (0x02) and 0x08 for the ISDU write (0x03).
std::uint8_t confirmationCode(std::uint8_t command);

// Whether `reply` can be the reply to a request with `key`. A reply that
// cannot be sorted (shorter than a head, byte 2 not 0x02) may be anything's:
// the reply check judges it.
bool mayAnswer(ByteSpan reply, const RequestKey& key);

// Whether the normal reply to a request with `asked` (with its command's
// code or the one named for it) could be taken for the reply of an earlier
// send with `earlier`: the same kind, and ports that can meet. Before `asked` goes out, such an earlier send still owed a reply has
// to be settled, or the answer would be dropped as its late reply.
bool mayBeTakenFor(const RequestKey& asked, const RequestKey& earlier);

// Whether the master answers a request with `command` by itself and at
// once, even ahead of replies it still holds for requests sent before it (a
// slow device's): its session and management telegrams (discovery,
// identify, connect, release, factory reset, the clock). Port requests and
// the master info request are answered in order.
bool answeredAhead(std::uint8_t command);

// Whether the reply of a request with `later`, once it is in, shows that an
// earlier send with `earlier` has had its reply or never will: any reply
// answered in order does, since whatever was sent before it was answered
// first or at once; a reply answered ahead does only for an earlier send
// answered ahead too.
bool replyFollows(const RequestKey& later, const RequestKey& earlier);

// The requests that settle what a master owes, in order of preference: read
// only, answered by every TMG master without delay and in order with its
// port requests (so that their reply follows every send before them, see
// `replyFollows`), and each of a kind of its own
// (the master info request, then the port mode query of ports 0 to 3); the
// first that no owed send could be taken for is sent.
std::vector<Bytes> settlingRequests();

// An event telegram's fields. Telegrams shorter than 12 bytes (where the
// code would overlap the fields or lie outside) give nothing.
inline constexpr std::size_t kEventMinSize = 12;
struct EventTelegram {
  std::uint8_t port;
  std::uint8_t mode;    // EventQualifier MODE bits in place: 0xC0, 0x80, 0x40
  std::uint8_t type;    // EventQualifier TYPE bits in place: 0x10, 0x20, 0x30
  bool fromMaster;      // source byte above 0
  std::uint16_t code;   // last two bytes, LE
};
std::optional<EventTelegram> decodeEvent(ByteSpan telegram);

// The 15-byte master identification block (the master info reply's payload;
// longer blocks are read for their first 15 bytes).
inline constexpr std::size_t kMasterInfoSize = 15;
struct MasterIdentification {
  ByteSpan firmware;     // 3 bytes of UTF-8 text
  std::uint32_t vendorId;  // bytes 6-7, BE
  std::uint32_t deviceId;  // bytes 8-10, BE
  ByteSpan stack;        // 3 bytes of UTF-8 text
};
// Nothing when the block is shorter than 15 bytes.
std::optional<MasterIdentification> decodeMasterIdentification(ByteSpan block);

// The masters known by name: (product name, product code) of a vendor and
// device id, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> knownMaster(std::int64_t vendorId, std::int64_t deviceId);

}  // namespace zentrope::tmg
