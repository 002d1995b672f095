// The utility foundation of the module: the formatting and file functions,
// the user records and access objects, the repeat timer, the stream table,
// the logger, the error handler and the exception tree. One declaration per
// file of this folder; module.cpp adds them in the module's order. The pure
// codecs below them have headers of their own (hex_text.hpp, mseq.hpp).
#pragma once

#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

// Module functions
void addFormattingFunctions(ModuleBody& m);  // formatting.cpp: equals ... is_list
void addFileFunctions(ModuleBody& m);        // files.cpp: find_line_data ... _convertMatlabFieldName

// Records and access objects
ClassSpec deviceStatusClass();    // device_status.cpp
ClassSpec ioddDevClass();         // iodd_dev.cpp
ClassSpec ioddEventClass();       // iodd_event.cpp
ClassSpec ioddVarAccessClass();   // accessors.cpp
ClassSpec ioddSysAccessClass();   // accessors.cpp
ClassSpec accessLocksClass();     // access_locks.cpp
ClassSpec deviceContentClass();   // device_content.cpp

// The timer and the stream table
ClassSpec repeatTimerClass();             // repeat_timer.cpp
ClassSpec processDataStreamTableClass();  // stream_table.cpp

// Logger, error handler, exception tree (root first)
ClassSpec loggerClass();        // logger.cpp
ClassSpec errorHandlerClass();  // error_handler.cpp
void addExceptions(ModuleBody& m);  // exceptions.cpp

}  // namespace kolbrand
