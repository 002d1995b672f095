// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec ioddDevClass() { return ClassSpec("IoddDev", {}); }

}  // namespace kolbrand
