// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec commonDriverManagerClass() { return ClassSpec("CommonDriverManager", {"object"}); }

}  // namespace kolbrand
