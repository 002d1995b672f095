// tarvix.base.Kolbrand: utilities, exceptions, logger, driver registry and
// communication statistics. Each subsystem folder adds its classes through
// the functions declared here, called in order by the module body.
#pragma once

#include "pyclass/pyclass.hpp"

namespace kolbrand {

namespace py = pybind11;
using pyclass::Call;
using pyclass::ClassSpec;
using pyclass::ModuleBody;

void moduleBody(ModuleBody& m);

}  // namespace kolbrand
