/*
 * Builds the tarvix.base.Kolbrand module body. It imports the standard and third-party modules the
 * module needs, creates one shared urllib3 pool as _http, and adds the formatting and file
 * functions. It then registers the device, statistics, driver-manager, logger and error-handler
 * classes one by one, and adds the exceptions last. PYCLASS_MODULE ties moduleBody to the module
 * name and docstring.
 */
#include "base/Kolbrand/registry/registry.hpp"
#include "base/Kolbrand/statistics/statistics.hpp"
#include "base/Kolbrand/util/util.hpp"

namespace kolbrand {

void moduleBody(ModuleBody& m) {
  m.importFrom("collections", {"deque"});
  m.importModule("time");
  m.importModule("datetime");
  m.importModule("re");
  m.importModule("hashlib");
  m.importModule("threading");
  m.importModule("array");
  m.importModule("traceback");
  m.importModule("sys");
  m.importModule("json");
  m.importModule("ctypes");
  m.importFrom("prettytable", {"PrettyTable"});
  // This import must stay ahead of the _http line, which looks urllib3 up through m.global to
  // build its PoolManager.
  m.importModule("urllib3");

  // The one pooled HTTP client of the process (the driver module downloads
  // the vendor-ID table through it).
  m.set("_http", m.global("urllib3").attr("PoolManager")());

  addFormattingFunctions(m);
  addFileFunctions(m);

  m.cls(deviceStatusClass());
  m.cls(ioddDevClass());
  m.cls(ioddEventClass());
  m.cls(ioddVarAccessClass());
  m.cls(ioddSysAccessClass());
  m.cls(accessLocksClass());
  m.cls(deviceContentClass());
  m.cls(repeatTimerClass());
  m.cls(processDataStreamTableClass());
  m.cls(statClass());
  m.cls(statMergeClass());
  m.cls(baseStatisticsClass());
  m.cls(statisticsClass());
  m.cls(masterStatisticsClass());
  m.cls(devStatisticsClass());
  m.cls(commonDriverManagerClass());
  m.cls(loggerClass());
  m.cls(errorHandlerClass());
  addExceptions(m);
}

}  // namespace kolbrand

PYCLASS_MODULE(Kolbrand, "tarvix.base.Kolbrand",
               "Utilities of the IO-Link driver layer: exceptions, logger, error handler, driver registry and "
               "communication statistics.",
               false, kolbrand::moduleBody)
