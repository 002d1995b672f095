// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec repeatTimerClass() { return ClassSpec("RepeatTimer", {"threading.Timer"}); }

}  // namespace kolbrand
