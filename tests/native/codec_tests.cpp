// Table tests of the pure codecs, run by the test suite
// (tests/kolbrand/test_codec_tables.py): plain C++, no Python. Each table
// row is an input and the expected output or failure. Exit status 0 when
// every row holds; each failing row is printed.
#include "base/Kolbrand/util/hex_text.hpp"
#include "base/Kolbrand/util/mseq.hpp"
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

}  // namespace

int main() {
  hexText();
  mseqCapability();
  std::printf("%s\n", failures ? "codec tables failed" : "codec tables ok");
  return failures ? 1 : 0;
}
