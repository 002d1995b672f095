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
// request in hand. A resend within one request is a send of its own.
//
// A family may know requests that its masters answer at once, ahead of
// replies they still hold for requests sent before (a master handles its
// session telegrams itself while a slow device keeps a reply): the reply of
// such a request shows nothing of the sends before it, whose replies may
// still come. So a reply settles only the owed sends whose reply it shows
// came before it or never will, whichever request it is the reply of.
//
// A family whose replies show too little of their request (TMG: no
// sequence number) cannot tell a reply from a copy of an earlier reply of its
// kind, and a copy may come ahead of replies the master still owes: such a
// reply shows nothing of the sends before it. A late reply then settles only
// the send it is taken for, and the answer of the request in hand none but
// a settling request's (see below); while sends are owed, a request answered
// otherwise stays owed its own reply, which may still come behind the copy
// it took.
//
// A request never goes out while an owed send's reply could be taken for its
// answer, a repeat of the owed request included (its late reply answers an
// earlier question): what is owed is settled first by a request whose
// reply cannot be taken for any of theirs, and once that reply is in, every
// send before it has had its reply or never will. Owed sends are not
// forgotten with time: only a reply (their own, or one that comes after
// them) shows that they are answered or lost. A reply that never comes can
// make later requests settle first, never take another request's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // A settling request: a reply to an earlier send of the very same request
  // answers it as well, since either reply settles what was sent before it
  // (see `settles`). No request of the caller's takes an earlier send's
  // reply.
  bool settling = false;
};

// Whether a family tells a reply from a copy of an earlier reply of its kind:
// an echo of the request's own number does (ifm's "cid"); TMG's telegram,
// which shows only the command and the port, does not.
enum class Copies {
  Told,
  Untold,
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
  // An answer that may be a copy, taken while sends were owed: the master
  // may be behind, and the request's own reply may still come. The caller
  // adds the request to the owed sends.
  bool stillOwed = false;
};

// Sort one reply. `fits(send)` tells whether the reply can be the reply of
// an owed send; `current` is the request in hand (nothing when there is none:
// a reply waiting before a request goes out). `follows(request, send)`
// tells whether the reply of `request` (its bytes), once it is in, shows
// that the earlier owed `send` has had its reply or never will: the reply
// settles a send only when it does so for each request it may be the reply
// of. The owed sends the verdict settles are taken off `sends`. With
// `Copies::Untold`, a reply settles no send but the one it is taken for,
// unless it answers a settling request.
template <typename Fits, typename Follows>
Verdict judge(std::vector<Send>& sends, Fits&& fits, const std::optional<Current>& current, Follows&& follows,
              Copies copies = Copies::Told) {
  const bool untold = copies == Copies::Untold;
  // Whom the reply may be of: the owed sends it fits, oldest first, and the
  // request in hand when it fits that.
  std::vector<std::size_t> owners;
  for (std::size_t at = 0; at < sends.size(); ++at) {
    if (fits(sends[at])) owners.push_back(at);
  }
  const bool inHand = current && current->fits;
  if (owners.empty() && !inHand) return {Role::Stray, 0};
  // Whether the reply shows the send at `at` answered or lost, whichever of
  // its owners it is the reply of (the send itself may be the one).
  const auto settled = [&](std::size_t at) {
    for (const std::size_t owner : owners) {
      if (owner != at && !follows(std::string_view(sends[owner].request), sends[at])) return false;
    }
    return !inHand || follows(current->request, sends[at]);
  };
  // Takes the sends before `end` that the reply settles off the list, and
  // `also` with them when it is set; how many of those before `end` went.
  const auto settle = [&](std::size_t end, std::optional<std::size_t> also = std::nullopt) {
    std::vector<bool> gone(sends.size(), false);
    std::size_t count = 0;
    for (std::size_t at = 0; at < end; ++at) {
      gone[at] = settled(at);
      if (gone[at]) ++count;
    }
    if (also) gone[*also] = true;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < sends.size(); ++at) {
      if (gone[at]) continue;
      if (kept != at) sends[kept] = std::move(sends[at]);
      ++kept;
    }
    sends.resize(kept);
    return count;
  };
  if (owners.empty()) {
    if (untold && !current->settling) return {Role::Answer, 0, !sends.empty()};
    return {Role::Answer, settle(sends.size())};
  }
  const std::size_t first = owners.front();
  if (inHand && current->settling && sends[first].request == current->request && sends[first].code < 0) {
    // A settling request sent again: whichever of the sends this reply
    // is for, the sends before the first of them are settled; the others
    // stay owed.
    return {Role::Answer, settle(first)};
  }
  // The late reply of the oldest send it fits, which goes with the sends
  // before it that it settles (none when copies go untold); unless the
  // reply may be another's that shows nothing of it, which then stays owed.
  const bool own = settled(first);
  return {Role::Late, settle(untold ? 0 : first, own ? std::optional<std::size_t>(first) : std::nullopt)};
}

// A family whose masters answer every request in order: a reply shows every
// send before it settled.
template <typename Fits>
Verdict judge(std::vector<Send>& sends, Fits&& fits, const std::optional<Current>& current) {
  return judge(sends, std::forward<Fits>(fits), current, [](std::string_view, const Send&) { return true; });
}

// Bounds on what one master's list holds. A run of sends of one request at
// the end of the list (resends, a settling request sent while the master is
// silent) keeps at most kMaxRun of them: settling clears what comes before a
// run, and a surplus reply of it fits no request that may go out then (see
// `settles`), so it is dropped all the same. With settling first, the list
// holds a few sends of each kind the application asks for; kMaxOwed is the
// last resort against any mix beyond that, the oldest send giving way.
inline constexpr std::size_t kMaxRun = 8;
inline constexpr std::size_t kMaxOwed = 256;

// `count` sends of `request` given up at `when`, newest last.
inline void add(std::vector<Send>& sends, std::size_t count, double when, int command, int port,
                std::string_view request, int code = -1) {
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t run = 0;
    for (auto it = sends.rbegin(); it != sends.rend() && it->request == request && it->code == code; ++it) ++run;
    if (run >= kMaxRun) return;
    sends.push_back({when, command, port, std::string(request), code});
    if (sends.size() > kMaxOwed) sends.erase(sends.begin());
  }
}

// Whether what is owed must be settled before a request goes out: some owed send's reply would look like this request's
// (`confusable(send)`), so that either could be taken for the other. A
// repeat of an owed request is no exception: its late reply answers the
// question as it stood then.
template <typename Confusable>
bool mustSettleBefore(const std::vector<Send>& sends, Confusable&& confusable) {
  for (const Send& send : sends) {
    if (confusable(send)) return true;
  }
  return false;
}

// Whether the request `candidate` (its bytes) settles what is owed before a
// request whose answer could be taken for an owed send's where
// `takenForRequest(send)`: once its reply is in, no such send may still
// answer. Its reply must look like no owed send's (`takenForCandidate`), or
// like the sends of the very same settling request only, whose first comes
// after every send the request's answer could be taken for: any reply of
// the candidate's kind then shows that those are settled. Sending the same
// settling request again while the master is silent keeps the list short.
template <typename TakenForCandidate, typename TakenForRequest>
bool settles(const std::vector<Send>& sends, std::string_view candidate, TakenForCandidate&& takenForCandidate,
             TakenForRequest&& takenForRequest) {
  std::size_t firstOwn = sends.size();
  for (std::size_t i = 0; i < sends.size(); ++i) {
    if (!takenForCandidate(sends[i])) continue;
    if (sends[i].request != candidate || sends[i].code >= 0) return false;
    firstOwn = std::min(firstOwn, i);
  }
  for (std::size_t i = firstOwn; i < sends.size(); ++i) {
    if (takenForRequest(sends[i])) return false;
  }
  return true;
}

}  // namespace zentrope::transport::owed
