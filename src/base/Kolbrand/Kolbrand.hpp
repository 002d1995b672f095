// tarvix.base.Kolbrand: utilities, exceptions, logger, driver registry and
// communication statistics. Each file adds its classes or functions through
// the declarations here; module.cpp calls them in the module's order.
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

// util/: module functions
void addFormattingFunctions(ModuleBody& m);  // equals ... is_list
void addFileFunctions(ModuleBody& m);        // find_line_data ... _convertMatlabFieldName

// util/: records, access objects, timer, stream table
ClassSpec deviceStatusClass();
ClassSpec ioddDevClass();
ClassSpec ioddEventClass();
ClassSpec ioddVarAccessClass();
ClassSpec ioddSysAccessClass();
ClassSpec accessLocksClass();
ClassSpec deviceContentClass();
ClassSpec repeatTimerClass();
ClassSpec processDataStreamTableClass();

// statistics/
ClassSpec statClass();
ClassSpec statMergeClass();
ClassSpec baseStatisticsClass();
ClassSpec statisticsClass();
ClassSpec masterStatisticsClass();
ClassSpec devStatisticsClass();

// registry/
ClassSpec commonDriverManagerClass();

// util/: logger, error handler, exception tree (root first)
ClassSpec loggerClass();
ClassSpec errorHandlerClass();
void addExceptions(ModuleBody& m);

}  // namespace kolbrand
