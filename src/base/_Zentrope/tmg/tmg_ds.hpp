// TmgMasterDriver's process-data streaming and data storage: the bodies of
// the streaming limits, the stream start and the stream telegram decoder,
// the data storage image statics and the data storage transfer. The codecs
// they call are plain C++ in stream_telegram.hpp and ds_image.hpp.
#pragma once

#include "base/_Zentrope/tmg/ds_image.hpp"
#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {

// data_storage_image.cpp: the image statics
py::object crc16Xmodem(Call& call);
py::object genDataStorageData(Call& call);
py::object processDataStorageData(Call& call);
py::object genDataStorageChunk(Call& call);

// data_storage.cpp: the transfer
py::object dataStorageCommand(Call& call);
py::object readDataStorage(Call& call);
py::object readDataStorageChunk(Call& call);
py::object writeDataStorage(Call& call);

// streaming.cpp: process-data streaming
py::object getStreamingSpec(Call& call);
py::object streamProcessDataStartCmd(Call& call);
py::object parseStreamProcessDataCmd(Call& call);

}  // namespace zentrope::tmg
