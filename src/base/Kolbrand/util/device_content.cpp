// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec deviceContentClass() { return ClassSpec("DeviceContent", {"object"}); }

}  // namespace kolbrand
