// The time text of an IO-Link event: the local time of its time stamp as
// "HH:MM:SS.mmm". Plain C++, no interpreter: the binding converts the stamp.
#pragma once

#include <stdexcept>
#include <string>

namespace zentrope::events {

// A time stamp that has no local time (not finite, or beyond time_t).
class EventTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stamp (seconds since the epoch) is rounded to the nearest millisecond
// first, a half going to the even neighbour, and the clock time and the
// milliseconds are both taken from that rounded instant: 27.9996 s reads
// "...:28.000", never "...:27.1000".
std::string eventTimeText(double stamp);

}  // namespace zentrope::events
