// tarvix.base._Zentrope: the IO-Link master drivers. Each subsystem folder
// adds its classes through the functions declared here, called in order by
// the module body.
#pragma once

#include "pyclass/pyclass.hpp"

namespace zentrope {

namespace py = pybind11;
using pyclass::Call;
using pyclass::ClassSpec;
using pyclass::ModuleBody;

void moduleBody(ModuleBody& m);

}  // namespace zentrope
