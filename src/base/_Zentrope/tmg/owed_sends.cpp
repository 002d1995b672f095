// What a TMG reply is to the sends a master still owes: the TMG reply rules
// put to the owed-reply rules (see owed_sends.hpp).
#include "base/_Zentrope/tmg/owed_sends.hpp"

#include <algorithm>
#include <utility>

namespace zentrope::tmg {

namespace {

RequestKey sentKey(const transport::owed::Send& send) {
  RequestKey key{static_cast<std::uint8_t>(send.command), std::nullopt, send.code};
  if (send.port >= 0) key.port = static_cast<std::uint8_t>(send.port);
  return key;
}

}  // namespace

transport::owed::Verdict judgeTmgReply(std::vector<transport::owed::Send>& sends, ByteSpan reply,
                                       std::optional<ByteSpan> current, int replyCode, bool settling) {
  auto fits = [&](const transport::owed::Send& send) { return mayAnswer(reply, sentKey(send)); };
  std::optional<transport::owed::Current> inHand;
  if (current)
    inHand = transport::owed::Current{mayAnswer(reply, requestKey(*current, replyCode)), requestView(*current),
                                      settling};
  auto follows = [](std::string_view request, const transport::owed::Send& earlier) {
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    return replyFollows(requestKey(bytes), sentKey(earlier));
  };
  // A reply shows no index and no sequence number: any reply may be a copy
  // of an earlier reply of its command and port.
  return transport::owed::judge(sends, fits, inHand, follows, transport::owed::Copies::Untold);
}

std::optional<Bytes> settlingRequestFor(const std::vector<transport::owed::Send>& sends, ByteSpan request,
                                        int replyCode) {
  const RequestKey asked = requestKey(request, replyCode);
  const auto takenForRequest = [&](const transport::owed::Send& send) { return mayBeTakenFor(asked, sentKey(send)); };
  if (!transport::owed::mustSettleBefore(sends, takenForRequest)) return std::nullopt;
  std::vector<Bytes> candidates = settlingRequests();
  // The settling request sent last, when it is the newest owed send (the
  // master is silent): sent again, it keeps the list from growing.
  if (!sends.empty() && sends.back().code < 0) {
    const auto last = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const Bytes& candidate) { return requestView(candidate) == sends.back().request; });
    if (last != candidates.end()) std::rotate(candidates.begin(), last, last + 1);
  }
  for (Bytes& settling : candidates) {
    const RequestKey key = requestKey(settling);
    const auto takenForSettling = [&](const transport::owed::Send& send) { return mayBeTakenFor(key, sentKey(send)); };
    if (transport::owed::settles(sends, requestView(settling), takenForSettling, takenForRequest))
      return std::move(settling);
  }
  // Every settling request is owed where it would not settle: the request
  // goes as it is, and its answer may be taken for a late reply, costing it
  // a time-out, never a value.
  return std::nullopt;
}

}  // namespace zentrope::tmg
