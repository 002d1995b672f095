// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec ioddEventClass() { return ClassSpec("IoddEvent", {"object"}); }

}  // namespace kolbrand
