// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec accessLocksClass() { return ClassSpec("AccessLocks", {"object"}); }

}  // namespace kolbrand
