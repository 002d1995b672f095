// The simulated master's side of process-data streaming and its data
// storage: the family contract of a stream (limits, start and stop commands,
// the sample queue that a generator timer fills) and the per-port data
// storage content with the three data-storage commands and their events.
//
// Streaming state: `_pdStreamTimer` (the generator `RepeatTimer` while a
// hardware-mode stream runs) and `_pdStreamData` (its queue of samples, None
// as the end mark), both in the master's __dict__. Data storage state:
// `_dataStorage`, one entry per port (None or the six-item content).
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"

namespace zentrope::sim {

// streaming.cpp: SimMasterCore members
py::object getStreamingSpec(Call& call);
py::object streamProcessDataStartCmd(Call& call);
py::object _pdGenStreamTimerCallback(Call& call);
py::object _hasData(Call& call);
py::object parseStreamProcessDataCmd(Call& call);
py::object streamProcessDataStopCmd(Call& call);

// data_storage.cpp: SimMasterCore members
py::object dataStorageCommand(Call& call);
py::object getDataStorage(Call& call);
py::object setDataStorage(Call& call);
py::object _isDsInvalid(Call& call);

}  // namespace zentrope::sim
