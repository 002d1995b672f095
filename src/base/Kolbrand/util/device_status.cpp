// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec deviceStatusClass() { return ClassSpec("DeviceStatus", {}); }

}  // namespace kolbrand
