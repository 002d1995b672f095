// Placeholder until this part of the module is built.
#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec baseStatisticsClass() { return ClassSpec("BaseStatistics", {}); }

ClassSpec statisticsClass() { return ClassSpec("Statistics", {"BaseStatistics"}); }

ClassSpec masterStatisticsClass() { return ClassSpec("MasterStatistics", {"BaseStatistics"}); }

ClassSpec devStatisticsClass() { return ClassSpec("DevStatistics", {"BaseStatistics"}); }

}  // namespace kolbrand
