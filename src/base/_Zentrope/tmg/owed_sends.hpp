// What a TMG reply is to the sends a master still owes, in plain C++: the TMG
// reply rules of telegram.hpp put to the owed-reply rules of
// transport/owed_replies.hpp. No Python here: every TMG transport keeps its
// list of owed sends in a Python attribute and asks these two questions of
// it, and the table tests ask them with the telegrams themselves.
#pragma once

#include "base/_Zentrope/tmg/telegram.hpp"
#include "base/_Zentrope/transport/owed_replies.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace zentrope::tmg {

// What a reply of a master is, by the TMG reply rules (`mayAnswer`): the
// late reply of one of its owed sends `sends` (which settles it), the answer
// of the request in hand `current` (its bytes, with the reply code its
// caller named; nothing when none is), or neither. Any reply may be a copy
// of an earlier reply of its command and port, so a reply settles no owed
// send but the one it is taken for, unless it answers a settling request:
// that answer settles the owed sends before it that it shows answered or
// lost (`replyFollows`; a connect's reply, which may come ahead of a held
// one, would settle no port request). A request answered otherwise while
// sends are owed stays owed its own reply (`Verdict::stillOwed`), which the
// caller adds. Every TMG transport sorts every reply of a master this way
// first.
// `settling`: the request in hand is one that `settlingRequestFor` chose.
transport::owed::Verdict judgeTmgReply(std::vector<transport::owed::Send>& sends, ByteSpan reply,
                                       std::optional<ByteSpan> current, int replyCode = kOwnReplyCode,
                                       bool settling = false);

// The request that settles the owed sends `sends` before `request` goes
// out, when the answer to `request` could be taken for the late reply of
// one of them (a repeat of it included); nothing when none is needed, or
// when no settling request can (the request then goes as it is, and an
// answer that could be a late reply is dropped as one). The master answers
// in order: once the settling request is answered, every owed send not
// answered before it never will be (transport::owed::settles).
std::optional<Bytes> settlingRequestFor(const std::vector<transport::owed::Send>& sends, ByteSpan request,
                                        int replyCode = kOwnReplyCode);

// `request` as the bytes an owed send keeps of it.
inline std::string_view requestView(ByteSpan request) {
  return std::string_view(reinterpret_cast<const char*>(request.data()), request.size());
}

}  // namespace zentrope::tmg
