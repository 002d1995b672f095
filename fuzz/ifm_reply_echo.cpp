// Fuzz target: what an ifm telegram shows of its request, on arbitrary text.
// The reader never fails or reads past the text; blanks around an object
// change nothing, and a comma after one makes it show nothing; a request
// text made with the text as its "adr" shows that "adr" and its "cid"; and
// a settling request exists for any telegram that shows something, and its
// reply looks like none of that telegram's. A cid of the driver's own goes
// only into a request left at -1, and the request then shows it and the
// same "adr".
#include "base/_Zentrope/ifm/reply_echo.hpp"
#include "base/_Zentrope/ifm/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace zentrope::ifm;

namespace {

bool sameEcho(const Echo& a, const Echo& b) { return a.adr == b.adr && a.cid == b.cid; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Echo echo = readEcho(text);
  const bool shows = echo.adr || echo.cid;
  if (text.rfind("\xEF\xBB\xBF", 0) != 0 && !sameEcho(readEcho(" \t" + text + "\r\n"), echo)) std::abort();
  if (shows && (readEcho(text + ",").adr || readEcho(text + ",").cid)) std::abort();
  if (!echoFits(echo, echo)) std::abort();

  (void)isJsonObject(text);
  (void)withCid(text, 7);

  const std::int64_t cid = size == 0 ? -1 : static_cast<std::int64_t>(data[0]) - 1;
  try {
    const std::string made = requestText(cid, text, {}, nullptr);
    const Echo request = readEcho(made);
    if (request.adr != text || request.cid != std::to_string(cid)) std::abort();
    if (leavesCid(made) != (cid == -1)) std::abort();
    const auto numbered = withCid(made, 12345);
    if (numbered.has_value() != (cid == -1)) std::abort();
    if (numbered && (readEcho(*numbered).adr != text || readEcho(*numbered).cid != "12345")) std::abort();
  } catch (const codec::Error&) {
    // Not UTF-8: no request is made of it.
  }

  const Echo taken[] = {echo};
  const auto settling = settlingRequest(taken);
  if (settling.has_value() != shows) std::abort();
  if (settling && echoFits(echo, readEcho(*settling))) std::abort();
  return 0;
}
