// tarvix.base.Kolbrand: utilities, exceptions, logger, driver registry and
// communication statistics. What every file of the module shares: the
// namespace, its aliases and the module body, which module.cpp builds from
// the operations each folder's header declares, in the module's order.
#pragma once

#include "pyclass/pyclass.hpp"

namespace kolbrand {

namespace py = pybind11;
using pyclass::Call;
using pyclass::ClassSpec;
using pyclass::ModuleBody;
using pyclass::checked;
using pyclass::optionalAttr;
using pyclass::snapshot;
using pyclass::truthy;

void moduleBody(ModuleBody& m);

// The folders declare their own operations: util/util.hpp,
// registry/registry.hpp, statistics/statistics.hpp.

}  // namespace kolbrand
