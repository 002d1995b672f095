// Table tests of the pure codecs, run by the test suite
// (tests/kolbrand/test_codec_tables.py): plain C++, no Python. Each table
// row is an input and the expected output or failure. Exit status 0 when
// every row holds; each failing row is printed.
#include "base/Kolbrand/util/hex_text.hpp"
#include "base/Kolbrand/util/mseq.hpp"
#include "base/_Zentrope/tmg/telegram.hpp"
#include "pyclass/codec_error.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAIL %s\n", what.c_str());
}

using Bytes = std::vector<std::uint8_t>;

void hexText() {
  struct Row {
    Bytes bytes;
    std::string delim;
    std::string text;
  };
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
  for (const LengthRow& row : lengths) {
    const auto got = kolbrand::hex::delimitedLength(row.count, row.delim, row.limit);
    expect(got == row.length, "hex::delimitedLength(" + std::to_string(row.count) + ", " + std::to_string(row.delim) +
                                  ", " + std::to_string(row.limit) + ")");
  }
}

void mseqCapability() {
  struct Row {
    Bytes octets;
    bool isdu;
    const char* preType;
    int preIsdu;
    int preRecovery;
    unsigned operateCode;
  };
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
    expect(ok, "mseq::decode(" + std::to_string(row.octets[0]) + ")");
  }

  struct OperateRow {
    unsigned code;
    const char* type;  // nullptr: reserved
    int isdu;
  };
  const OperateRow operate[] = {{0, "TYPE_0", 1},  {1, "TYPE_1_2", 2}, {2, nullptr, 0}, {5, nullptr, 0},
                                {6, "TYPE_1_V", 8}, {7, "TYPE_1_V", 32}};
  for (const OperateRow& row : operate) {
    const auto got = kolbrand::mseq::operateWithoutProcessData(row.code);
    const bool typeOk = row.type ? got.type == std::string_view(row.type) : !got.type.has_value();
    expect(typeOk && got.isduByteLength == row.isdu, "mseq::operateWithoutProcessData(" + std::to_string(row.code) + ")");
  }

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
    return e.kind() == codec::Error::Kind::Malformed ? e.what() : "(not Malformed) " + std::string(e.what());
  }
  return "";
}

void tmgTelegram() {
  namespace tmg = zentrope::tmg;

  struct RequestRow {
    std::int64_t port, index, subIdx;
    Bytes telegram;
  };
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
  expect(tmg::isduWriteRequest(1, 2, 3, Bytes(255)).size() == 264, "tmg::isduWriteRequest of 255 bytes");
  expect(tmg::masterInfoRequest() == Bytes{0x05, 0x00, 0x02, 0x67, 0x00}, "tmg::masterInfoRequest");
  expect(tmg::hexText(Bytes{0x08, 0x00, 0x0A, 0xFF}) == "08000AFF", "tmg::hexText");

  struct BadField {
    std::int64_t port, index, subIdx;
    std::string message;
  };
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
    const auto expected = row.expected < 0 ? std::nullopt : std::optional<std::uint8_t>(row.expected);
    tmg::ReplyCheck check;
    const std::string got = failure([&] { check = tmg::checkReply(row.reply, expected, row.portForm); });
    const std::string what = "tmg::checkReply(" + tmg::hexText(row.reply, ".") + ")";
    expect(got == row.failure, what + " fails with '" + got + "'");
    if (!row.failure.empty() || !got.empty()) continue;
    const int port = check.port ? *check.port : -1;
    expect(check.matched == row.matched && check.offset == row.offset && port == row.port, what);
  }

  struct ClassRow {
    Bytes rest;
    std::optional<std::uint8_t> requestPort;
    int kind;  // 0 master error, 1 IO-Link error, 2 unexpected
  };
  const ClassRow classes[] = {
      {{0x02, 0x01, 0x07}, 1, 0},  {{0x02, 0x03, 0x07}, 1, 2}, {{0x05, 0x01, 0x07}, 1, 2},
      {{0x02, 0x01, 0x07}, {}, 2}, {{0xF0, 0x01, 0x80, 0x11}, 1, 1}, {{0x05, 0x01}, 1, 2},
      {{}, 1, 2},
  };
  for (const ClassRow& row : classes) {
    expect(static_cast<int>(tmg::classifyReply(row.rest, row.requestPort).index()) == row.kind,
           "tmg::classifyReply(" + tmg::hexText(row.rest, ".") + ")");
  }

  const auto event = tmg::decodeEvent(Bytes{0x0C, 0x00, 0x02, 0x04, 0x02, 0x00, 0xC0, 0x30, 0x00, 0x01, 0x00, 0x18});
  expect(event && event->port == 2 && event->mode == 0xC0 && event->type == 0x30 && event->fromMaster &&
             event->code == 0x1800,
         "tmg::decodeEvent");
  expect(!tmg::decodeEvent(Bytes(11)), "tmg::decodeEvent drops 11 bytes");

  const Bytes block{'1', '2', '3', 0, 0, 0, 0x03, 0x78, 0x51, 0x50, 0x42, '1', '0', '4', 0};
  const auto id = tmg::decodeMasterIdentification(block);
  expect(id && id->vendorId == 888 && id->deviceId == 0x515042 && id->firmware.size() == 3 && id->stack[0] == '1',
         "tmg::decodeMasterIdentification");
  expect(!tmg::decodeMasterIdentification(Bytes(14)), "tmg::decodeMasterIdentification refuses 14 bytes");
  const auto known = tmg::knownMaster(26, 3);
  expect(known && known->second == "IOLA2US-01101" && !tmg::knownMaster(26, 4), "tmg::knownMaster");
}

}  // namespace

int main() {
  hexText();
  mseqCapability();
  tmgTelegram();
  std::printf("%s\n", failures ? "codec tables failed" : "codec tables ok");
  return failures ? 1 : 0;
}
