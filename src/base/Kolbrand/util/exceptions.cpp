// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

void addExceptions(ModuleBody&) {}

}  // namespace kolbrand
