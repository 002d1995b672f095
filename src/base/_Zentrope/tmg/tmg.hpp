// The TMG master protocol: the bodies of TmgMasterDriver, TmgCommDriver and
// the TMG statics of TmgIpBaseDriver, and the small binding helpers every TMG
// transport shares (byte views, the codec's errors, the one request/reply
// exchange with its error classification). The telegram codec itself is
// plain C++ in telegram.hpp.
#pragma once

#include "base/_Zentrope/_Zentrope.hpp"
#include "base/_Zentrope/tmg/telegram.hpp"

#include <string_view>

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

// ---------------------------------------------------------------------------
// Bodies

// TmgIpBaseDriver statics (reply_check.cpp, master_info.cpp)
py::object processTMGmsg(Call& call);
py::object getMasterInfo(Call& call);
py::object didToNameCode(Call& call);

// TmgUsbSerialMasterDriver's request/reply path over its own send operations
// (exchange.cpp)
py::object usbProcessTMG(Call& call);
py::object usbProcessTMGmsg(Call& call);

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

}  // namespace zentrope::tmg
