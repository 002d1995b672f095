#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

void moduleBody(ModuleBody&) {}

}  // namespace kolbrand

PYCLASS_MODULE(Kolbrand, "tarvix.base.Kolbrand",
               "Utilities of the IO-Link driver layer: exceptions, logger, error handler, driver registry and "
               "communication statistics.",
               false, kolbrand::moduleBody)
