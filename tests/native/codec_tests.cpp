// Table tests of the pure codecs, run by the test suite
// (tests/kolbrand/test_codec_tables.py): plain C++, no Python. Each table
// row is an input and the expected output or failure. Exit status 0 when
// every row holds; each failing row is printed.
#include "base/Kolbrand/util/hex_text.hpp"
#include "base/Kolbrand/util/mseq.hpp"
#include "base/_Zentrope/sim/bit_layout.hpp"
#include "base/_Zentrope/tmg/port_block.hpp"
#include "base/_Zentrope/tmg/crc16.hpp"
#include "base/_Zentrope/tmg/ds_image.hpp"
#include "base/_Zentrope/tmg_ip/telegrams.hpp"
#include "base/_Zentrope/tmg/stream_telegram.hpp"
#include "base/_Zentrope/tmg/telegram.hpp"
#include "base/_Zentrope/tmg/owed_sends.hpp"
#include "base/_Zentrope/ifm/usb_frame.hpp"
#include "base/_Zentrope/ifm/telegram.hpp"
#include "base/_Zentrope/ifm/reply_echo.hpp"
#include "base/_Zentrope/tmg_usb/framing.hpp"
#include "base/_Zentrope/transport/reply_bounds.hpp"
#include "base/_Zentrope/transport/owed_replies.hpp"
#include "pyclass/codec_error.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Shared by every table function; main reads it once after all of them have run.
int failures = 0;

// Returns at once on success; a failure is counted and printed, and the table goes on, so one run
// reports every failing row.
void expect(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAIL %s\n", what.c_str());
}

using Bytes = std::vector<std::uint8_t>;

// Checks the hex join and the length it needs, including lengths that would overflow size_t.
void hexText() {
  struct Row {
    Bytes bytes;
    std::string delim;
    std::string text;
  };
  // Rows expect uppercase digits and the delimiter only between bytes, so one byte with "::"
  // prints as "AB" and no bytes print as "" whatever the delimiter.
  const Row rows[] = {
      {{}, "", ""},
      {{}, ".", ""},
      {{0x00}, "", "00"},
      {{0x0A, 0x1B, 0xFF}, "", "0A1BFF"},
      {{0x0A, 0x1B, 0xFF}, ".", "0A.1B.FF"},
      {{0x01, 0x02}, " - ", "01 - 02"},
      {{0xAB}, "::", "AB"},
      {{0x00, 0x80, 0x7F}, ":", "00:80:7F"},
  };
  for (const Row& row : rows) {
    const std::string got = kolbrand::hex::delimited(row.bytes, row.delim);
    expect(got == row.text, "hex::delimited -> '" + got + "', want '" + row.text + "'");
  }

  struct LengthRow {
    std::size_t count, delim, limit;
    std::optional<std::size_t> length;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Each row is byte count, delimiter length and limit; the expected length is two digits per byte
  // plus one delimiter per gap, or nullopt once that passes the limit. For 3 bytes with a 1-char
  // delimiter, 3*2 + 2*1 = 8, so limit 8 gives 8 and limit 7 gives nullopt. kMax is odd, so kMax/2
  // bytes need kMax - 1, while kMax/2 + 1 bytes would need kMax + 1 and must come back nullopt
  // rather than wrapped.
  const LengthRow lengths[] = {
      {0, 5, 0, 0},
      {1, 5, 2, 2},
      {3, 1, 8, 8},
      {3, 1, 7, std::nullopt},
      {kMax / 2, 0, kMax, kMax - 1},
      {kMax / 2 + 1, 0, kMax, std::nullopt},
      {kMax / 4, 1, kMax, 3 * (kMax / 4) - 1},
      {kMax / 4, 2, kMax, 4 * (kMax / 4) - 2},
      {kMax / 4, 3, kMax, std::nullopt},
  };
  // With n = kMax/4, delimiter 1 gives 2n + (n - 1) = 3n - 1 and delimiter 2 gives 4n - 2, while
  // delimiter 3 would need 5n - 3, which exceeds kMax, so that row expects nullopt.
  for (const LengthRow& row : lengths) {
    const auto got = kolbrand::hex::delimitedLength(row.count, row.delim, row.limit);
    expect(got == row.length, "hex::delimitedLength(" + std::to_string(row.count) + ", " + std::to_string(row.delim) +
                                  ", " + std::to_string(row.limit) + ")");
  }
}

// Decodes a one-octet capability and maps an operate code to a type; reserved codes and wrong
// input sizes are checked too.
void mseqCapability() {
  struct Row {
    Bytes octets;
    bool isdu;
    const char* preType;
    int preIsdu;
    int preRecovery;
    unsigned operateCode;
  };
  // Each row checks five decoded fields at once; the label names only the input octet, so a
  // failure shows which row, not which field.
  const Row rows[] = {
      {{0x00}, false, "TYPE_0", 1, 100, 0},
      {{0x01}, true, "TYPE_0", 1, 100, 0},
      {{0x1B}, true, "TYPE_1_2", 2, 100, 5},
      {{0x2E}, false, "TYPE_1_V", 8, 210, 7},
      {{0x3F}, true, "TYPE_1_V", 32, 550, 7},
      {{0xC0}, false, "TYPE_0", 1, 100, 0},
  };
  for (const Row& row : rows) {
    const auto got = kolbrand::mseq::decode(row.octets);
    const bool ok = got.isduSupported == row.isdu && got.preoperate.type == std::string_view(row.preType) &&
                    got.preoperate.isduByteLength == row.preIsdu &&
                    got.preoperate.minRecoveryBitTime == row.preRecovery && got.operateCode == row.operateCode;
    // octets[0] is safe because every row here holds one octet; the uint8_t is promoted, so the
    // label prints it in decimal.
    expect(ok, "mseq::decode(" + std::to_string(row.octets[0]) + ")");
  }

  struct OperateRow {
    unsigned code;
    const char* type;  // nullptr: reserved
    int isdu;
  };
  // Codes 2 and 5 are reserved: those rows expect an empty type and an ISDU length of 0.
  const OperateRow operate[] = {{0, "TYPE_0", 1},  {1, "TYPE_1_2", 2}, {2, nullptr, 0}, {5, nullptr, 0},
                                {6, "TYPE_1_V", 8}, {7, "TYPE_1_V", 32}};
  for (const OperateRow& row : operate) {
    const auto got = kolbrand::mseq::operateWithoutProcessData(row.code);
    // A null expected type means the result must hold no type at all, not an empty string.
    const bool typeOk = row.type ? got.type == std::string_view(row.type) : !got.type.has_value();
    expect(typeOk && got.isduByteLength == row.isdu, "mseq::operateWithoutProcessData(" + std::to_string(row.code) + ")");
  }

  // Zero and two octets must both be refused as Malformed, with a message naming the actual octet
  // count, such as "not 2".
  for (const Bytes& bad : {Bytes{}, Bytes{0x01, 0x02}}) {
    bool refused = false;
    try {
      kolbrand::mseq::decode(bad);
    } catch (const codec::Error& e) {
      refused = e.kind() == codec::Error::Kind::Malformed &&
                std::string(e.what()) == "M-sequence capability is one octet, not " + std::to_string(bad.size());
    }
    expect(refused, "mseq::decode refuses " + std::to_string(bad.size()) + " octets");
  }
}

// The message of the codec::Error that `run` throws, or "" when it throws none.
template <typename F>
std::string failure(F run) {
  try {
    run();
  } catch (const codec::Error& e) {
    // Any other Kind still yields text, prefixed so that an exact-message comparison fails; checks
    // written as != "" therefore pass for every codec::Error kind. Exceptions of other types are
    // not caught here.
    return e.kind() == codec::Error::Kind::Malformed ? e.what() : "(not Malformed) " + std::string(e.what());
  }
  // The empty string stands for success, so a row whose expected message is "" requires the call
  // not to throw.
  return "";
}

// Builds ISDU and master-info requests, converts hex both ways, and checks how raw replies are
// validated and classified.
void tmgTelegram() {
  namespace tmg = zentrope::tmg;

  struct RequestRow {
    std::int64_t port, index, subIdx;
    Bytes telegram;
  };
  // In these rows the port is byte 4, the index follows low byte first and the subindex comes
  // last: port 3, index 0x1234, subindex 2 give ... 03 34 12 02.
  const RequestRow reads[] = {
      {0, 16, 0, {0x08, 0x00, 0x02, 0x02, 0x00, 0x10, 0x00, 0x00}},
      {3, 0x1234, 2, {0x08, 0x00, 0x02, 0x02, 0x03, 0x34, 0x12, 0x02}},
      {255, 65535, 255, {0x08, 0x00, 0x02, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const RequestRow& row : reads) {
    expect(tmg::isduReadRequest(row.port, row.index, row.subIdx) == row.telegram,
           "tmg::isduReadRequest(" + std::to_string(row.port) + ", " + std::to_string(row.index) + ")");
  }
  const Bytes write = tmg::isduWriteRequest(1, 0x40, 0, Bytes{0x01, 0x02});
  expect(write == Bytes{0x0B, 0x00, 0x02, 0x03, 0x01, 0x40, 0x00, 0x00, 0x02, 0x01, 0x02}, "tmg::isduWriteRequest");
  // The two-byte write above is 11 bytes, so a write carries 9 bytes besides its data; 255 data
  // bytes give 9 + 255 = 264.
  expect(tmg::isduWriteRequest(1, 2, 3, Bytes(255)).size() == 264, "tmg::isduWriteRequest of 255 bytes");
  expect(tmg::masterInfoRequest() == Bytes{0x05, 0x00, 0x02, 0x67, 0x00}, "tmg::masterInfoRequest");
  expect(tmg::hexText(Bytes{0x08, 0x00, 0x0A, 0xFF}) == "08000AFF", "tmg::hexText");
  // Upper and lower case digits both parse; an empty text gives an empty vector, not nullopt.
  expect(tmg::plainHexBytes("08000aFF") == Bytes{0x08, 0x00, 0x0A, 0xFF}, "tmg::plainHexBytes");
  expect(tmg::plainHexBytes("") == Bytes{}, "tmg::plainHexBytes of nothing");
  // Odd length, spaces, non-hex or signed input, a trailing newline and non-ASCII bytes give
  // nullopt rather than a partial result.
  for (std::string_view other : {"0", "080", "08 00", " 08", "0g", "x8", "08\n", "+8", "\xc3\xa4"})
    expect(!tmg::plainHexBytes(other), "tmg::plainHexBytes leaves '" + std::string(other) + "' to bytes.fromhex");

  struct BadField {
    std::int64_t port, index, subIdx;
    std::string message;
  };
  // Each message names the field, its range and the value given, negative values included.
  const BadField bad[] = {
      {256, 0, 0, "port out of range (0..255): 256"},
      {-1, 0, 0, "port out of range (0..255): -1"},
      {0, 65536, 0, "index out of range (0..65535): 65536"},
      {0, 0, 256, "subIdx out of range (0..255): 256"},
  };
  for (const BadField& row : bad) {
    const std::string got = failure([&] { tmg::isduReadRequest(row.port, row.index, row.subIdx); });
    expect(got == row.message, "tmg::isduReadRequest refuses: '" + got + "'");
  }
  expect(failure([] { tmg::isduWriteRequest(0, 0, 0, Bytes(256)); }) == "data length out of range (0..255): 256",
         "tmg::isduWriteRequest refuses 256 bytes");

  struct ReplyRow {
    Bytes reply;
    int expected;  // -1: no int code can match
    bool portForm;
    std::string failure;
    bool matched;
    std::size_t offset;
    int port;  // -1: none
  };
  // With portForm the rows expect a match at offset 5 and the port from byte 4; without it the
  // offset is 4 and there is no port. A reply of another code, or no expected code, is unmatched
  // at offset 3. The 5-byte row with both a wrong byte 2 and a first byte of 8 gets the format
  // message, so that check comes first; in the length messages the first number is the count of
  // bytes received (6, 4, 2, 0).
  const ReplyRow replies[] = {
      {{0x05, 0x00, 0x02, 0x0E, 0x01}, 0x0E, true, "", true, 5, 1},
      {{0x05, 0x00, 0x02, 0x0E, 0x01}, 0x0E, false, "", true, 4, -1},
      {{0x06, 0x00, 0x02, 0x09, 0x02, 0x05}, 0x09, true, "", true, 5, 2},
      {{0x06, 0x00, 0x02, 0x02, 0x00, 0x07}, 0x09, true, "", false, 3, -1},
      {{0x05, 0x00, 0x02, 0x0E, 0x01}, -1, true, "", false, 3, -1},
      {{0x0A, 0x00, 0x02, 0x09, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 0x09, true, "", true, 5, 1},
      {{0x05, 0x00, 0x03, 0x09, 0x01}, 0x09, true, "Invalid data format: 05.00.03.09.01", false, 0, -1},
      {{0x08, 0x00, 0x03, 0x09, 0x01}, 0x09, true, "Invalid data format: 08.00.03.09.01", false, 0, -1},
      {{0x08, 0x00, 0x02, 0x09, 0x01, 0x00}, 0x09, true, "Wrong data length: 6/8 Bytes", false, 0, -1},
      {{0x04, 0x00, 0x02, 0x09}, 0x09, true, "Wrong data length: 4/5 Bytes", false, 0, -1},
      {{0x05, 0x00}, 0x09, true, "Wrong data length: 2/5 Bytes", false, 0, -1},
      {{}, 0x09, true, "Wrong data length: 0/5 Bytes", false, 0, -1},
  };
  for (const ReplyRow& row : replies) {
    // A negative expected code becomes nullopt, which no reply code can equal.
    const auto expected = row.expected < 0 ? std::nullopt : std::optional<std::uint8_t>(row.expected);
    tmg::ReplyCheck check;
    // check is only assigned when checkReply returns; after a throw it keeps its default and the
    // row skips the field comparison below.
    const std::string got = failure([&] { check = tmg::checkReply(row.reply, expected, row.portForm); });
    const std::string what = "tmg::checkReply(" + tmg::hexText(row.reply, ".") + ")";
    expect(got == row.failure, what + " fails with '" + got + "'");
    if (!row.failure.empty() || !got.empty()) continue;
    // -1 stands for no port, matching the row's own encoding.
    const int port = check.port ? *check.port : -1;
    expect(check.matched == row.matched && check.offset == row.offset && port == row.port, what);
  }

  struct ClassRow {
    Bytes rest;
    std::optional<std::uint8_t> requestPort;
    int kind;  // 0 master error, 1 IO-Link error, 2 unexpected
  };
  // The same rest bytes are a master error when the request port is 1 but unexpected when no port
  // is given; a first byte other than 02 or F0, and short or empty input, are unexpected.
  const ClassRow classes[] = {
      {{0x02, 0x01, 0x07}, 1, 0},  {{0x02, 0x03, 0x07}, 1, 2}, {{0x05, 0x01, 0x07}, 1, 2},
      {{0x02, 0x01, 0x07}, {}, 2}, {{0xF0, 0x01, 0x80, 0x11}, 1, 1}, {{0x05, 0x01}, 1, 2},
      {{}, 1, 2},
  };
  for (const ClassRow& row : classes) {
    // Comparing index() ties the kind numbers to the order of the variant's alternatives: master
    // error, IO-Link error, unexpected.
    expect(static_cast<int>(tmg::classifyReply(row.rest, row.requestPort).index()) == row.kind,
           "tmg::classifyReply(" + tmg::hexText(row.rest, ".") + ")");
  }

  // The last two bytes 00 18 give code 0x1800, low byte first; port 2, mode 0xC0 and type 0x30
  // come from bytes 4, 6 and 7.
  const auto event = tmg::decodeEvent(Bytes{0x0C, 0x00, 0x02, 0x04, 0x02, 0x00, 0xC0, 0x30, 0x00, 0x01, 0x00, 0x18});
  expect(event && event->port == 2 && event->mode == 0xC0 && event->type == 0x30 && event->fromMaster &&
             event->code == 0x1800,
         "tmg::decodeEvent");
  // Eleven bytes give nullopt rather than a throw.
  expect(!tmg::decodeEvent(Bytes(11)), "tmg::decodeEvent drops 11 bytes");

  // The vendor ID comes from 03 78, high byte first, so 0x0378 = 888; the device ID 0x515042 comes
  // from the three bytes after it.
  const Bytes block{'1', '2', '3', 0, 0, 0, 0x03, 0x78, 0x51, 0x50, 0x42, '1', '0', '4', 0};
  const auto id = tmg::decodeMasterIdentification(block);
  expect(id && id->vendorId == 888 && id->deviceId == 0x515042 && id->firmware.size() == 3 && id->stack[0] == '1',
         "tmg::decodeMasterIdentification");
  // Fourteen bytes, one short of the block above, give nullopt.
  expect(!tmg::decodeMasterIdentification(Bytes(14)), "tmg::decodeMasterIdentification refuses 14 bytes");
  // Only the pair (26, 3) is known here; (26, 4) must give nullopt.
  const auto known = tmg::knownMaster(26, 3);
  expect(known && known->second == "IOLA2US-01101" && !tmg::knownMaster(26, 4), "tmg::knownMaster");
}


// Port-level requests for mode, configuration, commands and process data, and the decoding of
// their replies.
void tmgPortTelegrams() {
  namespace tmg = zentrope::tmg;
  // Compares as uppercase hex text, so each expected telegram reads as one string.
  auto hex = [](const Bytes& bytes) { return tmg::hexText(bytes); };

  expect(hex(tmg::modeQueryRequest(2)) == "0500020E02", "tmg::modeQueryRequest");
  expect(hex(tmg::configReadRequest(1)) == "0500021001", "tmg::configReadRequest");
  expect(hex(tmg::portCommandRequest(0, 6)) == "07000201000006", "tmg::portCommandRequest");
  // Port 0xFF asks for every port at once.
  expect(hex(tmg::pdReadRequest(tmg::kPdRead, 0xFF)) == "0500020AFF", "tmg::pdReadRequest all ports");
  expect(hex(tmg::pdWriteRequest(tmg::kPdWrite, 1, Bytes{0x01, 0x02})) == "0700020B010102", "tmg::pdWriteRequest");
  // Two data bytes make a 7-byte request, so 32 bytes give 5 + 32 = 37.
  expect(tmg::pdWriteRequest(tmg::kPdTransfer, 2, Bytes(32)).size() == 37, "tmg::pdWriteRequest of 32 bytes");

  // The port configuration block: OPERATE, DIO input, revision 1.1, 32/32.
  tmg::PortConfig operate;
  operate.dioCode = 1;
  operate.cqCode = 12;
  operate.revision = 0x11;
  operate.inBytes = operate.outBytes = 32;
  // Eight head bytes, zeros up to 34 bytes, then 0x20 0x20 for 32 input and 32 output bytes: 36
  // bytes, the 0x24 in the first byte. Byte 6, 0x1C, holds DIO code 1 and C/Q code 12 as its two
  // nibbles, matching their 0..15 ranges.
  Bytes golden{0x24, 0x00, 0x02, 0x0F, 0x00, 0x00, 0x1C, 0x11};
  golden.resize(34);
  golden.insert(golden.end(), {0x20, 0x20});
  expect(tmg::configWriteRequest(operate) == golden, "tmg::configWriteRequest golden block");
  tmg::PortConfig full = operate;
  full.port = 3;
  full.detail = 2;
  full.dsConfig = 0x83;
  full.inspection = 2;
  full.vendorId = 0xABCD;
  full.deviceId = 0x123456;
  // Vendor and device IDs appear high byte first (ABCD, 123456), and the 32 zero digits are 16
  // zero bytes before the two lengths.
  expect(hex(tmg::configWriteRequest(full)) ==
             "2400020F03021C118300000002ABCD123456" + std::string(32, '0') + "2020",
         "tmg::configWriteRequest fields");
  // The decoder gets the block without its first four bytes, 32 bytes in all.
  const tmg::PortConfig decoded = tmg::decodePortConfig(Bytes(golden.begin() + 4, golden.end()));
  expect(decoded.cqCode == 12 && decoded.dioCode == 1 && decoded.revision == 0x11 && decoded.outBytes == 32,
         "tmg::decodePortConfig");
  // A 34-byte block yields 5 and 6 from its last two bytes, so the lengths are found from the end,
  // not at fixed offsets 30 and 31.
  Bytes longer(34);
  longer[32] = 5;
  longer[33] = 6;
  expect(tmg::decodePortConfig(longer).inBytes == 5 && tmg::decodePortConfig(longer).outBytes == 6,
         "tmg::decodePortConfig reads the lengths from the end");

  struct BadConfig {
    void (*set)(tmg::PortConfig&);
    std::string message;
  };
  // Each row breaks one field of the valid config; the port range here is 0..254, unlike 0..255
  // for requests. Captureless lambdas convert to the plain function pointer the row holds.
  const BadConfig badConfigs[] = {
      {[](tmg::PortConfig& c) { c.port = 255; }, "port out of range (0..254): 255"},
      {[](tmg::PortConfig& c) { c.cqCode = 16; }, "C/Q code out of range (0..15): 16"},
      {[](tmg::PortConfig& c) { c.dioCode = -1; }, "DIO code out of range (0..15): -1"},
      {[](tmg::PortConfig& c) { c.vendorId = 0x10000; }, "vid out of range (0..65535): 65536"},
      {[](tmg::PortConfig& c) { c.deviceId = 0x1000000; }, "did out of range (0..16777215): 16777216"},
      {[](tmg::PortConfig& c) { c.outBytes = 256; }, "outBytes out of range (0..255): 256"},
  };
  for (const BadConfig& row : badConfigs) {
    // A fresh copy per row, so only one field is out of range at a time.
    tmg::PortConfig config = operate;
    row.set(config);
    const std::string got = failure([&] { tmg::configWriteRequest(config); });
    expect(got == row.message, "tmg::configWriteRequest refuses: '" + got + "'");
  }
  // 31 bytes are refused, so 32 is the shortest block the decoder takes.
  expect(failure([] { tmg::decodePortConfig(Bytes(31)); }) == "Port not available", "tmg::decodePortConfig short");
  expect(failure([] { tmg::pdWriteRequest(tmg::kPdWrite, 0, Bytes(33)); }) ==
             "process data length out of range (0..32): 33",
         "tmg::pdWriteRequest refuses 33 bytes");
  expect(failure([] { tmg::pdReadRequest(tmg::kPdRead, 256); }) == "port out of range (0..255): 256",
         "tmg::pdReadRequest refuses port 256");

  // Mode query replies (payload after the port byte).
  const tmg::ModeReply mode = tmg::decodeModeReply(Bytes{0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x01, 0x02});
  expect(mode.code == 12 && mode.vendorId.size() == 2 && mode.deviceId.size() == 3, "tmg::decodeModeReply");
  const tmg::ModeReply shortMode = tmg::decodeModeReply(Bytes{0x00, 0x01});
  expect(!shortMode.code && shortMode.vendorId.empty() && shortMode.deviceId.empty(), "tmg::decodeModeReply short");

  // Process data replies.
  const Bytes one{0x12, 0x34, 0x08};
  // With status the last byte is the status and the rest the value: 12 34 08 gives a 2-byte value
  // and status 0x08; without status all 3 bytes are value.
  const tmg::PdEntry in = tmg::decodePdOne(one, true);
  expect(in.value.size() == 2 && in.status == 0x08, "tmg::decodePdOne with status");
  expect(tmg::decodePdOne(one, false).value.size() == 3, "tmg::decodePdOne without status");
  expect(failure([] { tmg::decodePdOne(Bytes{}, true); }) == "Invalid process data length",
         "tmg::decodePdOne without its status byte");
  struct AllRow {
    Bytes payload;
    std::size_t maxPorts;
    std::vector<std::size_t> sizes;  // value sizes
    std::string failure;
  };
  // The rows read as groups of a length byte followed by that many bytes, the last being the
  // status: 03 12 34 08 gives a 2-byte value, 01 00 a status only, and 00 an empty entry. maxPorts
  // 2 stops after two groups even though a third follows. A group longer than what remains is
  // refused, and an empty payload gives no entries.
  const AllRow all[] = {
      {{0x03, 0x12, 0x34, 0x08, 0x01, 0x00}, 4, {2, 0}, ""},
      {{0x00, 0x02, 0x56, 0x08}, 4, {0, 1}, ""},
      {{0x02, 0x12, 0x08, 0x02, 0x34, 0x08, 0x02, 0x56, 0x08}, 2, {1, 1}, ""},
      {{0x03, 0x12, 0x08}, 4, {}, "Invalid process data length"},
      {{0x02, 0x12, 0x08, 0x05}, 4, {}, "Invalid process data length"},
      {{}, 4, {}, ""},
  };
  for (const AllRow& row : all) {
    std::vector<tmg::PdEntry> entries;
    // entries stays empty after a throw, matching the {} sizes of the failing rows.
    const std::string got = failure([&] { entries = tmg::decodePdAll(row.payload, row.maxPorts, true); });
    std::vector<std::size_t> sizes;
    for (const tmg::PdEntry& entry : entries) sizes.push_back(entry.value.size());
    expect(got == row.failure && sizes == row.sizes, "tmg::decodePdAll(" + tmg::hexText(row.payload, ".") + ")");
  }
}

// Reads two hex digits, then skips one separator character that is never checked; a trailing lone
// digit is dropped. "08 24" (5 chars) reads at i = 0 and 3 and stops at 6. std::stoul throws
// std::invalid_argument on a non-hex pair, and nothing here catches it.
Bytes fromHex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// CRC check values, writing and reading data storage images in both formats, and the chunk headers
// and chunk plans used to move an image.
void tmgDataStorage() {
  namespace tmg = zentrope::tmg;
  namespace ds = zentrope::tmg::ds;
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  expect(tmg::crc16Xmodem(check, 0xFFFF) == 0x29B1, "crc16 CCITT-FALSE check value");
  expect(tmg::crc16Xmodem(check, 0) == 0x31C3, "crc16 XMODEM check value");
  // No bytes return the start value cut to 16 bits: 0x12345 gives 0x2345.
  expect(tmg::crc16Xmodem(Bytes{}, 0x12345) == 0x2345, "crc16 of nothing is the start's low 16 bits");

  // A reference content in both formats, written and read back.
  const Bytes ab = {0x41, 0x42}, seven = {0x07};
  // Two entries, each an index, a subindex and a value.
  const ds::Entry entries[] = {{0x10, 0, ab}, {0x40, 1, seven}};
  const Bytes preV3 = fromHex("08 24 18 00 0A 0B 0C 0D 01 23 45 67 89 00 00 10 00 00 02 41 42 40 00 01 01 07");
  const Bytes v3 = fromHex("90 F5 41 1F 01 0B 00 0A 0B 0C 0D 01 23 45 67 89 00 00 00 00 10 00 02 41 42 00 40 01 01 07");
  // The same IDs, checksum and entries give a 26-byte image before V3 and a 30-byte image in V3.
  expect(ds::writeImage(0x0123, 0x456789, 0x0A0B0C0D, entries, false) == preV3, "ds::writeImage pre-V3 reference");
  expect(ds::writeImage(0x0123, 0x456789, 0x0A0B0C0D, entries, true) == v3, "ds::writeImage V3 reference");
  for (const bool isV3 : {false, true}) {
    const ds::Image image = ds::readImage(isV3 ? v3 : preV3, isV3);
    expect(!image.empty && image.vid == 0x0123 && image.did == 0x456789 && image.chksum == 0x0A0B0C0D &&
               image.entries.size() == 2 && image.entries[1].index == 0x40 && image.entries[1].subIndex == 1 &&
               image.entries[1].length == 1 && !image.cutEntryHead,
           std::string("ds::readImage reference, V3 ") + (isV3 ? "true" : "false"));
  }

  // The reader's checks, each row breaking the first check it names.
  struct ReadRow {
    std::string image;
    bool isV3;
    std::string message;
  };
  // Pre-V3 sizes follow from the 26-byte reference: its byte 2, 0x18, is 24, the number of bytes
  // after the two CRC bytes. One extra byte makes 25/24, and an empty image 0 - 2 = -2.
  const ReadRow reads[] = {
      {"", false, "Wrong data storage size: -2/0"},
      {"", true, "Wrong data storage size: -19/0"},
      {"AA BB", false, ""},                                             // length 0: empty content
      {"08 24 18 00 0A 0B 0C 0D 01 23 45 67 89 00 00 10 00 00 02 41 42 40 00 01 01 07 00", false,
       "Wrong data storage size: 25/24"},
      {"09 24 18 00 0A 0B 0C 0D 01 23 45 67 89 00 00 10 00 00 02 41 42 40 00 01 01 07", false,
       "Data storage check failed. Please contact developer! V3 = False, data: "
       "09 24 18 00 0A 0B 0C 0D 01 23 45 67 89 00 00 10 00 00 02 41 42 40 00 01 01 07"},
      {"90 F5 41 1E 01 0B 00 0A 0B 0C 0D 01 23 45 67 89 00 00 00 00 10 00 02 41 42 00 40 01 01 07", true,
       "Data storage unknown header. Please contact developer! data: "
       "90 F5 41 1E 01 0B 00 0A 0B 0C 0D 01 23 45 67 89 00 00 00 00 10 00 02 41 42 00 40 01 01 07"},
  };
  for (const ReadRow& row : reads) {
    const Bytes image = fromHex(row.image);
    const std::string got = failure([&] { (void)ds::readImage(image, row.isV3); });
    expect(got == row.message, "ds::readImage(" + row.image + ") -> '" + got + "'");
  }
  // An entry running past the end, and a head cut short after a whole entry.
  Bytes tooShort = ds::writeImage(0x0123, 1, 2, entries, false);
  tooShort[18] = 9;  // the first value's length
  tooShort[0] = 0;
  tooShort[1] = 0;
  // Bytes 0 and 1 carry a CRC recomputed here over everything after them, started at 0xFFFF and
  // stored low byte first, so the altered image gets past the checksum to the entry check.
  const std::uint16_t crc = tmg::crc16Xmodem(std::span<const std::uint8_t>(tooShort).subspan(2), 0xFFFF);
  tooShort[0] = static_cast<std::uint8_t>(crc);
  tooShort[1] = static_cast<std::uint8_t>(crc >> 8);
  expect(failure([&] { (void)ds::readImage(tooShort, false); }) == "Data storage too short: 23/28 Bytes",
         "ds::readImage entry past the end");

  struct ChunkRow {
    std::string payload;
    bool noData, last;
    int counter;
    std::size_t declared;
    std::string message;
  };
  // The rows read the first byte as the counter, with 0x80 marking the last chunk (85: last,
  // counter 5; 01: not last, counter 1), then the declared length (02 00 is 2), then data. The
  // first number in a length message is the payload size less 3: "00 05" gives 2 - 3 = -1. A
  // non-final chunk holding more than it declares passes (3 for 2), one holding less is refused (4
  // for 6). An empty payload or 80 alone means no data, counter -1.
  const ChunkRow chunks[] = {
      {"", true, true, -1, 0, ""},
      {"80", true, true, -1, 0, ""},
      {"85 02 00 41 42", false, true, 5, 2, ""},
      {"01 02 00 41 42 43", false, false, 1, 2, ""},
      {"00 05", false, false, 0, 0, "Wrong data storage length: -1/5 Bytes"},
      {"00 06 00 41 42 43 44", false, false, 0, 0, "Wrong data storage length: 4/6 Bytes"},
  };
  for (const ChunkRow& row : chunks) {
    const Bytes payload = fromHex(row.payload);
    ds::ChunkHeader header;
    const std::string got = failure([&] { header = ds::decodeChunkHeader(payload); });
    const bool ok = row.message.empty() ? got.empty() && header.noData == row.noData && header.last == row.last &&
                                              header.counter == row.counter && header.declared == row.declared
                                        : got == row.message;
    expect(ok, "ds::decodeChunkHeader(" + row.payload + ") -> '" + got + "'");
  }
  // The expected 11-byte telegram holds port 01, counter 81, length 03 00, then the data; its
  // first byte 0B is that total.
  expect(ds::chunkTelegramText(1, 0x81, Bytes{0x12, 0x34, 0x56}) == "0B00021701810300123456", "ds::chunkTelegramText");

  struct PlanRow {
    std::size_t length, chunkLen;
    std::vector<int> counters;
    std::string message;
  };
  // A 20-byte image in 8-byte chunks makes 8, 8 and 4 with counters 0, 1 and 0x82, the index with
  // 0x80 on the last. An empty image still gets one chunk, 0x80. 1024 bytes make 128 chunks, the
  // last 0x80 | 127 = 0xFF, and one byte more is refused.
  const PlanRow plans[] = {
      {20, 8, {0x00, 0x01, 0x82}, ""},
      {16, 8, {0x00, 0x81}, ""},
      {5, 8, {0x80}, ""},
      {0, 8, {0x80}, ""},
      {1024, 8, {}, ""},
      {1025, 8, {}, "Data storage image too large"},
      {5, 0, {}, "Invalid data storage chunk size: 0"},
  };
  for (const PlanRow& row : plans) {
    std::vector<ds::ChunkPlan> plan;
    const std::string got = failure([&] { plan = ds::planChunks(row.length, row.chunkLen); });
    bool ok = got == row.message;
    // A plan that succeeds must start each chunk where the one before ended, cover exactly the
    // image, and mark its last chunk with 0x80; plan.back() is reached only on success, and each
    // succeeding row yields at least one chunk.
    if (ok && got.empty()) {
      std::size_t covered = 0;
      for (const ds::ChunkPlan& chunk : plan) {
        ok = ok && chunk.offset == covered;
        covered += chunk.length;
      }
      ok = ok && covered == row.length && (plan.back().counter & 0x80);
      if (!row.counters.empty()) {
        ok = ok && plan.size() == row.counters.size();
        for (std::size_t i = 0; ok && i < plan.size(); ++i) ok = plan[i].counter == row.counters[i];
      } else {
        // Only the 1024-byte row lists no counters, so this branch checks it by chunk count and
        // final counter instead.
        ok = ok && plan.size() == 128 && plan.back().counter == 0xFF;
      }
    }
    expect(ok, "ds::planChunks(" + std::to_string(row.length) + ", " + std::to_string(row.chunkLen) + ") -> '" +
                   got + "'");
  }
}

// The stream start text and the decoding of stream samples in both telegram layouts.
void tmgStream() {
  namespace stream = zentrope::tmg::stream;
  // This text uses lowercase digits, unlike the uppercase hexText output elsewhere.
  expect(stream::startRequestText(1, 0x64) == "0900021e0164000000", "stream::startRequestText");
  expect(failure([] { (void)stream::startRequestText(1, 256); }) == "dt out of range (0..255): 256",
         "stream::startRequestText refuses dt 256");

  struct Row {
    std::string telegram;
    stream::Layout layout;
    bool isStream;
    std::size_t begin, end;
  };
  // begin and end index the value within the telegram: from byte 5 in the IP layout, from byte 7
  // in the USB one, where byte 6 gives its length. The 12-byte row still ends at 10 because 03
  // bounds the value; a length of 0, or one longer than what remains (04 with two bytes left), is
  // no stream, and neither is command 1F.
  const Row rows[] = {
      {"08 00 02 20 01 AA BB 08", stream::Layout::Ip, true, 5, 8},
      {"0A 00 02 20 01 77 03 AA BB 08", stream::Layout::Usb, true, 7, 10},
      {"0C 00 02 20 01 77 03 AA BB 08 EE EE", stream::Layout::Usb, true, 7, 10},
      {"05 00 02 20 01", stream::Layout::Ip, false, 0, 0},
      {"07 00 02 20 01 00 00", stream::Layout::Usb, false, 0, 0},
      {"09 00 02 20 01 00 04 AA BB", stream::Layout::Usb, false, 0, 0},
      {"05 00 02 1F 01", stream::Layout::Usb, false, 0, 0},
  };
  for (const Row& row : rows) {
    const Bytes telegram = fromHex(row.telegram);
    const stream::Sample sample = stream::decodeStreamTelegram(telegram, row.layout);
    // Port and value range are only checked for rows expected to be stream samples.
    expect(sample.isStream == row.isStream && (!row.isStream || (sample.port == 1 && sample.value.begin == row.begin &&
                                                                 sample.value.end == row.end)),
           "stream::decodeStreamTelegram(" + row.telegram + ")");
  }
  expect(stream::isStopConfirmation(fromHex("05 00 02 1F 01")), "stream::isStopConfirmation of a stop");
  expect(!stream::isStopConfirmation(fromHex("08 00 02 20 01 AA BB 08")), "a stream telegram is no stop confirmation");
  // Three bytes are too short to judge and give false.
  expect(!stream::isStopConfirmation(fromHex("05 00 02")), "a 3-byte telegram is no stop confirmation");
}

// USB frames: a two-byte start, ten hex digits of length, then the payload.
void ifmUsbFrame() {
  namespace usb = zentrope::ifm::usb;
  const std::string text43(43, 'j');
  const std::string frame = usb::encodeFrame(text43);
  // The length field is 43 (0x2B) xored with 2^36, which is what the leading 1 of 100000002B
  // carries.
  expect(frame == std::string("\x01\x01" "100000002B") + text43, "usb::encodeFrame of 43 bytes");
  expect(usb::encodeFrame("") == "\x01\x01" "1000000000", "usb::encodeFrame of nothing");
  // Going over the cap is refused as TooLong, not Malformed, so the failure helper, which flags
  // other kinds, is not used here.
  bool tooLong = false;
  try {
    (void)usb::encodeFrame(std::string(usb::kMaxPayload + 1, 'x'));
  } catch (const codec::Error& e) {
    tooLong = e.kind() == codec::Error::Kind::TooLong;
  }
  expect(tooLong, "usb::encodeFrame refuses a payload over the cap");

  struct Row {
    std::string header;
    long length;  // -1: refused
  };
  // Hex digits are taken in either case; the cap 0x100000 itself passes and one more is refused.
  // The header must be exactly 12 bytes starting 01 01; signs, prefixes, spaces, underscores,
  // non-hex digits and unframed JSON are refused.
  const Row rows[] = {
      {"\x01\x01" "100000002B", 43},
      {"\x01\x01" "100000000a", 10},
      {"\x01\x01" "100000000A", 10},
      {"\x01\x01" "1000000000", 0},
      {"\x01\x01" "1000100000", 0x100000},  // the cap itself
      {"\x01\x01" "1000100001", -1},        // one over the cap
      {"\x01\x01" "1FFFFFFFFF", -1},
      {"\x01\x01" "0000000000", -1},        // 2^36 by the exclusive or
      {"\x01\x01" "+00000002B", -1},
      {"\x01\x01" "0x0000002B", -1},
      {"\x01\x01" "1 0000002B", -1},
      {"\x01\x01" "10000_002B", -1},
      {"\x01\x01" "100000002G", -1},
      {"\x02\x01" "100000002B", -1},
      {"\x01\x01" "100000002", -1},          // 11 bytes
      {"\x01\x01" "100000002B0", -1},        // 13 bytes
      {"\x01", -1},
      {"", -1},
      {"{\"code\":200,", -1},
  };
  for (const Row& row : rows) {
    const Bytes header(row.header.begin(), row.header.end());
    // got stays -1 when parseHeader throws, so a refusal matches the row's -1; rfind(prefix, 0) ==
    // 0 tests that the message starts with the prefix.
    long got = -1;
    std::string error;
    try {
      got = static_cast<long>(usb::parseHeader(header));
    } catch (const codec::Error& e) {
      error = e.what();
    }
    expect(got == row.length && (row.length >= 0 || error.rfind("Invalid header received: ", 0) == 0),
           "usb::parseHeader(" + usb::headerMessage(header) + ")");
  }
  const std::string unframed = "{\"code\":200,";
  // headerMessage shows each byte as two lowercase digits separated by dots, and nothing after the
  // prefix when there are no bytes.
  expect(usb::headerMessage(Bytes(unframed.begin(), unframed.end())) ==
             "Invalid header received: 7b.22.63.6f.64.65.22.3a.32.30.30.2c",
         "usb::headerMessage of unframed JSON");
  expect(usb::headerMessage(Bytes{}) == "Invalid header received: ", "usb::headerMessage of nothing");
}
// The ifm request telegram: escaping, base64, hex text, the request text, the
// services' data members, the port nodes and the address check.
std::span<const std::uint8_t> ifmBytes(std::string_view text) {
  // A view over the text's own bytes with no copy, valid only while that text lives; replyBounds
  // uses it as well.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True only for a codec::Error of the given kind; no throw, or another kind, gives false, and
// other exception types pass through.
template <typename Step>
bool ifmRefused(Step step, codec::Error::Kind kind) {
  try {
    step();
  } catch (const codec::Error& e) {
    return e.kind() == kind;
  }
  return false;
}

void ifmRequest() {
  using namespace zentrope::ifm;

  struct Text {
    std::string_view in, out;
  };
  for (const Text& row : std::vector<Text>{
           {"gettree", R"("gettree")"},
           {"a\"b", R"("a\"b")"},
           {"a\\b", R"("a\\b")"},
           {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           {std::string_view("\x00\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
           {"\xc3\xa4\xe2\x82\xac", R"("\u00e4\u20ac")"},
           {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
           {"", R"("")"},
       }) {
    expect(jsonString(row.in) == row.out, "jsonString " + std::string(row.out));
  }
  // Each must be refused as Malformed rather than escaped.
  for (std::string_view bad : {"\xff", "\xc3", "\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    expect(ifmRefused([&] { jsonString(bad); }, codec::Error::Kind::Malformed), "jsonString refuses invalid UTF-8");

  for (const Text& row : std::vector<Text>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                                            {"\xff\xfe", "//4="}}) {
    expect(base64(ifmBytes(row.in)) == row.out, "base64 " + std::string(row.out));
  }
  expect(lowerHex(ifmBytes(std::string_view("\x0a\xff\x00", 3))) == "0aff00", "lowerHex");

  for (const Text& row : std::vector<Text>{
           {R"("index":16,"subindex":0)", R"("index":16,"subindex":0)"},
           {"\"\xc3\xa4\":\"\xe2\x82\xac\"", R"("\u00e4":"\u20ac")"},
           {"\"a\":\"\xf0\x9f\x98\x80\"", R"("a":"\ud83d\ude00")"},
           {R"("a":"\u00e4\\")", R"("a":"\u00e4\\")"},
           {"", ""},
       }) {
    expect(asciiJson(row.in) == row.out, "asciiJson " + std::string(row.out));
  }
  expect(ifmRefused([] { asciiJson("\"\xff\""); }, codec::Error::Kind::Malformed), "asciiJson refuses invalid UTF-8");

  const std::string user = "admin", password = "pw";
  const Credentials auth{ifmBytes(user), ifmBytes(password)};
  expect(requestText(-1, "gettree", "", nullptr) == R"({"code":"request","cid":-1,"adr":"gettree"})", "request");
  expect(requestText(5, "x", R"("index":16,"subindex":0)", &auth) ==
             R"({"code":"request","cid":5,"adr":"x","data":{"index":16,"subindex":0},"auth":{"user":"YWRtaW4=","passwd":"cHc="}})",
         "request with data and auth");

  expect(acyclicReadMembers(16, 0) == R"("index":16,"subindex":0)", "read members");
  expect(acyclicWriteMembers(65535, 255, ifmBytes("\x0a\xff")) == R"("index":65535,"subindex":255,"value":"0aff")",
         "write members");
  expect(pdOutMembers(ifmBytes("")) == R"("newvalue":"")", "pd out members");
  for (std::int64_t index : {std::int64_t{-1}, std::int64_t{65536}, INT64_MAX})
    expect(ifmRefused([&] { acyclicReadMembers(index, 0); }, codec::Error::Kind::Malformed), "index range");
  for (std::int64_t sub : {-1, 256})
    expect(ifmRefused([&] { acyclicReadMembers(0, sub); }, codec::Error::Kind::Malformed), "subindex range");

  expect(portNode(0) == "/iolinkmaster/port[1]/", "port node");
  expect(deviceNode(3) == "/iolinkmaster/port[4]/iolinkdevice/", "device node");
  // Port 255 is refused here, along with -1 and INT64_MAX.
  for (std::int64_t port : {std::int64_t{-1}, std::int64_t{255}, INT64_MAX})
    expect(ifmRefused([&] { portNode(port); }, codec::Error::Kind::Malformed), "port node range");
  expect(ifmRefused([] { checkPort(4, 4); }, codec::Error::Kind::Malformed), "port of the master");
  // Must not throw: a throw here would leave main and end the run abnormally.
  checkPort(3, 4);

  for (std::string_view good : {"127.0.0.1", "192.168.0.10:80", "localhost", "a-b.c1:65535", "0.0.0.0"})
    expect(validAddress(good), "accepts " + std::string(good));
  for (std::string_view bad : {"", ":80", "a:", "a:0", "a:65536", "a:123456", "a b", "a/b", "a@b", "a?b", "a#b",
                               "[::1]", "1.2.3", "1.2.3.256", "01.2.3.4", "-a", "a-", "a..b", "a.", "a:1:2",
                               "a\r\n", "\xc3\xa4"})
    expect(!validAddress(bad), "refuses " + std::string(bad));

  // Members the grammar shows; anything else is left to the json module.
  const std::string deep = R"("a":)" + std::string(62, '[') + std::string(62, ']');
  const std::string tooDeep = R"("a":)" + std::string(64, '[') + std::string(64, ']');
  // Empty and whitespace-only members pass, a member may repeat, and a lone high-surrogate escape
  // passes.
  const std::initializer_list<std::string_view> shown = {
      R"("index":16,"subindex":0)", "", " \t\r\n ", R"("newvalue":"0aff")",
      R"( "a" : [ 1 , -2.5e+3 , 0 , -0 , 1E-2 , true , false , null , { } , [ ] ] )",
      R"("a":{"b":{"c":"\"\\\/\b\f\n\r\t\u00e4\uD83D"}})", "\"\xc3\xa4\":\"\xe2\x82\xac\"", R"("a":1,"a":2)",
      deep};
  for (std::string_view good : shown) expect(plainJsonMembers(good), "members shown: " + std::string(good));
  // Nonstandard numbers, raw control characters in strings, bad escapes, stray commas, missing
  // separators, bare keys, a leading non-breaking space and an outer pair of braces are refused.
  // The last row needs an explicit length of 7 because it holds a NUL, where a char* constructor
  // would stop.
  const std::initializer_list<std::string_view> notShown = {
      R"("a":NaN)", R"("a":-Infinity)", R"("a":01)", R"("a":1.)", R"("a":.5)", R"("a":1e)", R"("a":+1)", R"("a":-)",
      "\"a\":\"tab\there\"", R"("a":"\x41")", R"("a":"\u00g0")", R"("a":"end\)", R"("a":"open)", R"("a":[1,])",
      R"("a":1,)", R"(,"a":1)", R"("a":1}, {"b":2)", R"("a":1 "b":2)", R"("a")", R"(:1)", R"(a:1)", R"("a":tru)",
      R"("a":truex)", R"("a":{"b"})", R"("a":[1 2])", "\xc2\xa0\"a\":1", R"({"a":1})", tooDeep,
      std::string_view("\"a\":\"\x00\"", 7)};
  for (std::string_view bad : notShown)
    expect(!plainJsonMembers(bad), "members not shown: " + std::string(bad));
}

// TMG IP session telegrams, MAC parsing, factory reset, and setting and reading the clock.
void tmgIpMasterTelegrams() {
  namespace ip = zentrope::tmg::ip;
  const std::string client = "ZE-Zizu-Vidodi-Rava";
  // Six head bytes, the client name and a closing zero make 6 + 19 + 1 = 26 bytes, the 0x1A in the
  // first byte.
  Bytes connect = fromHex("1A 00 02 99 00 FF");
  connect.insert(connect.end(), client.begin(), client.end());
  connect.push_back(0);
  expect(ip::connectTelegram() == connect, "connect telegram");
  expect(ip::releaseTelegram() == fromHex("05 00 02 9A 00"), "release telegram");
  expect(ip::connectAccepted(fromHex("00")) && !ip::connectAccepted(fromHex("01")) && !ip::connectAccepted({}),
         "connect accepted only for a first byte 0");

  struct MacRow {
    std::string text;
    std::optional<std::string> digits;
  };
  // Colons, dashes or no separators are taken and lowercase comes back uppercase; five or seven
  // groups, a bad digit, spaces, trailing bytes and the empty text give nullopt.
  const MacRow macs[] = {
      {"02:00:00:12:34:AB", "0200001234AB"}, {"02-00-00-12-34-ab", "0200001234AB"}, {"0200001234ab", "0200001234AB"},
      {"02:00:00:12:34", std::nullopt},      {"02:00:00:12:34:AB:CD", std::nullopt},
      {"02:00:00:12:34:AG", std::nullopt},   {"02 00 00 12 34 AB", std::nullopt},
      {"0200001234AB00\r\n", std::nullopt},  {"", std::nullopt},
  };
  for (const MacRow& row : macs) {
    std::optional<std::string> got;
    // A throw counts as no digits: got stays nullopt, so a refusing row passes whether macDigits
    // throws or returns nullopt.
    try {
      got = ip::macDigits(row.text);
    } catch (const codec::Error&) {
    }
    expect(got == row.digits, "ip::macDigits(" + row.text + ")");
  }
  // 50 bytes, the 0x32 in the first byte; the last seven are the six MAC bytes and a closing zero.
  const Bytes reset = ip::factoryResetTelegram("02:00:00:12:34:AB");
  expect(reset.size() == 50 && Bytes(reset.begin(), reset.begin() + 6) == fromHex("32 00 02 9D 00 10") &&
             Bytes(reset.end() - 7, reset.end()) == fromHex("02 00 00 12 34 AB 00"),
         "factory reset telegram");

  struct RtcRow {
    std::uint64_t seconds;
    bool lsbFirst;
    std::string text;
  };
  // Seconds go high byte first unless lsbFirst reverses them, leading zero bytes are dropped
  // (0x0102 gives 01 02), and 0 gives no value bytes at all.
  const RtcRow rtc[] = {
      {0x635289C0, false, "090002B500635289C0"},
      {0x635289C0, true, "090002B500C0895263"},
      {0x0102, false, "090002B5000102"},
      {0, false, "090002B500"},
  };
  for (const RtcRow& row : rtc) expect(ip::setRtcText(row.seconds, row.lsbFirst) == row.text, "ip::setRtcText " + row.text);
  expect(ip::getRtcTelegram() == fromHex("05 00 02 B6 00"), "get RTC telegram");
  // Four bytes read high byte first; no bytes read as 0.
  expect(ip::rtcValue(fromHex("63 52 89 C0")) == 0x635289C0 && ip::rtcValue({}) == 0, "ip::rtcValue");
  bool refused = false;
  try {
    (void)ip::rtcValue(fromHex("01 02 03 04 05 06 07 08 09"));
  } catch (const codec::Error&) {
    refused = true;
  }
  expect(refused, "ip::rtcValue refuses more than 8 bytes");
}
}  // namespace

// Bit fields in values of up to 1856 bits (232 octets): cutting and merging items, array element
// offsets, octet lengths, the cycle time octet and the data storage index list.
void simBitLayout() {
  namespace bits = zentrope::simdev::bits;
  struct CutRow {
    Bytes value;
    long long total, offset, length;
    Bytes item;
  };
  // Offsets count from the lowest bit of the last byte: in AB CD, offset 0 length 4 gives 0x0D and
  // offset 8 length 8 gives 0xAB. A value shorter than total is read as zero-padded in front, and
  // 10 bits come back right-aligned in two bytes, 03 FF.
  const CutRow cuts[] = {
      {{0xAB, 0xCD}, 16, 4, 4, {0x0C}},
      {{0xAB, 0xCD}, 16, 8, 8, {0xAB}},
      {{0xAB, 0xCD}, 16, 0, 4, {0x0D}},
      {{0xAB}, 8, 4, 4, {0x0A}},
      {{0x11, 0x22, 0x33}, 24, 16, 8, {0x11}},
      {{0x11, 0x22, 0x33}, 24, 0, 8, {0x33}},
      {{0xCD}, 16, 8, 8, {0x00}},          // short value: zero bits in front
      {{0xCD}, 16, 4, 4, {0x0C}},
      {{0xFF, 0xFF}, 16, 3, 10, {0x03, 0xFF}},
  };
  for (const CutRow& row : cuts) {
    expect(bits::cutItem(row.value, row.total, row.offset, row.length) == row.item,
           "bits::cutItem(" + std::to_string(row.offset) + ", " + std::to_string(row.length) + ")");
  }
  // An 8-bit item at offset 4 of an 8-bit value runs past its top.
  expect(failure([] { bits::cutItem(Bytes{0x01}, 8, 4, 8); }) != "", "bits::cutItem refuses an item outside");

  // Places that do not fit, including numbers whose sum or product would
  // overflow a signed 64-bit value, and lengths beyond what an ISDU carries:
  // every one refused as Malformed, by the cut and by the merge alike.
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  struct BadPlaceRow {
    long long total, offset, length;
    const char* why;
  };
  const BadPlaceRow badPlaces[] = {
      {64, kMax - 7, 8, "offset near the top: offset + length overflows"},
      {64, 8, kMax, "length near the top"},
      {64, kMax, kMax, "both near the top"},
      {64, -8, 8, "negative offset"},
      {64, kMin, 8, "lowest offset"},
      {64, 0, 0, "empty item"},
      {64, 0, -8, "negative length"},
      {64, 0, 72, "longer than the value"},
      {64, 60, 8, "reaching past the value's first bit"},
      {1856, 1848, 16, "past the first bit of the longest value"},
      {1864, 0, 8, "a value one octet longer than an ISDU"},
      {kMax, kMax - 8, 8, "a value of the largest bit count"},
      {-8, 0, 8, "a negative value length"},
  };
  for (const BadPlaceRow& row : badPlaces) {
    // The data is the same in every row and only the place changes, so any refusal comes from the
    // place.
    const Bytes value(8, 0xFF);
    expect(failure([&] { bits::cutItem(value, row.total, row.offset, row.length); }) != "",
           std::string("bits::cutItem refuses: ") + row.why);
    const bits::MergeItem item{row.offset, row.length};
    // Each bad place goes through all three entry points; these checks pass for any codec::Error,
    // since the failure helper returns text for every kind.
    expect(failure([&] { bits::mergeItems(value, true, row.total, {&item, 1}, value, false); }) != "",
           std::string("bits::mergeItems refuses: ") + row.why);
    expect(failure([&] { bits::checkPlace(row.total, row.offset, row.length); }) != "",
           std::string("bits::checkPlace refuses: ") + row.why);
  }
  // The longest value and its edge items are fine.
  const Bytes longest(232, 0x5A);
  // 1848 is 1856 - 8, where the first octet's lowest bit sits.
  expect(bits::cutItem(longest, 1856, 1848, 8) == Bytes{0x5A}, "bits::cutItem first octet of 232");
  expect(bits::cutItem(longest, 1856, 0, 1856) == longest, "bits::cutItem all of 232 octets");
  // An empty value with a total of 1856 bits is all zero padding, so its top bit cuts as 0x00.
  expect(bits::cutItem(Bytes{}, 1856, 1855, 1) == Bytes{0x00}, "bits::cutItem first bit of an empty long value");
  expect(failure([] { bits::mergeItems({}, false, kMax, {}, {}, false); }) != "",
         "bits::mergeItems refuses a huge value with no items");

  struct ArrayRow {
    long long count, subIndex, length;
    std::optional<long long> offset;  // nullopt: beyond the last element
    bool refused;
  };
  // For count 3 and length 8 the expected offset is (count - subIndex) * length: subindex 1 gives
  // 16, subindex 3 gives 0. A subindex past the count, or a count of 0, gives nullopt without
  // throwing. The 232-by-1856 row gives 231 * 1856 = 428736 here, though a cut would refuse that
  // place.
  const ArrayRow arrays[] = {
      {3, 1, 8, 16, false},
      {3, 3, 8, 0, false},
      {3, 4, 8, std::nullopt, false},
      {3, kMax, 8, std::nullopt, false},
      {0, 1, 8, std::nullopt, false},
      {1856, 1, 1, 1855, false},
      {232, 1, 1856, 231 * 1856, false},  // in range for the product; the cut refuses the place
      {kMax, 1, 8, std::nullopt, true},  // (count - 1) * 8 overflows
      {3, 1, kMax, std::nullopt, true},
      {1 << 20, 1, 1 << 20, std::nullopt, true},
      {1857, 1, 1, std::nullopt, true},
      {3, 1, 0, std::nullopt, true},
      {3, 1, -8, std::nullopt, true},
      {-1, 1, 8, std::nullopt, true},
      {3, 0, 8, std::nullopt, true},
      {3, kMin, 8, std::nullopt, true},  // count - subIndex overflows
  };
  for (const ArrayRow& row : arrays) {
    const std::string what = "bits::arrayElementOffset(" + std::to_string(row.count) + ", " +
                             std::to_string(row.subIndex) + ", " + std::to_string(row.length) + ")";
    if (row.refused) {
      expect(failure([&] { bits::arrayElementOffset(row.count, row.subIndex, row.length); }) != "", what + " refused");
    } else {
      expect(bits::arrayElementOffset(row.count, row.subIndex, row.length) == row.offset, what);
    }
  }

  struct OctetRow {
    long long bits;
    std::size_t octets;
    bool refused;
  };
  // One octet per started 8 bits: 9 bits need 2 and 1856 need 232; 1857 and negative counts are
  // refused.
  const OctetRow octetRows[] = {{0, 0, false},    {1, 1, false},    {8, 1, false},   {9, 2, false},
                                {1856, 232, false}, {1857, 0, true}, {-1, 0, true}, {kMax, 0, true}};
  for (const OctetRow& row : octetRows) {
    const std::string what = "bits::octetLength(" + std::to_string(row.bits) + ")";
    if (row.refused) expect(failure([&] { bits::octetLength(row.bits); }) != "", what + " refused");
    else expect(bits::octetLength(row.bits) == row.octets, what);
  }

  struct MergeRow {
    Bytes base;
    bool hasBase;
    long long total;
    std::vector<bits::MergeItem> items;
    Bytes data;
    bool fromPlace;
    Bytes merged;
  };
  // Only the item's bits of the base change: 0x05 at offset 4 length 4 into AB CD gives AB 5D, and
  // 0xF5 gives the same because bits beyond the length are dropped. With fromPlace the item is
  // taken from the data at its own place, so AA BB puts AA at bits 8..15. Without a base the rest
  // is zero. In a 12-bit total bit 0 sits four bits up in the last octet, so 0x0F at offset 0
  // lands as F0.
  const MergeRow merges[] = {
      {{0xAB, 0xCD}, true, 16, {{4, 4}}, {0x05}, false, {0xAB, 0x5D}},
      {{0xAB, 0xCD}, true, 16, {{4, 4}}, {0xF5}, false, {0xAB, 0x5D}},
      {{0x11, 0x22, 0x33}, true, 24, {{8, 8}}, {0x99}, false, {0x11, 0x99, 0x33}},
      {{0x11, 0x22}, true, 16, {{8, 8}}, {0xAA, 0xBB}, true, {0xAA, 0x22}},
      {{}, false, 16, {{0, 8}}, {0x7F}, false, {0x00, 0x7F}},
      {{}, false, 12, {{0, 4}}, {0x0F}, false, {0x00, 0xF0}},  // part-byte variable: whole bytes kept
      {{0x12, 0x34}, true, 16, {{0, 16}}, {0x56}, false, {0x00, 0x56}},  // short source: zero-extended
  };
  for (const MergeRow& row : merges) {
    expect(bits::mergeItems(row.base, row.hasBase, row.total, row.items, row.data, row.fromPlace) == row.merged,
           "bits::mergeItems into " + std::to_string(row.total) + " bits");
  }

  struct CycleRow {
    double ms;
    int octet;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // Times at or beyond the largest code, from 132.8 ms up to infinity, give 0xBF; 0 gives 0x00 and
  // 0.1 ms gives 0x01.
  const CycleRow cycles[] = {{2.4, 0x18}, {10, 0x49}, {40, 0x85}, {6.36, 0x40}, {31.9, 0x80}, {132.8, 0xBF},
                             {500, 0xBF}, {0.1, 0x01}, {0, 0x00}, {1e18, 0xBF}, {1e300, 0xBF},
                             {std::numeric_limits<double>::max(), 0xBF}, {infinity, 0xBF}};
  for (const CycleRow& row : cycles)
    expect(bits::encodeMinCycleTime(row.ms) == row.octet, "bits::encodeMinCycleTime(" + std::to_string(row.ms) + ")");
  // NaN and every negative time, however small, must be refused.
  for (double noTime : {std::nan(""), -0.001, -1e300, -infinity})
    expect(failure([&] { bits::encodeMinCycleTime(noTime); }) != "",
           "bits::encodeMinCycleTime refuses " + std::to_string(noTime));

  // Each pair takes three bytes, index high byte first and then subindex (12 34 00, then 00 40
  // C8), and the list ends with 00 00, so an empty list is just that end.
  const std::pair<long long, long long> pairs[] = {{0x1234, 0}, {64, 200}};
  expect(bits::dataStorageIndexList(pairs) == Bytes{0x12, 0x34, 0x00, 0x00, 0x40, 0xC8, 0x00, 0x00},
         "bits::dataStorageIndexList");
  expect(bits::dataStorageIndexList({}) == Bytes{0x00, 0x00}, "bits::dataStorageIndexList empty");
  const std::pair<long long, long long> bad[] = {{0x10000, 0}};
  expect(failure([&] { bits::dataStorageIndexList(bad); }) != "", "bits::dataStorageIndexList refuses 0x10000");
}  // namespace

// Frame kinds, master-info detection, and the frame buffer that gathers reads into whole frames.
void tmgUsbFraming() {
  namespace usb = zentrope::tmg::usb;
  // Byte 3 decides the kind when byte 2 is 0x02: 04 is an event, 20 a stream, anything else a
  // reply; without 0x02 even 04 is a reply.
  expect(usb::frameKind(fromHex("0C 00 02 04 01")) == usb::FrameKind::Event, "usb::frameKind event");
  expect(usb::frameKind(fromHex("0A 00 02 20 01")) == usb::FrameKind::Stream, "usb::frameKind stream");
  expect(usb::frameKind(fromHex("08 00 02 09 00")) == usb::FrameKind::Reply, "usb::frameKind reply");
  expect(usb::frameKind(fromHex("08 00 03 04 00")) == usb::FrameKind::Reply, "usb::frameKind needs the 0x02 marker");
  expect(usb::beginsWithMasterInfoReply(fromHex("14 00 02 67 00")), "master info head");
  // Three bytes are too short to show the head and give false.
  expect(!usb::beginsWithMasterInfoReply(fromHex("14 00 02")), "a short master info head");

  usb::FrameBuffer buffer;
  // With nothing held the buffer asks for whatever waits, but at least 1, so a frame start can
  // arrive.
  expect(buffer.empty() && buffer.readCount(0) == 1 && buffer.readCount(7) == 7, "empty buffer asks for what waits");
  buffer.append(fromHex("05 00 02"));
  // The length comes from the held head, 05 00 giving 5, so 3 held bytes leave 2 to read however
  // many wait.
  expect(buffer.length() == 5u && !buffer.complete() && buffer.readCount(99) == 2, "partial frame asks for the rest");
  buffer.append(fromHex("67 00 06 00"));
  expect(buffer.complete() && buffer.readCount(0) == 0, "complete frame asks for nothing");
  // cut takes that frame only; 06 00 stays held and declares the next frame's length, 6.
  expect(buffer.cut() == fromHex("05 00 02 67 00"), "cut takes the frame");
  expect(buffer.held() == 2 && buffer.length() == 6u, "the rest starts the next frame");
  buffer.clear();
  expect(buffer.empty(), "clear forgets everything");
}

// What one answer of a master may cost to read: sizes, JSON values, nesting,
// numbers, and line counts as `str.splitlines` counts them.
void replyBounds() {
  namespace bounds = zentrope::transport::bounds;
  std::string objects = "[";
  for (int i = 0; i < 99998; ++i) objects += "{},";
  // Wrapped once more in brackets, as the fourth row does, the count becomes 100001 and is
  // refused.
  objects += "{}]";  // 100000 values with the array
  struct JsonRow {
    std::string text;
    std::string why;
  };
  // Nesting up to 256 passes and 257 fails; a 100-digit number passes and 101 fails; a long string
  // counts as no number and brackets inside strings count as no values. The character cap is
  // kMaxReplyBytes, the 4194304 in the message.
  const std::vector<JsonRow> json = {
      {"", ""},
      {R"({"code":200,"data":{"value":"4E6F"}})", ""},
      {objects, ""},
      {"[" + objects + "]", "more than 100000 JSON values"},
      {std::string(256, '[') + std::string(256, ']'), ""},
      {std::string(257, '[') + std::string(257, ']'), "JSON nested too deeply"},
      {std::string(100000, '[') + std::string(100000, ']'), "JSON nested too deeply"},
      {"[" + std::string(100, '9') + "]", ""},
      {"[" + std::string(101, '9') + "]", "a JSON number longer than 100 characters"},
      {"[\"" + std::string(5000, '9') + "\"]", ""},
      {R"(["\"{[{[{[", "\\"])", ""},  // brackets in strings are no values
      {std::string(bounds::kMaxReplyBytes, ' '), ""},
      {std::string(bounds::kMaxReplyBytes + 1, ' '), "more than 4194304 characters"},
  };
  for (const JsonRow& row : json)
    expect(bounds::jsonCost(row.text) == row.why, "jsonCost: " + row.why + " (" + std::to_string(row.text.size()) + ")");
  // Wider characters scan alike.
  const std::u32string wide = U"[\"\u00e4\U0001F600\",{\"\u20ac\":[1,2]}]";
  // The same scan runs over 32-bit and 16-bit units; 300 openers fail on depth even with no
  // closers.
  const std::vector<std::uint32_t> units(wide.begin(), wide.end());
  expect(bounds::jsonCost(bounds::Ucs4(units)).empty(), "jsonCost of UCS-4 text");
  std::vector<std::uint16_t> deep(300, u'[');
  expect(bounds::jsonCost(bounds::Ucs2(deep)) == "JSON nested too deeply", "jsonCost of deep UCS-2 text");

  expect(bounds::sizeCost(bounds::kMaxReplyBytes).empty(), "sizeCost at the cap");
  expect(bounds::sizeCost(bounds::kMaxReplyBytes + 1) == "more than 4194304 bytes", "sizeCost above the cap");

  struct LineRow {
    std::string_view text;
    std::size_t lines;
  };
  // As splitlines counts: a final break adds no line, \r\n is one break while \r\r and \n\r are
  // two, \x0b, \x0c, \x1c, \x1d, \x1e and \x85 each break and \x1f does not. Each byte is one unit
  // here.
  for (const LineRow& row : std::vector<LineRow>{{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n", 1},
                                                 {"\n\n", 2}, {"a\r\nb", 2}, {"a\r\rb", 3}, {"a\n\rb", 3},
                                                 {"\x0b\x0c\x1c\x1d\x1e", 5}, {"a\x85" "b", 2}, {"a\x1f" "b", 1}}) {
    const auto units = ifmBytes(row.text);
    expect(bounds::lineCount(units) == row.lines, "lineCount of " + std::to_string(row.text.size()) + " bytes");
  }
  // U+2028 and U+2029 break and U+2027 does not, giving 3 lines.
  const std::vector<std::uint16_t> separators = {u'a', 0x2028, u'b', 0x2029, u'c', 0x2027};
  expect(bounds::lineCount(bounds::Ucs2(separators)) == 3, "lineCount of UCS-2 separators");
  expect(bounds::linesCost(bounds::kMaxPageLines).empty(), "linesCost at the cap");
  expect(bounds::linesCost(bounds::kMaxPageLines + 1) == "more than 65536 lines", "linesCost above the cap");
}

// Which replies may belong to which request, keyed by command and port.
void tmgReplyOwnership() {
  namespace tmg = zentrope::tmg;
  struct KeyRow {
    std::string request;
    int command;
    int port;  // -1: names none
  };
  // The command is byte 3 and the port byte 4, except where byte 4 names no single port: 0xFF asks
  // all ports, and 0x0B, 0x67 and 0x99 carry no port. A 3-byte request has command 0.
  const KeyRow keys[] = {
      {"08 00 02 02 01 40 00 00", 0x02, 1},  // ISDU read, port 1
      {"05 00 02 0A FF", 0x0A, -1},          // process data in of all ports
      {"05 00 02 0A 03", 0x0A, 3},
      {"06 00 02 0B 02 00", 0x0B, -1},       // process data write: byte 4 of its reply is its result
      {"05 00 02 67 00", 0x67, -1},          // master info
      {"05 00 02 1E 02", 0x1E, 2},           // stream stop
      {"05 00 02 99 00", 0x99, -1},          // TMG-IP connect
      {"05 00 02", 0, -1},
  };
  for (const KeyRow& row : keys) {
    const tmg::RequestKey key = tmg::requestKey(fromHex(row.request));
    expect(key.command == row.command && (key.port ? *key.port : -1) == row.port,
           "tmg::requestKey(" + row.request + ")");
  }

  struct AnswerRow {
    std::string reply;
    std::string request;
    bool may;
  };
  // For the read of port 1, a value of port 1 (09 01), a master error for port 1 (02 01) and an
  // IO-Link error (F0) may answer; other ports, the master info reply and another command's
  // confirmation (08, 0A) may not. Replies that cannot be sorted, with a wrong byte 2 or too
  // short, are let through.
  const AnswerRow answers[] = {
      {"06 00 02 09 01 05", "08 00 02 02 01 40 00 00", true},
      {"06 00 02 09 00 05", "08 00 02 02 01 40 00 00", false},  // another port's value
      {"06 00 02 02 01 07", "08 00 02 02 01 40 00 00", true},   // master error for the port
      {"06 00 02 02 03 07", "08 00 02 02 01 40 00 00", false},  // master error for another port
      {"07 00 02 F0 01 80 11", "08 00 02 02 01 40 00 00", true},  // IO-Link error, any code
      {"14 00 02 67 00 31 32 33 00 00 00 03 78 51 50 42 31 30 34 00", "08 00 02 02 01 40 00 00", false},
      {"14 00 02 67 00 31 32 33 00 00 00 03 78 51 50 42 31 30 34 00", "05 00 02 67 00", true},
      {"06 00 02 09 01 05", "05 00 02 67 00", false},
      {"06 00 02 02 00 07", "05 00 02 67 00", true},
      {"05 00 02 1E 02", "05 00 02 1E 02", true},
      {"07 00 02 10 02 00 00", "05 00 02 1E 02", false},
      {"0A 00 02 0A 00 01 12 08 01 08", "05 00 02 0A FF", true},  // all ports: byte 4 is not read
      {"06 00 02 0B 00 00", "06 00 02 0B 02 00", true},
      {"05 00 03 09 01", "08 00 02 02 01 40 00 00", true},  // unsortable: the reply check judges it
      {"05 00", "05 00 02 67 00", true},
      // another command's confirmation is another request's reply
      {"05 00 02 08 01", "08 00 02 02 01 40 00 00", false},              // a write's, to a read
      {"09 00 02 09 01 03 01 02 03", "09 00 02 03 01 40 00 00 00", false},  // a read's, to a write
      {"07 00 02 0A 01 12 08", "08 00 02 02 01 40 00 00", false},        // process data, to a read
      {"07 00 02 03 01 80 11", "08 00 02 02 01 40 00 00", true},         // 0x03 confirms nothing
      {"07 00 02 02 01 80 11", "09 00 02 03 01 40 00 00 00", true},      // an IO-Link error, any code
      {"07 00 02 02 00 80 11", "05 00 02 67 00", false},                 // no device answers master info
  };
  for (const AnswerRow& row : answers) {
    expect(tmg::mayAnswer(fromHex(row.reply), tmg::requestKey(fromHex(row.request))) == row.may,
           "tmg::mayAnswer(" + row.reply + ", " + row.request + ")");
  }

  // A reply with the code a caller names is of the request's kind, as one
  // with the command's own code is (the reply check tells the caller).
  struct NamedRow {
    std::string reply;
    std::string request;
    int code;
    bool may;
  };
  // With 0x09 named for the mode query of port 2, a 09 reply of port 2 may answer it;
  // kOwnReplyCode accepts the command's own 0E but not 09; with kNoReplyCode a value reply may not
  // answer, while an IO-Link error still may.
  const NamedRow named[] = {
      {"07 00 02 09 02 00 01", "05 00 02 0E 02", 0x09, true},
      {"07 00 02 09 02 00 01", "05 00 02 0E 02", tmg::kOwnReplyCode, false},
      {"07 00 02 09 03 00 01", "05 00 02 0E 02", 0x09, false},  // another port's
      {"07 00 02 0E 02 00 01", "05 00 02 0E 02", 0x09, true},   // the command's own code
      {"07 00 02 0A 02 00 01", "05 00 02 0E 02", 0x09, false},  // another command's
      {"06 00 02 02 02 07", "05 00 02 0E 02", 0x09, true},      // master error for the port
      {"07 00 02 03 02 80 11", "05 00 02 0E 02", 0x09, true},   // an IO-Link error
      {"07 00 02 09 02 00 01", "05 00 02 0E 02", tmg::kNoReplyCode, false},
      {"07 00 02 03 02 80 11", "05 00 02 0E 02", tmg::kNoReplyCode, true},
      {"06 00 02 02 00 07", "05 00 02 67 00", 0x99, true},      // master info: a master error still
      {"07 00 02 99 00 00 01", "05 00 02 67 00", 0x99, true},
  };
  for (const NamedRow& row : named) {
    expect(tmg::mayAnswer(fromHex(row.reply), tmg::requestKey(fromHex(row.request), row.code)) == row.may,
           "tmg::mayAnswer(" + row.reply + ", " + row.request + " named " + std::to_string(row.code) + ")");
  }
}

// Whether an earlier request's reply could be taken for the one asked, and whether a later reply
// shows an earlier send settled.
void tmgReplyConfusion() {
  namespace tmg = zentrope::tmg;
  struct Row {
    std::string asked;
    std::string earlier;
    bool taken;
  };
  // A read of another index on the same port is confusable with it; other ports, other commands
  // and a mode query of another port are not, while asking all ports takes any port's reply.
  const Row rows[] = {
      {"08 00 02 02 00 41 00 00", "08 00 02 02 00 40 00 00", true},   // another index of the same port
      {"08 00 02 02 01 41 00 00", "08 00 02 02 00 40 00 00", false},  // another port
      {"08 00 02 02 00 41 00 00", "09 00 02 03 00 40 00 00 00", false},  // a write's confirmation
      {"08 00 02 02 00 41 00 00", "05 00 02 67 00", false},           // master info
      {"05 00 02 67 00", "08 00 02 02 00 40 00 00", false},
      {"05 00 02 0A FF", "05 00 02 0A 02", true},                     // all ports: any port's reply
      {"09 00 02 1E 02 0A 00 00 00", "05 00 02 1E 02", true},         // a stream start, its stop owed
      {"05 00 02 0E 00", "05 00 02 0E 01", false},
  };
  for (const Row& row : rows) {
    expect(tmg::mayBeTakenFor(tmg::requestKey(fromHex(row.asked)), tmg::requestKey(fromHex(row.earlier))) == row.taken,
           "tmg::mayBeTakenFor(" + row.asked + ", " + row.earlier + ")");
  }

  // With the reply codes the callers named.
  struct NamedRow {
    std::string asked;
    int askedCode;
    std::string earlier;
    int earlierCode;
    bool taken;
  };
  // The mode query named 0x09 is confusable with a read of its port in either direction, but not
  // with another port's read, nor when it names kNoReplyCode; with only their own codes, read and
  // mode query are not confusable.
  const NamedRow named[] = {
      {"08 00 02 02 02 40 00 00", tmg::kOwnReplyCode, "05 00 02 0E 02", 0x09, true},
      {"08 00 02 02 02 40 00 00", tmg::kOwnReplyCode, "05 00 02 0E 02", tmg::kOwnReplyCode, false},
      {"05 00 02 0E 02", 0x09, "08 00 02 02 02 40 00 00", tmg::kOwnReplyCode, true},
      {"05 00 02 0E 02", 0x09, "08 00 02 02 03 40 00 00", tmg::kOwnReplyCode, false},  // another port
      {"05 00 02 0E 02", tmg::kNoReplyCode, "08 00 02 02 02 40 00 00", tmg::kOwnReplyCode, false},
  };
  for (const NamedRow& row : named) {
    expect(tmg::mayBeTakenFor(tmg::requestKey(fromHex(row.asked), row.askedCode),
                              tmg::requestKey(fromHex(row.earlier), row.earlierCode)) == row.taken,
           "tmg::mayBeTakenFor(" + row.asked + " named " + std::to_string(row.askedCode) + ", " + row.earlier +
               " named " + std::to_string(row.earlierCode) + ")");
  }

  // Whether a reply shows an earlier send answered or lost: one the master
  // answers by itself and at once (connect, release) shows it of no port
  // request, whose reply it may come ahead of.
  struct FollowsRow {
    std::string later;
    std::string earlier;
    bool follows;
  };
  const std::string connect = "1A 00 02 99 00 FF 49 4F 2D 4C 69 6E 6B 2D 44 65 76 69 63 65 2D 54 6F 6F 6C 00";
  const FollowsRow follows[] = {
      {connect, "08 00 02 02 01 40 00 00", false},       // an ISDU read a device may still answer
      {connect, "05 00 02 67 00", false},                // master info, answered in order
      {"05 00 02 9A 00", "05 00 02 0E 01", false},       // release after a port mode query
      {connect, "05 00 02 9A 00", true},                 // answered ahead both
      {"05 00 02 67 00", connect, true},                 // a reply in order shows every send before it
      {"08 00 02 02 01 41 00 00", "08 00 02 02 01 40 00 00", true},
  };
  for (const FollowsRow& row : follows) {
    expect(tmg::replyFollows(tmg::requestKey(fromHex(row.later)), tmg::requestKey(fromHex(row.earlier))) ==
               row.follows,
           "tmg::replyFollows(" + row.later + ", " + row.earlier + ")");
  }
}

// What an ifm telegram shows of its request: the "adr" and "cid" of one JSON
// object, whether a reply can be a request's, and the settling request.
void ifmReplyEcho() {
  using namespace zentrope::ifm;
  using Text = std::optional<std::string>;
  struct Row {
    std::string json;  // owned: some rows are built from pieces
    Text adr, cid;
  };
  // Seventy nested brackets make the object unreadable, so that row expects nothing; the byte
  // order mark in front is skipped.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string bom = "\xEF\xBB\xBF{\"adr\":\"x\"}";
  // Escapes come back as UTF-8 and a lone surrogate as its three-byte form; a cid is kept as the
  // text of an integer of any size, with -0 as "0", while fractions, exponents, strings, null and
  // -Infinity give none. For a repeated member the last wins, even when it has the wrong type.
  const Row rows[] = {
      {R"({"cid":-1,"adr":"/iolinkmaster/port[1]/iolinkdevice/pdin/getdata","data":{"value":"2A"},"code":200})",
       "/iolinkmaster/port[1]/iolinkdevice/pdin/getdata", "-1"},
      {R"({"code":"request","cid":7,"adr":"gettree"})", "gettree", "7"},
      {R"({"code":200})", {}, {}},
      {" \t{\r\n \"adr\" : \"x\" ,\"cid\" :\n5 }\n ", "x", "5"},
      {bom, "x", {}},
      // escapes, surrogate pairs and lone surrogates as the json module reads them
      {R"({"adr":"a\"b\\c\/d\u00e4\ud83d\ude00"})", "a\"b\\c/d\xC3\xA4\xF0\x9F\x98\x80", {}},
      {R"({"adr":"\ud83d"})", "\xED\xA0\xBD", {}},
      {R"({"adr":"\b\f\n\r\t"})", "\b\f\n\r\t", {}},
      // only integer cids; -0 is 0; any size
      {R"({"cid":-0})", {}, "0"},
      {R"({"cid":123456789012345678901234567890})", {}, "123456789012345678901234567890"},
      {R"({"cid":5.0})", {}, {}},
      {R"({"cid":5e0})", {}, {}},
      {R"({"cid":"5"})", {}, {}},
      {R"({"cid":null,"adr":"x"})", "x", {}},
      {R"({"cid":-Infinity,"adr":"x"})", "x", {}},
      {R"({"adr":5,"cid":1})", {}, "1"},
      // the last of a member given twice, as the json module keeps it
      {R"({"adr":"a","adr":"b"})", "b", {}},
      {R"({"adr":"a","adr":["b"]})", {}, {}},
      {R"({"cid":1,"cid":"x"})", {}, {}},
      // only the top level counts
      {R"({"data":{"adr":"inner","cid":3},"adr":"outer"})", "outer", {}},
      {R"({"data":{"adr":"inner"}})", {}, {}},
      {R"({"v":[NaN,Infinity,-Infinity,true,false,null,-1.5e+3,{}],"adr":"x"})", "x", {}},
      // not one JSON object: nothing
      {R"([{"adr":"x"}])", {}, {}},
      {R"({"adr":"x")", {}, {}},
      {R"({"adr":"x"} x)", {}, {}},
      {R"({"adr":"x",})", {}, {}},
      {R"({"adr":"x" "cid":1})", {}, {}},
      {"{\"adr\":\"a\x01\"}", {}, {}},
      {R"({"adr":"\x"})", {}, {}},
      {R"({"adr":"\u12"})", {}, {}},
      {R"({"cid":01,"adr":"x"})", {}, {}},
      {R"({"cid":-,"adr":"x"})", {}, {}},
      {R"({'adr':'x'})", {}, {}},
      {"{\"adr\":\"x\",\"v\":" + deep + "}", {}, {}},
      {"", {}, {}},
  };
  // Rows are named by number, since their JSON may not print cleanly.
  int number = 0;
  for (const Row& row : rows) {
    const Echo echo = readEcho(row.json);
    expect(echo.adr == row.adr && echo.cid == row.cid, "readEcho row " + std::to_string(number));
    ++number;
  }

  // Every request text shows its own adr and cid.
  const std::string_view adrs[] = {"gettree", "a\"b\\c", "line\nbreak\x01", "\xC3\xA4\xE2\x82\xAC",
                                   "\xF0\x9F\x98\x80", R"("}],"data":{"x":1}, "y":")"};
  // The adr texts carry quotes, backslashes, control and non-ASCII characters and one that mimics
  // closing the object, while the data holds its own "adr"; the echo must still return exactly the
  // adr and cid given.
  for (const std::string_view adr : adrs) {
    for (const std::int64_t cid : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{32767}}) {
      const Echo echo = readEcho(requestText(cid, adr, R"("index":16,"adr":"no")", nullptr));
      expect(echo.adr == std::string(adr) && echo.cid == std::to_string(cid),
             "readEcho of the request text for " + std::string(adr));
    }
  }

  // Whether a reply is one JSON object at all.
  const std::pair<std::string_view, bool> objects[] = {
      {R"({"cid":3,"code":200})", true}, {" {} ", true},       {"\xEF\xBB\xBF{}", true}, {R"([{"cid":3}])", false},
      {R"(#"cid":3,"code":200})", false}, {R"({"cid":3} {})", false}, {"", false},
  };
  number = 0;
  for (const auto& [json, object] : objects) {
    expect(isJsonObject(json) == object, "isJsonObject row " + std::to_string(number));
    ++number;
  }

  // A request the encoder wrote with the caller's default "cid" takes the
  // driver's; every other byte stays, and every other text is left alone.
  struct CidRow {
    std::string request;
    std::optional<std::string> numbered;
  };
  // withCid only rewrites a text that begins the way requestText writes cid -1, members in that
  // order; a cid other than -1, a missing adr, a leading space or another member order give
  // nullopt. When the adr itself holds "cid":-1, only the real cid member changes.
  const CidRow numberedRows[] = {
      {requestText(-1, "gettree", {}, nullptr), requestText(7, "gettree", {}, nullptr)},
      {requestText(-1, R"(a","cid":-1,")", R"("index":16,"subindex":0)", nullptr),
       requestText(7, R"(a","cid":-1,")", R"("index":16,"subindex":0)", nullptr)},
      {requestText(5, "gettree", {}, nullptr), std::nullopt},
      {requestText(-10, "gettree", {}, nullptr), std::nullopt},
      {R"({"code":"request","cid":-1})", std::nullopt},
      {R"( {"code":"request","cid":-1,"adr":"x"})", std::nullopt},
      {R"({"cid":-1,"code":"request","adr":"x"})", std::nullopt},
  };
  number = 0;
  for (const CidRow& row : numberedRows) {
    expect(withCid(row.request, 7) == row.numbered, "withCid row " + std::to_string(number));
    ++number;
  }

  struct FitRow {
    Echo reply, request;
    bool fits;
  };
  // An echo field missing on either side matches anything; present on both, it must be equal.
  const FitRow fits[] = {
      {{"a", "-1"}, {"a", "-1"}, true},
      {{"a", "-1"}, {"b", "-1"}, false},
      {{"a", "-1"}, {"a", "0"}, false},
      {{{}, "-1"}, {"b", "-1"}, true},   // no "adr": says nothing of it
      {{"a", {}}, {"a", "3"}, true},     // no "cid" either
      {{{}, {}}, {"a", "3"}, true},
      {{{}, "2"}, {"a", "3"}, false},
      {{"a", "3"}, {{}, {}}, true},      // a request that shows nothing
  };
  number = 0;
  for (const FitRow& row : fits) {
    expect(echoFits(row.reply, row.request) == row.fits, "echoFits row " + std::to_string(number));
    ++number;
  }

  // info writes a deviceinfo request for the node and cid; echoOf is the echo such a request
  // shows.
  const auto info = [](std::string_view node, std::int64_t cid) {
    return requestText(cid, "deviceinfo/" + std::string(node) + "/getdata", {}, nullptr);
  };
  const auto echoOf = [](std::string_view node, std::string cid) {
    return Echo{"deviceinfo/" + std::string(node) + "/getdata", std::move(cid)};
  };
  const Echo read16{"/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic", "-1"};
  std::vector<Echo> allOfMinusOne;
  for (const std::string_view node : kIdentificationNodes) allOfMinusOne.push_back(echoOf(node, "-1"));
  std::vector<Echo> allOfMinusOneAndZero = allOfMinusOne;
  for (const std::string_view node : kIdentificationNodes) allOfMinusOneAndZero.push_back(echoOf(node, "0"));
  struct SettleRow {
    std::vector<Echo> taken;
    std::optional<std::string> request;
  };
  // The rows show productcode tried before serialnumber and cid -1 before 0 and then 1: the first
  // node and cid whose echo no taken telegram matches is chosen. A taken echo of cid 5 blocks
  // nothing at -1.
  const SettleRow settles[] = {
      {{}, info("productcode", -1)},
      {{read16, read16}, info("productcode", -1)},
      {{read16, echoOf("productcode", "-1")}, info("serialnumber", -1)},
      {{echoOf("productcode", "5")}, info("productcode", -1)},
      {allOfMinusOne, info("productcode", 0)},
      {allOfMinusOneAndZero, info("productcode", 1)},
      // no "adr": rules out a whole cid; no "cid": a whole item
      {{Echo{{}, "-1"}}, info("productcode", 0)},
      {{Echo{"deviceinfo/productcode/getdata", {}}}, info("serialnumber", -1)},
      // a telegram that shows nothing looks like every reply
      {{read16, Echo{}}, std::nullopt},
  };
  number = 0;
  for (const SettleRow& row : settles) {
    expect(settlingRequest(row.taken) == row.request, "settlingRequest row " + std::to_string(number));
    ++number;
  }
}

void owedReplies() {
  namespace owed = zentrope::transport::owed;
  using Send = owed::Send;
  // Each send is known by its request text here; a reply "fits" the sends
  // whose text is in `fitting`.
  auto sends = [](std::initializer_list<const char*> requests) {
    // Each send here is given up at 1.0, with no command and no port (-1).
    std::vector<Send> list;
    for (const char* request : requests) list.push_back({1.0, -1, -1, request});
    return list;
  };
  struct Row {
    std::vector<Send> owed;
    std::vector<std::string> fitting;
    std::optional<owed::Current> current;
    owed::Role role;
    std::size_t lost;
    std::vector<std::string> left;
    // Defaults for rows that leave them out: copies told, and nothing still owed.
    owed::Copies copies = owed::Copies::Told;
    bool stillOwed = false;
  };
  constexpr owed::Copies untold = owed::Copies::Untold;
  const Row rows[] = {
      // nothing owed: the request in hand, when the reply can answer it
      {{}, {}, owed::Current{true, "a"}, owed::Role::Answer, 0, {}},
      {{}, {}, owed::Current{false, "a"}, owed::Role::Stray, 0, {}},
      {{}, {}, std::nullopt, owed::Role::Stray, 0, {}},
      // the oldest owed send comes first, even when the reply fits the request in hand
      {sends({"x", "y"}), {"x", "y"}, owed::Current{true, "a"}, owed::Role::Late, 0, {"y"}},
      {sends({"x"}), {"x"}, std::nullopt, owed::Role::Late, 0, {}},
      // owed sends before the one it fits never got theirs
      {sends({"x", "y", "z"}), {"z"}, owed::Current{true, "a"}, owed::Role::Late, 2, {}},
      // fitting no owed send, it answers the request in hand, and all owed are lost
      {sends({"x", "y"}), {}, owed::Current{true, "a"}, owed::Role::Answer, 2, {}},
      // fitting nothing at all, it is dropped and the owed sends stay
      {sends({"x"}), {}, owed::Current{false, "a"}, owed::Role::Stray, 0, {"x"}},
      {sends({"x"}), {}, std::nullopt, owed::Role::Stray, 0, {"x"}},
      // a repeat of an owed request: the reply is the owed one's, never the repeat's
      {sends({"a", "y"}), {"a", "y"}, owed::Current{true, "a"}, owed::Role::Late, 0, {"y"}},
      {sends({"x", "a"}), {"a"}, owed::Current{true, "a"}, owed::Role::Late, 1, {}},
      {sends({"a"}), {"a"}, owed::Current{false, "a"}, owed::Role::Late, 0, {}},
      // a settling request sent again: answered, what came before its first
      // send is settled, and its sends stay owed
      {sends({"a", "y"}), {"a", "y"}, owed::Current{true, "a", true}, owed::Role::Answer, 0, {"a", "y"}},
      {sends({"x", "a", "a"}), {"a"}, owed::Current{true, "a", true}, owed::Role::Answer, 1, {"a", "a"}},
      {sends({"a"}), {"a"}, owed::Current{false, "a", true}, owed::Role::Late, 0, {}},
      // a request the master answers ahead ("!") settles only the sends
      // answered ahead before it: a held reply may still come behind it
      {sends({"x"}), {}, owed::Current{true, "!c"}, owed::Role::Answer, 0, {"x"}},
      {sends({"!o", "x", "!p"}), {}, owed::Current{true, "!c"}, owed::Role::Answer, 2, {"x"}},
      {sends({"x", "!o"}), {}, owed::Current{true, "a"}, owed::Role::Answer, 2, {}},
      {sends({"x", "!c"}), {"!c"}, owed::Current{false, "a"}, owed::Role::Late, 0, {"x"}},
      {sends({"!o", "x", "!c", "y"}), {"!c"}, std::nullopt, owed::Role::Late, 1, {"x", "y"}},
      // a reply that may be either the owed send's or that of the request in
      // hand answered ahead (a master error): dropped, and the send stays
      {sends({"x"}), {"x"}, owed::Current{true, "!c"}, owed::Role::Late, 0, {"x"}},
      {sends({"x", "!c"}), {"x", "!c"}, std::nullopt, owed::Role::Late, 0, {"x", "!c"}},
      // replies that may be copies of earlier ones show nothing of the other
      // owed sends: an answer leaves them owed, and its request too while
      // they are; a late reply settles only the send it is taken for
      {{}, {}, owed::Current{true, "a"}, owed::Role::Answer, 0, {}, untold, false},
      {sends({"x", "y"}), {}, owed::Current{true, "a"}, owed::Role::Answer, 0, {"x", "y"}, untold, true},
      {sends({"!o", "x"}), {}, owed::Current{true, "!c"}, owed::Role::Answer, 0, {"!o", "x"}, untold, true},
      {sends({"x", "y", "z"}), {"z"}, owed::Current{true, "a"}, owed::Role::Late, 0, {"x", "y"}, untold},
      {sends({"x", "y"}), {"x", "y"}, std::nullopt, owed::Role::Late, 0, {"y"}, untold},
      {sends({"x", "y"}), {"y"}, owed::Current{false, "m", true}, owed::Role::Late, 0, {"x"}, untold},
      {sends({"x"}), {"x"}, owed::Current{true, "!c"}, owed::Role::Late, 0, {"x"}, untold},
      {sends({"x"}), {}, owed::Current{false, "a"}, owed::Role::Stray, 0, {"x"}, untold},
      // but a settling request's answer settles them, first sent or sent again
      {sends({"x", "y"}), {}, owed::Current{true, "m", true}, owed::Role::Answer, 2, {}, untold},
      {sends({"x", "m", "m"}), {"m"}, owed::Current{true, "m", true}, owed::Role::Answer, 1, {"m", "m"}, untold},
  };
  // A send or request answered ahead is marked "!" here.
  auto ahead = [](std::string_view request) { return !request.empty() && request.front() == '!'; };
  // A request answered ahead follows only earlier sends answered ahead; any other request follows
  // every earlier send.
  auto follows = [&](std::string_view request, const Send& earlier) {
    return !ahead(request) || ahead(earlier.request);
  };
  int number = 0;
  for (const Row& row : rows) {
    std::vector<Send> list = row.owed;
    auto fits = [&](const Send& send) {
      for (const std::string& text : row.fitting)
        if (send.request == text) return true;
      return false;
    };
    // judge edits the list in place; what remains is read back below and compared by request text.
    const owed::Verdict verdict = owed::judge(list, fits, row.current, follows, row.copies);
    std::vector<std::string> left;
    for (const Send& send : list) left.push_back(send.request);
    expect(verdict.role == row.role && verdict.lost == row.lost && left == row.left &&
               verdict.stillOwed == row.stillOwed,
           "owed::judge row " + std::to_string(number));
    ++number;
  }

  std::vector<Send> added = sends({"old", "new"});
  // A count of 2 adds two sends, so the list grows from 2 to 4, and the last carries the given
  // time, port and request.
  owed::add(added, 2, 7.0, 0x02, 1, "r");
  expect(added.size() == 4 && added[3].givenUp == 7.0 && added[3].port == 1 && added[3].request == "r", "owed::add");
  // A run of one request at the end keeps kMaxRun sends; a send of another
  // request or code starts a run of its own.
  std::vector<Send> run = sends({"r"});
  // Adding kMaxRun + 3 repeats to a run of one still leaves kMaxRun.
  owed::add(run, owed::kMaxRun + 3, 7.0, 0x02, 1, "r");
  expect(run.size() == owed::kMaxRun, "owed::add keeps a run of kMaxRun");
  // The code 0x09 starts a run of its own, and the next send without a code starts another, so the
  // list grows by 2; a send without a code carries -1.
  owed::add(run, 1, 7.0, 0x02, 1, "r", 0x09);
  owed::add(run, 1, 7.0, 0x02, 1, "r");
  expect(run.size() == owed::kMaxRun + 2 && run[owed::kMaxRun].code == 0x09 && run.back().code == -1,
         "owed::add runs by request and code");
  // Beyond kMaxOwed sends the oldest gives way.
  std::vector<Send> many;
  // kMaxOwed + 1 sends named from "0" upward: the first, "0", gives way.
  for (std::size_t i = 0; i <= owed::kMaxOwed; ++i) owed::add(many, 1, 1.0, -1, -1, std::to_string(i));
  expect(many.size() == owed::kMaxOwed && many.front().request == "1" &&
             many.back().request == std::to_string(owed::kMaxOwed),
         "owed::add keeps at most kMaxOwed");

  // Settling is due when an owed send has replies that look like those of
  // the request in hand ("confusable" here: the same first letter), a repeat
  // of it included.
  struct SettleRow {
    std::vector<Send> owed;
    std::string_view request;
    bool settle;
  };
  const SettleRow settles[] = {
      {{}, "a1", false},
      {sends({"b1"}), "a1", false},
      {sends({"a1"}), "a1", true},  // a repeat
      {sends({"a1", "a1"}), "a1", true},
      {sends({"a2"}), "a1", true},
      {sends({"a1", "b1", "a2"}), "a1", true},
  };
  number = 0;
  for (const SettleRow& row : settles) {
    // Reads the first character, so every request in these rows must be nonempty.
    const auto confusable = [&](const Send& send) { return send.request[0] == row.request[0]; };
    expect(owed::mustSettleBefore(row.owed, confusable) == row.settle,
           "owed::mustSettleBefore row " + std::to_string(number));
    ++number;
  }

  // Which request settles what is owed before the request "a1": one whose
  // replies look like no owed send's, or like the sends of that very
  // request only, all of them after every owed "a" send.
  struct SettlesRow {
    std::vector<Send> owed;
    std::string_view candidate;
    bool settles;
  };
  const SettlesRow candidates[] = {
      {sends({"a1"}), "m", true},
      {sends({"a1", "m"}), "m", true},            // sent again after the owed read
      {sends({"a1", "m", "m"}), "m", true},
      {sends({"m", "a1"}), "m", false},           // its reply would settle only what came before it
      {sends({"a1", "m", "a2", "m"}), "m", false},
      {sends({"a1", "m2"}), "m", false},          // another request of its kind is owed
      {sends({"a1", "m", "b1"}), "m", true},      // what is not "a" may come after it
      {{Send{1.0, -1, -1, "a1"}, Send{1.0, -1, -1, "m", 0x09}}, "m", false},  // a code of the caller's
  };
  number = 0;
  for (const SettlesRow& row : candidates) {
    // Confusability with the candidate and with the request in hand both go by first letter here.
    const auto takenForCandidate = [&](const Send& send) { return send.request[0] == row.candidate[0]; };
    const auto takenForRequest = [&](const Send& send) { return send.request[0] == 'a'; };
    expect(owed::settles(row.owed, row.candidate, takenForCandidate, takenForRequest) == row.settles,
           "owed::settles row " + std::to_string(number));
    ++number;
  }
}

// The owed-send rules with TMG telegrams: a read of port 3 owed its reply,
// and a copy of an earlier reply of port 2 taken by a read of port 2.
void tmgOwedSends() {
  namespace tmg = zentrope::tmg;
  namespace owed = zentrope::transport::owed;
  // Builds sends from real telegrams: command and port from requestKey, and the request text from
  // requestView.
  const auto sent = [](std::initializer_list<const char*> requests) {
    std::vector<owed::Send> list;
    for (const char* request : requests) {
      const Bytes bytes = fromHex(request);
      const tmg::RequestKey key = tmg::requestKey(bytes);
      list.push_back({1.0, key.command, key.port ? *key.port : -1, std::string(tmg::requestView(bytes))});
    }
    return list;
  };
  const char* const readPort3 = "08 00 02 02 03 40 00 00";
  const char* const readPort2 = "08 00 02 02 02 40 00 00";
  const char* const info = "05 00 02 67 00";
  const char* const replyPort2 = "09 00 02 09 02 03 32 2D 34";  // the copy, or the read of port 2's own
  const char* const replyPort3 = "09 00 02 09 03 03 33 2D 34";
  const char* const infoReply = "14 00 02 67 00 31 32 33 00 00 00 03 78 51 50 42 31 30 34 00";

  struct Row {
    std::vector<owed::Send> owed;
    const char* reply;
    const char* current;  // nothing: a reply before a request goes out
    bool settling;
    owed::Role role;
    std::vector<owed::Send> left;
    bool stillOwed;
  };
  const Row rows[] = {
      // the copy answers the read of port 2: the read of port 3 stays owed,
      // and so does the read of port 2, whose own reply may be behind it
      {sent({readPort3}), replyPort2, readPort2, false, owed::Role::Answer, sent({readPort3}), true},
      {{}, replyPort2, readPort2, false, owed::Role::Answer, {}, false},
      // what comes behind the copy: each owed read's own reply, dropped
      {sent({readPort3, readPort2}), replyPort3, info, true, owed::Role::Late, sent({readPort2}), false},
      {sent({readPort3, readPort2}), replyPort2, info, true, owed::Role::Late, sent({readPort3}), false},
      {sent({readPort3, readPort2}), replyPort2, nullptr, false, owed::Role::Late, sent({readPort3}), false},
      // the settling request's answer settles every read before it
      {sent({readPort3, readPort2}), infoReply, info, true, owed::Role::Answer, {}, false},
  };
  int number = 0;
  for (const Row& row : rows) {
    std::vector<owed::Send> list = row.owed;
    std::optional<Bytes> current;
    if (row.current) current = fromHex(row.current);
    const Bytes reply = fromHex(row.reply);
    // The current request's bytes live in the loop body, so the span made from them stays valid
    // through the call.
    const owed::Verdict verdict =
        tmg::judgeTmgReply(list, reply, current ? std::optional<tmg::ByteSpan>(*current) : std::nullopt,
                           tmg::kOwnReplyCode, row.settling);
    // Sends left are compared by request text only.
    bool same = list.size() == row.left.size();
    for (std::size_t i = 0; same && i < list.size(); ++i) same = list[i].request == row.left[i].request;
    expect(verdict.role == row.role && same && verdict.stillOwed == row.stillOwed,
           "tmg::judgeTmgReply row " + std::to_string(number));
    ++number;
  }

  // With both reads owed, a read of either port settles first: the master
  // info request, whose reply looks like neither read's.
  struct SettleRow {
    std::vector<owed::Send> owed;
    const char* request;
    const char* settling;  // nothing: the request goes as it is
  };
  // One owed read with a read of another port asked needs no settling, nor does an empty list.
  const SettleRow settles[] = {
      {sent({readPort3, readPort2}), "08 00 02 02 03 41 00 00", info},
      {sent({readPort3, readPort2}), "08 00 02 02 02 41 00 00", info},
      {sent({readPort3}), "08 00 02 02 02 41 00 00", nullptr},
      {{}, "08 00 02 02 03 41 00 00", nullptr},
  };
  number = 0;
  for (const SettleRow& row : settles) {
    const std::optional<Bytes> settling = tmg::settlingRequestFor(row.owed, fromHex(row.request));
    expect(row.settling ? settling == fromHex(row.settling) : !settling,
           "tmg::settlingRequestFor row " + std::to_string(number));
    ++number;
  }
}

// The tables share only the failure counter, so their order affects only the order of the printed
// failures.
int main() {
  hexText();
  mseqCapability();
  tmgTelegram();
  tmgPortTelegrams();
  tmgDataStorage();
  tmgStream();
  simBitLayout();
  ifmUsbFrame();
  ifmRequest();
  ifmReplyEcho();
  tmgUsbFraming();
  tmgIpMasterTelegrams();
  replyBounds();
  tmgReplyOwnership();
  tmgReplyConfusion();
  owedReplies();
  tmgOwedSends();
  std::printf("%s\n", failures ? "codec tables failed" : "codec tables ok");
  return failures ? 1 : 0;
}
