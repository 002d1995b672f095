// Fuzz target: the JSON members reader of the ifm request on arbitrary text.
// It must never fail or read past the text, and blanks around members it
// shows change nothing, while a comma after them always makes the text
// something it does not show.
#include "base/_Zentrope/ifm/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using zentrope::ifm::plainJsonMembers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool shown = plainJsonMembers(text);
  if (plainJsonMembers(" \t" + text + "\r\n") != shown) std::abort();
  if (shown && plainJsonMembers(text + ",")) std::abort();
  return 0;
}
