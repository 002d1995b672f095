// The ifm family's behaviour: the request layer (IfmCommDriver and the reply
// codes), the master logic on the master's data tree (IfmMasterDriver), and
// the IP drivers (IfmIpBaseDriver with its discovery, IfmIpMasterDriver,
// IfmIp) and the USB drivers (IfmUsbSerialBaseDriver,
// IfmUsbSerialMasterDriver). The class tables are in assembly/ifm.cpp; the pure request codec is
// telegram.hpp.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/ifm/telegram.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace zentrope::ifm {

// ---------------------------------------------------------------------------
// Shared helpers (request.cpp)

// `Kolbrand.<name>`, looked up now.
py::object kolbrandName(Call& call, const char* name);
// Raise `Kolbrand.DriverException(message)`.
[[noreturn]] void raiseDriverException(Call& call, py::handle message);
// The registry's front object, `CommonDriverManager.iodd`, and its logger.
py::object frontObject(Call& call);
py::object frontLogger(Call& call);

// Run a codec step; a field it refuses becomes ValueError.
template <typename Step>
auto checkedField(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const codec::Error& error) {
    pyclass::raiseCodecError(error, PyExc_ValueError);
  }
}

// An integer field of a request (port, index, subindex, cid): an int or an
// object with `__index__`, never a bool; TypeError otherwise, ValueError when
// it does not fit 64 bits.
std::int64_t integerField(py::handle value, const char* what);

// The bytes of a bytes-like argument (bytes, bytearray, memoryview, any
// contiguous buffer), borrowed for the scope; TypeError for anything else.
class BytesField {
 public:
  BytesField(py::handle value, const char* what);
  ~BytesField();
  BytesField(const BytesField&) = delete;
  BytesField& operator=(const BytesField&) = delete;
  std::span<const std::uint8_t> bytes() const;

 private:
  Py_buffer view_{};
};

// A port of a connected master for parameter and process-data access:
// 0 <= port < master.numPorts.
std::int64_t masterPort(py::handle master, py::handle port);

// ASCII or UTF-8 text of a C++ string as a Python str.
py::str text(const std::string& value);
// `bytes.fromhex(value)`.
py::object fromHex(py::handle value);

// A reply of the wrong shape: DriverException "Invalid reply from <address>:
// <what>".
[[noreturn]] void raiseInvalidReply(Call& call, py::handle address, const std::string& what);

// `reply["data"]` of a reply, refused with raiseInvalidReply when the reply
// (an object) has no "data". Anything but a dict (what an override of
// `_getTlg` may return) is indexed as it stands.
py::object replyData(Call& call, py::handle address, py::handle reply);

// `data["value"]` of a reply's "data" member, refused with raiseInvalidReply
// unless "data" is an object that has a "value".
py::object replyValue(Call& call, py::handle address, py::handle data);

// The attribute that the reply check sets on the DriverException of a reply
// whose code is not 200: the code itself. The port-count probe ends only on
// such a failure; any other DriverException (HTTP status, transport) fails
// the connect.
inline constexpr const char* kReplyCodeAttr = "replyCode";

// ---------------------------------------------------------------------------
// IfmCommDriver (request.cpp), IfmIpBaseDriver._getCodeText

py::object commGetTlg(Call& call);
py::object commGetTlgData(Call& call);
py::object commGetTlgValue(Call& call);
py::object commGetMasterInfo(Call& call);
py::object ipBaseGetCodeText(Call& call);

// ---------------------------------------------------------------------------
// IfmMasterDriver (master.cpp: ports, modes, request wrappers, rendering;
// access.cpp: parameters and process data; devices.cpp: device list)

py::object masterGetPortMode(Call& call);
py::object masterGetPortConfig(Call& call);
py::object masterSetPortConfig(Call& call);
py::object masterGetNumPorts(Call& call);
py::object masterReadPortModes(Call& call);
py::object masterActivatePorts(Call& call);
py::object masterGetTree(Call& call);
py::object masterGetTlgValue(Call& call);
py::object masterGetTlgData(Call& call);
py::object masterRepr(Call& call);
py::object masterGetMinEventCheckPeriod(Call& call);
py::object masterGetDevAdr(Call& call);
py::object masterGetPortAdr(Call& call);

py::object masterRead(Call& call);
py::object masterWrite(Call& call);
py::object masterReadProcessData(Call& call);
py::object masterWriteProcessData(Call& call);
py::object masterTransferProcessData(Call& call);
py::object masterGetWriteProcessData(Call& call);
py::object masterReadProcessDataFrom(Call& call);  // _readProcessData

py::object masterGetDevices(Call& call);
py::object masterGetDeviceInfo(Call& call);
py::object masterGetLostDeviceInfo(Call& call);

// ---------------------------------------------------------------------------
// IfmIpBaseDriver (ip_base.cpp; discovery.cpp)

py::object ipBaseInit(Call& call);
py::object ipBaseGetMaster(Call& call);
py::object ipBaseGetMasterInfo(Call& call);
py::object ipBaseDiscover(Call& call);
py::object ipBaseDiscoveryBlink(Call& call);
py::object ipBaseGetTlgValue(Call& call);
py::object ipBaseGetTlgData(Call& call);
py::object ipBaseGetTlg(Call& call);
py::object ipBaseSendRcv(Call& call);
py::object ipBaseGetTree(Call& call);

// The address check of the HTTP transport: a str that validAddress accepts,
// else ValueError (TypeError for a non-str).
void checkAddress(py::handle address);

// ---------------------------------------------------------------------------
// IfmIpMasterDriver (ip_master.cpp)

py::object ipMasterInit(Call& call);
py::object ipMasterConnect(Call& call);
py::object ipMasterConnected(Call& call);
py::object ipMasterDisconnect(Call& call);
py::object ipMasterGetMasterInfo(Call& call);
py::object ipMasterGetStatusEventAvailable(Call& call);
py::object ipMasterGetStatusPdInvalid(Call& call);
py::object ipMasterEventCheckingSwitch(Call& call);  // disable/enableEventChecking
py::object ipMasterHasConnectionError(Call& call);
py::object ipMasterGetWrongDeviceInfo(Call& call);
py::object ipMasterGetTlg(Call& call);

// ---------------------------------------------------------------------------
// IfmUsbSerialBaseDriver (usb_base.cpp); IfmUsbSerial has no operation of
// its own beyond the ones it shares with IfmIp.

py::object usbBaseInit(Call& call);
py::object usbBaseDiscover(Call& call);
py::object usbBaseDiscoveryBlink(Call& call);

// ---------------------------------------------------------------------------
// IfmUsbSerialMasterDriver (usb_master.cpp; the frame codec is usb_frame.hpp).
// The status answers of a master without events are IfmIpMasterDriver's.

py::object usbMasterInit(Call& call);
py::object usbMasterGetMasterInfo(Call& call);
py::object usbMasterHasConnectionError(Call& call);
py::object usbMasterGetTlg(Call& call);
py::object usbMasterSendRcv(Call& call);
py::object usbMasterSendRcvLock(Call& call);
py::object usbMasterSendRcvNoLock(Call& call);

// ---------------------------------------------------------------------------
// IfmIp (ip_device.cpp)

py::object ipDeviceInit(Call& call);
py::object ipDeviceConnected(Call& call);
py::object ipDeviceDisconnect(Call& call);
py::object ipDeviceConnect(Call& call);
py::object ipDeviceRead(Call& call);
py::object ipDeviceWrite(Call& call);
py::object ipDeviceReadProcessData(Call& call);
py::object ipDeviceWriteProcessData(Call& call);
py::object ipDeviceTransferProcessData(Call& call);
py::object ipDeviceGetWriteProcessData(Call& call);
py::object ipDeviceSetWriteProcessDataValid(Call& call);
py::object ipDeviceRepr(Call& call);

}  // namespace zentrope::ifm
