// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec ioddVarAccessClass() { return ClassSpec("_IoddVarAccess", {"object"}); }

ClassSpec ioddSysAccessClass() { return ClassSpec("_IoddSysAccess", {"object"}); }

}  // namespace kolbrand
