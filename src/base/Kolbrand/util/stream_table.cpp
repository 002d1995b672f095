// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec processDataStreamTableClass() { return ClassSpec("ProcessDataStreamTable", {"PrettyTable"}); }

}  // namespace kolbrand
