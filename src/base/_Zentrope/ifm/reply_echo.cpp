// What an ifm telegram shows of its request: a reader of one JSON object that
// keeps its top-level "adr" and "cid" and only walks over everything else.
#include "base/_Zentrope/ifm/reply_echo.hpp"
#include "base/_Zentrope/ifm/json_scanner.hpp"
#include "base/_Zentrope/ifm/telegram.hpp"

#include <cstdint>

namespace zentrope::ifm {

namespace {

// The echo of one JSON object; nothing for any other text.
std::optional<Echo> scanEcho(std::string_view json) {
  JsonScanner scan(json, JsonScanner::Literals::PythonJson, kMaxEchoDepth);
  Echo echo;
  // A UTF-8 byte order mark, which json.loads skips in bytes.
  scan.word("\xEF\xBB\xBF");
  const auto member = [&] {
    std::string key;
    if (!scan.memberName(&key)) return false;
    if (key == "adr" && scan.peekIs('"')) {
      std::string adr;
      if (!scan.string(&adr)) return false;
      echo.adr = std::move(adr);
      return true;
    }
    // Whatever else "adr" holds, and a "cid" that is no integer, is not a
    // member this driver writes; a later one of the same name replaces it.
    std::optional<std::string> integer;
    if (!scan.value(1, key == "cid" ? &integer : nullptr)) return false;
    if (key == "adr") {
      echo.adr.reset();
    } else if (key == "cid") {
      echo.cid = std::move(integer);
    }
    return true;
  };
  scan.skipBlanks();
  if (!scan.take('{') || !scan.elements('}', member)) return std::nullopt;
  scan.skipBlanks();
  if (!scan.atEnd()) return std::nullopt;
  return echo;
}

// How the encoder opens a request whose caller left "cid" at -1.
constexpr std::string_view kDefaultCidHead = R"({"code":"request","cid":-1,"adr":)";
constexpr std::size_t kCidAt = kDefaultCidHead.find("-1");

}  // namespace

Echo readEcho(std::string_view json) { return scanEcho(json).value_or(Echo{}); }

bool isJsonObject(std::string_view json) { return scanEcho(json).has_value(); }

bool leavesCid(std::string_view request) { return request.starts_with(kDefaultCidHead); }

std::optional<std::string> withCid(std::string_view request, std::int64_t cid) {
  if (!leavesCid(request)) return std::nullopt;
  std::string text(request.substr(0, kCidAt));
  text += std::to_string(cid);
  text += request.substr(kCidAt + 2);
  return text;
}

bool echoFits(const Echo& reply, const Echo& request) {
  if (reply.adr && request.adr && *reply.adr != *request.adr) return false;
  if (reply.cid && request.cid && *reply.cid != *request.cid) return false;
  return true;
}

std::optional<std::string> settlingRequest(std::span<const Echo> taken) {
  // Each telegram that shows a "cid" rules out at most one of them, so the
  // first taken.size() + 1 of them leave one free unless some show none.
  const auto lastCid = static_cast<std::int64_t>(taken.size());
  for (std::int64_t cid = -1; cid <= lastCid; ++cid) {
    for (const std::string_view node : kIdentificationNodes) {
      const std::string adr = "deviceinfo/" + std::string(node) + "/getdata";
      const Echo candidate{adr, std::to_string(cid)};
      bool free = true;
      for (const Echo& echo : taken) {
        if (echoFits(echo, candidate)) {
          free = false;
          break;
        }
      }
      if (free) return requestText(cid, adr, {}, nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace zentrope::ifm
