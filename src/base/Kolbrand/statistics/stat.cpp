// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec statClass() { return ClassSpec("Stat", {}); }

ClassSpec statMergeClass() { return ClassSpec("StatMerge", {"Stat"}); }

}  // namespace kolbrand
