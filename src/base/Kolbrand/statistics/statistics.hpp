// Communication statistics: the record of one statistic (`Stat`), the merge of
// several (`StatMerge`), the process-wide store (`BaseStatistics`,
// `Statistics`) and its per-master and per-device views. Each class is
// declared and built in its file; the helpers they share are in support.hpp.
#pragma once

#include "base/Kolbrand/Kolbrand.hpp"

namespace kolbrand {

ClassSpec statClass();       // stat.cpp
ClassSpec statMergeClass();  // stat.cpp

ClassSpec baseStatisticsClass();  // statistics.cpp
ClassSpec statisticsClass();      // statistics.cpp

ClassSpec masterStatisticsClass();  // views.cpp
ClassSpec devStatisticsClass();     // views.cpp

}  // namespace kolbrand
