// The replies a master still owes, in plain C++: the sends whose reply the
// driver stopped waiting for, oldest first. No Python here: each family keeps
// the list in a Python attribute and asks these rules what a reply is.
//
// Masters answer one request at a time and in order, and a serial line keeps
// order too. So when a reply arrives, the sends that are still owed a reply
// come first, oldest first: a reply that can belong to one of them is that
// send's late reply and is dropped; owed sends before it whose reply it
// cannot be never got theirs (the master answers in order), and are
// forgotten. Only a reply that belongs to none of them may answer the
// request in hand, with one exception: when the owed send it belongs to asked
// the very same thing (the same request bytes, a repeat), it answers the
// repeat, and one of the two sends stays owed. A resend within one request is
// a send of its own. A reply that never comes can make later requests wait
// for theirs, never take another request's; and owed sends are forgotten a
// generous while after the driver gave up on them, so a lost reply is not
// waited for for ever.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrope::transport::owed {

// One send still owed a reply: when the driver gave up waiting for it, and
// what its reply would show of it (the family's reply rules read them; -1
// for what a family's replies do not show).
struct Send {
  double givenUp = 0;
  int command = -1;
  int port = -1;
  std::string request;  // the request's bytes
  int code = -1;        // the reply code the caller named for it; -1: none
};

// The request in hand, as a reply is sorted: whether the reply can answer
// it, and its bytes.
struct Current {
  bool fits = false;
  std::string_view request;
};

// What a received reply is.
enum class Role {
  Answer,  // the reply of the request in hand
  Late,    // the late reply of an owed send: dropped
  Stray,   // neither: dropped (no request in hand, or one it cannot answer)
};

struct Verdict {
  Role role = Role::Stray;
  std::size_t lost = 0;  // owed sends found never to get a reply, now forgotten
};

// Sort one reply. `fits(send)` tells whether the reply can be the reply of
// an owed send; `current` is the request in hand (nothing when there is none:
// a reply waiting before a request goes out). The owed sends the verdict
// settles are taken off `sends`.
template <typename Fits>
Verdict judge(std::vector<Send>& sends, Fits&& fits, const std::optional<Current>& current) {
  for (std::size_t i = 0; i < sends.size(); ++i) {
    if (!fits(sends[i])) continue;
    if (current && current->fits && sends[i].request == current->request) {
      // A repeat: whichever of the two sends this reply is for, it answers
      // the same question; the other stays owed.
      sends.erase(sends.begin(), sends.begin() + static_cast<std::ptrdiff_t>(i));
      return {Role::Answer, i};
    }
    sends.erase(sends.begin(), sends.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return {Role::Late, i};
  }
  if (current && current->fits) {
    const std::size_t lost = sends.size();
    sends.clear();
    return {Role::Answer, lost};
  }
  return {Role::Stray, 0};
}

// Forget the sends given up before `horizon`; how many went.
inline std::size_t forgetBefore(std::vector<Send>& sends, double horizon) {
  std::size_t kept = 0;
  for (const Send& send : sends) {
    if (send.givenUp >= horizon) sends[kept++] = send;
  }
  const std::size_t gone = sends.size() - kept;
  sends.resize(kept);
  return gone;
}

// `count` sends of `request` given up at `when`, newest last.
inline void add(std::vector<Send>& sends, std::size_t count, double when, int command, int port,
                std::string_view request, int code = -1) {
  for (std::size_t i = 0; i < count; ++i) sends.push_back({when, command, port, std::string(request), code});
}

// Owed sends are forgotten after this many times the wait of one request.
inline constexpr double kForgetAfterTimeouts = 10;

// Whether what is owed must be settled before `request` (its bytes) goes
// out: some owed send's reply would look like this request's
// (`confusable(send)`), so that either could be taken for the other, and
// that send asked something else. A repeat of an owed request needs no
// settling: any reply to it answers it. Settling is an exchange whose reply
// looks like no owed send's: once it is answered, every owed send not
// answered before it never will be (the master answers in order), and the
// verdict of that reply (`judge`, with it as the request in hand) forgets
// them all.
template <typename Confusable>
bool mustSettleBefore(const std::vector<Send>& sends, std::string_view request, Confusable&& confusable) {
  for (const Send& send : sends) {
    if (send.request != request && confusable(send)) return true;
  }
  return false;
}

}  // namespace zentrope::transport::owed
