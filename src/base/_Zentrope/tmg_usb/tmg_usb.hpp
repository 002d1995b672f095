// The TMG family on a USB virtual COM port: the bodies of
// TmgUsbSerialBaseDriver, TmgUsbSerialMasterDriver and TmgUsbSerial. The
// frame cutter they read the line with is plain C++ in framing.hpp.
#pragma once

#include "base/_Zentrope/tmg/tmg.hpp"

namespace zentrope::tmg {

// link.cpp: the serial line of a TMG USB master (writing telegrams,
// reading frames, the stream buffer) and its request/reply exchange
py::object usbSendTMGdata(Call& call);
py::object usbRecvTMG(Call& call);
py::object usbHasData(Call& call);
py::object usbStreamProcessDataStopCmd(Call& call);
py::object usbClearStreamBuffer(Call& call);
py::object usbGetStreamBuffer(Call& call);
py::object usbHasConnectionError(Call& call);
py::object usbSendTMG(Call& call);
py::object usbSendTMGnoLock(Call& call);
// `_processTMG` and `_processTMGmsg`: the shared exchange (tmg/exchange.cpp)
// over the master's own locked and unlocked sends
py::object usbProcessTMG(Call& call);
py::object usbProcessTMGmsg(Call& call);

// master.cpp: the base driver, the master driver's own operations and
// the device driver
py::object usbBaseInit(Call& call);
py::object usbDiscover(Call& call);
py::object usbDiscoveryBlink(Call& call);
py::object usbMasterInit(Call& call);
py::object usbSetPortConfig(Call& call);
py::object usbGetMasterInfo(Call& call);
py::object usbMasterRepr(Call& call);
py::object usbSetTransparentMode(Call& call);
py::object usbSetWriteProcessDataValid(Call& call);

// events.cpp: the event poll and the event queues
py::object usbCheckUpdateEvents(Call& call);
py::object usbReadEvent(Call& call);
py::object usbGetStatusEventAvailable(Call& call);
py::object usbGetMasterEventDef(Call& call);
py::object usbIsMasterEventCode(Call& call);
py::object usbGetMasterEventName(Call& call);
py::object usbGetLostDeviceInfo(Call& call);
py::object usbGetWrongDeviceInfo(Call& call);

// data_storage.cpp: the data storage transfer
py::object usbGetDataStorage(Call& call);
py::object usbSetDataStorage(Call& call);
py::object usbSetDataStorageChunk(Call& call);

}  // namespace zentrope::tmg
