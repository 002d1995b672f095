// What an ifm telegram shows of the request it belongs to, as plain C++: the
// maker's masters echo the request's "adr" and "cid" in their reply, so the
// two members of a request text and of a reply text tell whether the reply
// can be that request's. Nothing here touches Python and nothing throws:
// text that is not one JSON object simply shows nothing.
//
// What no reader can tell apart, since the replies carry no sequence
// number: two requests of the same "adr" and "cid" (two parameter reads of
// one port with another index, a read and its repeat) get replies that look
// alike, and a copy of a reply looks like the reply of the next request of
// the same "adr" and "cid". A master that echoes no "adr" makes every reply
// look like every other's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentrope::ifm {

// The request members a telegram shows; a member it lacks (or holds in a
// form no request of this driver writes) says nothing.
struct Echo {
  std::optional<std::string> adr;  // the text, unescaped, as UTF-8
  std::optional<std::string> cid;  // an integer, as its decimal text
};

// The top-level "adr" (a JSON string) and "cid" (a JSON integer) of `json`
// when it is one JSON object: the last of each when one is given twice, as
// the interpreter's json module reads it. A "cid" that is a number with a
// fraction or an exponent, or no number at all, is not read. Text that is
// not one JSON object (nested at most kMaxEchoDepth deep) shows nothing.
inline constexpr int kMaxEchoDepth = 64;
Echo readEcho(std::string_view json);

// Whether `json` is one JSON object, as every reply of the master is: text
// that is not cannot answer a request, whatever it shows.
bool isJsonObject(std::string_view json);

// Whether `request` is a request text as the encoder writes it when the
// caller leaves "cid" at -1.
bool leavesCid(std::string_view request);

// The request text `request` with the "cid" `cid`, when leavesCid(request):
// every other byte stays. Nothing for any other text, a request with a "cid"
// of the caller's own included.
std::optional<std::string> withCid(std::string_view request, std::int64_t cid);

// Whether a reply showing `reply` can be the reply of a request showing
// `request`: every member both show is the same.
bool echoFits(const Echo& reply, const Echo& request);

// A request that settles what a master owes: the read of one item of the
// master's identification (the reads the driver makes at connect), with
// "cid" -1, or 0, 1, ... once every item with -1 is taken, whose reply
// looks like none that the telegrams `taken` show (the owed sends and the
// request in hand). Nothing when there is none: a telegram that shows
// nothing looks like every reply.
std::optional<std::string> settlingRequest(std::span<const Echo> taken);

}  // namespace zentrope::ifm
