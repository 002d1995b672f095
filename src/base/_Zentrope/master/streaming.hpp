// Process-data streaming as every master driver inherits it from
// IoddMasterDriver: the sample-time check the families apply, the stream's
// table and PD stream file, the start, the stream timer's tick, the
// collection of samples into table and file, and the stop.
//
// The streaming state lives in the master's __dict__ (`_pdTimer`, `_pdTable`,
// `_pdFile`, `_pdWriter`, `_pdMaxNum`, ...). The family's side of a stream
// (`streamProcessDataStartCmd`, `_hasData`, `parseStreamProcessDataCmd`,
// `streamProcessDataStopCmd`, `readProcessData`, the event-checking pause) is
// reached through attribute lookup, so each family's override answers.
//
// Locks: the start and the stop take `_threadLock`; the tick takes
// `_commThreadLock` with a time-out and collects under it; everything else
// expects its caller to hold the right one.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope::streaming {

// IoddMasterDriver members
py::object isStreamingActive(Call& call);
py::object streamProcessDataStart(Call& call);
py::object streamProcessDataStop(Call& call);
py::object readStreamProcessData(Call& call);
py::object _pdStreamTimerCallback(Call& call);
py::object _checkStreamSetup(Call& call);
py::object _stopPdStreamTimer(Call& call);
py::object _preparePdStream(Call& call);

// Whether `error` is the stop's refusal of a master that does not stream
// (another thread stopped the stream first).
bool stopFoundNoStream(Call& call, const py::error_already_set& error);

}  // namespace zentrope::streaming
