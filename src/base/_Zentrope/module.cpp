#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope {

void moduleBody(ModuleBody&) {}

}  // namespace zentrope

PYCLASS_MODULE(_Zentrope, "tarvix.base._Zentrope", "IO-Link master drivers.", true, zentrope::moduleBody)
