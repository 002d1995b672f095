// Fuzz target: the TMG reply check, the classification of a reply that
// carries another code and whether it can answer a request, on arbitrary
// bytes. The first input byte picks the expected code and the form; the rest
// is the telegram (and, for the last, the request too).
#include "base/_Zentrope/tmg/telegram.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zentrope::tmg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t expected = data[0];
  const bool portForm = (expected & 1) != 0;
  const ByteSpan reply(data + 1, size - 1);
  try {
    const ReplyCheck check = checkReply(reply, expected, portForm);
    if (check.offset > reply.size()) std::abort();
    if (check.matched) {
      if (check.code != expected || (portForm && !check.port)) std::abort();
    } else {
      const ByteSpan rest = reply.subspan(check.offset);
      const ReplyError error = classifyReply(rest, reply.size() > 4 ? std::optional<std::uint8_t>(reply[4]) : std::nullopt);
      (void)error;
    }
  } catch (const codec::Error& error) {
    if (error.kind() != codec::Error::Kind::Malformed) std::abort();
  }
  // Sorting a reply by the request it may answer reads no byte it lacks.
  (void)mayAnswer(reply, requestKey(reply));
  (void)mayAnswer(reply, RequestKey{expected, expected});
  (void)mayBeTakenFor(requestKey(reply), RequestKey{expected, expected});
  // A payload read back as an ISDU value never reads past its end either.
  try {
    (void)isduReadValueOffset(reply);
  } catch (const codec::Error&) {
  }
  return 0;
}
