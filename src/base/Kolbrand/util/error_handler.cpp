// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec errorHandlerClass() { return ClassSpec("ErrorHandler", {"object"}); }

}  // namespace kolbrand
