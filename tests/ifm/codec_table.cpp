// The ifm request codec on its own, without Python: tables of inputs and
// expected outputs. Built and run by test_codec_native.py; exits non-zero and
// names each row that fails.
#include "base/_Zentrope/ifm/telegram.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

using namespace zentrope::ifm;

namespace {

// Counts failed rows across the whole run; main turns any nonzero count into exit status 1.
int failures = 0;

// Records a failure without stopping, so every later row still runs and each failing one is
// printed with its label.
void expect(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
  }
}

// Views the text's own characters as bytes with no copy, so the view is only good while that
// text's storage lives; user and password below are named strings for that reason.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True only when the step throws a TelegramError of the given kind; no throw, or another kind,
// gives false, and an exception of any other type leaves main.
template <typename Step>
bool refused(Step step, TelegramError::Kind kind) {
  try {
    step();
  } catch (const TelegramError& e) {
    return e.kind() == kind;
  }
  return false;
}

}  // namespace

int main() {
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
  // Each of these byte sequences must be refused with Kind::Value rather than escaped.
  for (std::string_view bad : {"\xff", "\xc3", "\xe2\x82", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    expect(refused([&] { jsonString(bad); }, TelegramError::Kind::Value), "jsonString refuses invalid UTF-8");

  for (const Text& row : std::vector<Text>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                                            {"\xff\xfe", "//4="}}) {
    expect(base64(bytes(row.in)) == row.out, "base64 " + std::string(row.out));
  }
  // The explicit length keeps the trailing zero byte, which a plain literal would drop; each byte
  // becomes two lowercase digits.
  expect(lowerHex(bytes(std::string_view("\x0a\xff\x00", 3))) == "0aff00", "lowerHex");

  const std::string user = "admin", password = "pw";
  const Credentials auth{bytes(user), bytes(password)};
  // With cid -1, no data members and no credentials, the expected text carries no "data" or "auth"
  // member at all.
  expect(requestText(-1, "gettree", "", nullptr) == R"({"code":"request","cid":-1,"adr":"gettree"})", "request");
  // The members are wrapped in braces under "data", and both credentials appear base64-encoded.
  expect(requestText(5, "x", R"("index":16,"subindex":0)", &auth) ==
             R"({"code":"request","cid":5,"adr":"x","data":{"index":16,"subindex":0},"auth":{"user":"YWRtaW4=","passwd":"cHc="}})",
         "request with data and auth");

  expect(acyclicReadMembers(16, 0) == R"("index":16,"subindex":0)", "read members");
  expect(acyclicWriteMembers(65535, 255, bytes("\x0a\xff")) == R"("index":65535,"subindex":255,"value":"0aff")",
         "write members");
  expect(pdOutMembers(bytes("")) == R"("newvalue":"")", "pd out members");
  // INT64_MAX checks that a huge index is refused rather than narrowed into range.
  for (std::int64_t index : {std::int64_t{-1}, std::int64_t{65536}, INT64_MAX})
    expect(refused([&] { acyclicReadMembers(index, 0); }, TelegramError::Kind::Value), "index range");
  for (std::int64_t sub : {-1, 256})
    expect(refused([&] { acyclicReadMembers(0, sub); }, TelegramError::Kind::Value), "subindex range");

  // Ports are counted from 0 here but from 1 in the node path: 0 gives port[1], 3 gives port[4].
  expect(portNode(0) == "/iolinkmaster/port[1]/", "port node");
  expect(deviceNode(3) == "/iolinkmaster/port[4]/iolinkdevice/", "device node");
  for (std::int64_t port : {std::int64_t{-1}, std::int64_t{255}, INT64_MAX})
    expect(refused([&] { portNode(port); }, TelegramError::Kind::Value), "port node range");
  expect(refused([] { checkPort(4, 4); }, TelegramError::Kind::Value), "port of the master");
  // Must not throw: a throw here would leave main and end the run abnormally.
  checkPort(3, 4);

  for (std::string_view good : {"127.0.0.1", "192.168.0.10:80", "localhost", "a-b.c1:65535", "0.0.0.0"})
    expect(validAddress(good), "accepts " + std::string(good));
  for (std::string_view bad : {"", ":80", "a:", "a:0", "a:65536", "a:123456", "a b", "a/b", "a@b", "a?b", "a#b",
                               "[::1]", "1.2.3", "1.2.3.256", "01.2.3.4", "-a", "a-", "a..b", "a.", "a:1:2",
                               "a\r\n", "\xc3\xa4"})
    expect(!validAddress(bad), "refuses " + std::string(bad));

  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}
