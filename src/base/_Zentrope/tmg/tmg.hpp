// The TMG master protocol, shared by every TMG family (tmg_usb/, tmg_ip/,
// balluff/): the bodies of TmgMasterDriver, TmgCommDriver and the TMG statics
// of TmgIpBaseDriver, and the small binding helpers every TMG transport
// shares (byte views, the codec's errors, the one request/reply exchange with
// its error classification). Below them the port half (modes and commands,
// the configuration block, activation, device identification, process data)
// and streaming with data storage. The codecs are plain C++: the telegram in
// telegram.hpp, the port telegrams in port_block.hpp, stream telegrams in
// stream_telegram.hpp, the data storage image in ds_image.hpp and what a
// reply is to the sends a master still owes in owed_sends.hpp.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/tmg/ds_image.hpp"
#include "base/_Zentrope/tmg/owed_sends.hpp"
#include "base/_Zentrope/tmg/port_block.hpp"
#include "base/_Zentrope/tmg/telegram.hpp"
#include "base/_Zentrope/transport/owed_replies.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrope::tmg {

// ---------------------------------------------------------------------------
// Binding helpers (support.cpp)

// The bytes of a bytes-like object (bytes, bytearray, a contiguous
// memoryview), borrowed for the life of the view. Anything else fails with
// the interpreter's TypeError, as indexing it would have.
class ByteView {
 public:
  explicit ByteView(py::handle obj);
  ~ByteView();
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  ByteSpan span() const { return span_; }

 private:
  Py_buffer view_{};
  ByteSpan span_;
};

// `obj[start:]`, of the same type as `obj` (bytes stay bytes, bytearray
// stays bytearray).
py::object sliceFrom(py::handle obj, std::size_t start);

// The integer value of a telegram field, or ValueError naming the field when
// it is no integer or lies outside lo..hi: nothing is sent then.
std::int64_t fieldValue(py::handle value, std::string_view name, std::int64_t lo, std::int64_t hi);

// The bytes a caller wants written: any sized sequence of ints 0..255. More
// than `maxCount` items: DriverException `tooLong`; an item that is not a
// byte: ValueError.
Bytes dataBytes(const Call& call, py::handle data, std::size_t maxCount, const char* tooLong);

// A request as the transports receive it: upper-case hex text.
py::str requestText(const Bytes& request);

// A codec error about a request's field, as ValueError: nothing was sent.
[[noreturn]] void raiseFieldError(const codec::Error& error);
// A codec error about a reply, as Kolbrand.DriverException with its text.
[[noreturn]] void raiseReplyError(const Call& call, const codec::Error& error);

// Kolbrand.DriverException(message).
[[noreturn]] void raiseDriverException(const Call& call, py::handle message);

// The front object's logger, or None while no front object is set on
// CommonDriverManager: a log line must never fail a telegram exchange.
py::object frontLogger(const Call& call);

// ---------------------------------------------------------------------------
// The transport contract's shared half (exchange.cpp)

// A request given as hex text turned into bytes (`bytes.fromhex`, so its
// errors are the interpreter's); bytes are used unchanged.
py::object requestBytes(py::handle data);

// The confirmation code a request expects: None gives the request's own
// command code (byte 3), text the first byte of its hex value, anything else
// is the code itself.
py::object expectedCode(py::handle confCode, py::handle request);

// The end of every `_processTMG`: when `raiseErr` is true and the reply
// triple carries no payload (another code came back), raise in this order
// `DriverException(errStr)` when `errStr` is true, the master error
// ("Unexpected master error code <address>: <n>"), the IO-Link error pair
// (IOLinkException(pair, iodd)), else "Unexpected response <address>:
// <hex.hex>". Returns the triple otherwise.
py::object finishExchange(const Call& call, py::handle address, py::handle request, py::handle triple,
                          py::handle raiseErr, py::handle errStr, py::handle iodd);

// The reply code named by a `_processTMG` caller, for the exchange beneath
// it: `expectedCode`'s result as a RequestKey reply code (kOwnReplyCode when
// `confCode` is None, kNoReplyCode for one no byte can equal).
int namedReplyCode(py::handle confCode, py::handle code);

// `_sendTMG` and `_sendTMGnoLock` keep the signature subclasses override,
// so the reply code a `_processTMG` caller named travels beside the call:
// set for the calling thread while `_processTMG` runs its exchange, and
// taken by the exchange of the same master, address and request bytes on
// that thread (another thread, another master or another request, a
// settling one included, sees none). It keeps no Python object: the
// master's identity, the address's text and the request's bytes.
class NamedReplyCode {
 public:
  NamedReplyCode(py::handle master, py::handle address, py::handle request, int code);
  ~NamedReplyCode();
  NamedReplyCode(const NamedReplyCode&) = delete;
  NamedReplyCode& operator=(const NamedReplyCode&) = delete;

  // The code named for the exchange of `request` by `master` (`address`
  // None for a master that is its own line), or kOwnReplyCode.
  static int forExchange(py::handle master, py::handle address, ByteSpan request);

 private:
  const void* master_;
  std::string address_;
  Bytes request_;
  int code_;
  NamedReplyCode* outer_;
};

// ---------------------------------------------------------------------------
// Bodies

// TmgIpBaseDriver statics (reply_check.cpp, master_info.cpp)
py::object processTMGmsg(Call& call);
py::object getMasterInfo(Call& call);
py::object didToNameCode(Call& call);

// TmgMasterDriver (master_driver.cpp)
py::object masterInit(Call& call);
py::object read(Call& call);
py::object write(Call& call);
py::object getNumPorts(Call& call);

// TmgMasterDriver event decoders and TmgCommDriver (events.cpp)
py::object evModeFromRaw(Call& call);
py::object evTypeFromRaw(Call& call);
py::object commInit(Call& call);
py::object processEvent(Call& call);

// ---------------------------------------------------------------------------
// The port half: helpers shared by its files (port_modes.cpp)

// `time.sleep(seconds)`, looked up when called so tests can patch it.
void sleepFor(const Call& call, double seconds);

// `logger.<level>(fmt, *args)` on the front object's logger; nothing while
// no front object is set.
void logLine(const Call& call, const char* level, const char* fmt, std::initializer_list<py::object> args);

// `mode.activated()`; a port without a C/Q mode (None) counts as not
// activated.
bool modeActivated(py::handle mode);

// The first argument of a caught exception, or its class name when it
// carries none.
py::object firstArgument(py::error_already_set& error);

// True for the interpreter's Exception and its subclasses; KeyboardInterrupt
// and SystemExit pass through whoever catches with this.
bool isException(py::error_already_set& error);

// `int.from_bytes(bytes, "big")`, 0 for no bytes.
py::object bigEndian(ByteSpan bytes);

// Port modes and port commands (port_modes.cpp)
py::object cqToRaw(Call& call);
py::object cqFromRaw(Call& call);
py::object getMode(Call& call);
py::object setCommand(Call& call);

// The port configuration block (port_config.cpp)
py::object getPortConfig(Call& call);
py::object setPortConfig(Call& call);
py::object getPortMode(Call& call);
py::object readPortModes(Call& call);

// Port activation (activation.cpp)
py::object activatePortsEx(Call& call);
py::object checkAndReactivateIolinkMode(Call& call);
// The TMG transports' `_activatePorts`: the activation with the policy
// "auto" when the options name none.
py::object activatePorts(Call& call);

// Device identification and device list (device_info.cpp)
py::object getDeviceInfo(Call& call);
py::object getDevices(Call& call);

// Process data (process_data.cpp)
py::object readProcessData(Call& call);
py::object getWriteProcessData(Call& call);
py::object writeProcessData(Call& call);
py::object transferProcessData(Call& call);
py::object getStatusPdInvalid(Call& call);
py::object readProcessDataEx(Call& call);   // _readProcessData
py::object writeProcessDataEx(Call& call);  // _writeProcessData
py::object processPdIn(Call& call);
py::object parsePdPorts(Call& call);
py::object processPDret(Call& call);

// ---------------------------------------------------------------------------
// Streaming and data storage

// `self.disableEventChecking(); try: return step() finally:
// self.enableEventChecking()`: every transport moves a data storage image with
// the master's event polls paused, so no poll answer lands among the chunks.
template <typename Step>
py::object withEventChecksPaused(py::handle self, Step&& step) {
  self.attr(PYC_NAME("disableEventChecking"))();
  py::object result;
  try {
    result = step();
  } catch (...) {
    self.attr(PYC_NAME("enableEventChecking"))();
    throw;
  }
  self.attr(PYC_NAME("enableEventChecking"))();
  return result;
}

// data_storage_image.cpp: the image statics
py::object crc16Xmodem(Call& call);
py::object genDataStorageData(Call& call);
py::object processDataStorageData(Call& call);
py::object genDataStorageChunk(Call& call);
// The content a download is asked to write, checked as the writer reads it:
// a value that does not fit its field of the image (vid, did, chksum, an
// index or subindex, a value longer than 255 bytes, the length field) is
// refused with a ValueError naming the field, where the writer itself would
// fail with a packing error. The transports' setDataStorage run it before
// they take the lock or send anything.
void checkDataStorageContent(const Call& call, py::handle vid, py::handle did, py::handle chksum,
                             py::handle indexList, py::handle dsdata, bool isV3);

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
