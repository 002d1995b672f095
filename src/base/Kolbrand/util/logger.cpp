// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec loggerClass() { return ClassSpec("Logger", {"object"}); }

}  // namespace kolbrand
