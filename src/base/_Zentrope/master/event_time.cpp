// Formatting of an event's time stamp as local clock time with milliseconds.
#include "base/_Zentrope/master/event_time.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace zentrope::events {

std::string eventTimeText(double stamp) {
  if (!std::isfinite(stamp)) throw EventTimeError("event time stamp is not a finite number");
  double whole = std::trunc(stamp);
  // nearbyint rounds in the current mode, which the interpreter leaves at
  // round-to-nearest-even; the product is the same double Python would round.
  double millis = std::nearbyint((stamp - whole) * 1000.0);
  if (millis >= 1000.0) {
    whole += 1.0;
    millis -= 1000.0;
  } else if (millis < 0.0) {
    whole -= 1.0;
    millis += 1000.0;
  }
  if (whole < static_cast<double>(std::numeric_limits<std::time_t>::min()) ||
      whole > static_cast<double>(std::numeric_limits<std::time_t>::max()))
    throw EventTimeError("event time stamp out of range for platform time_t");
  const std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) throw EventTimeError("event time stamp has no local time");
  char clock[32];
  const std::size_t used = std::strftime(clock, sizeof clock, "%H:%M:%S.", &local);
  char text[48];
  std::snprintf(text, sizeof text, "%.*s%03d", static_cast<int>(used), clock, static_cast<int>(millis));
  return text;
}

}  // namespace zentrope::events
