// One TMG request and its reply, as every transport makes it: the request
// and its expected code from what the caller gave, and the classification of
// a reply that carries another code.
#include "base/_Zentrope/tmg/tmg.hpp"

#include <algorithm>
#include <variant>

namespace zentrope::tmg {
namespace {

// The request's port byte, when the request is long enough to have one.
std::optional<std::uint8_t> requestPort(py::handle request) {
  ByteView view(request);
  if (view.span().size() < kHeadSize) return std::nullopt;
  return view.span()[4];
}

py::str joined(const char* head, py::handle address, py::handle tail) {
  return py::str(py::str(head) + py::str(address) + py::str(": ") + py::str(tail));
}

// The bytes of text that is only pairs of hex digits, as the request
// builders write it; nothing for other text, which `bytes.fromhex` then
// takes with its own rules (blanks between bytes) and its own errors.
std::optional<Bytes> plainHex(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) {
    // Text that has no UTF-8 form (a lone surrogate) is no hex either.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return plainHexBytes(std::string_view(data, static_cast<std::size_t>(size)));
}

py::object fromHex(py::handle text) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBytes_Type)).attr(PYC_NAME("fromhex"))(text);
}

}  // namespace

// Text is decoded here rather than through `bytes.fromhex` when it is plain
// pairs of digits: the same bytes, without a method lookup and call per
// request.
py::object requestBytes(py::handle data) {
  if (!PyUnicode_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
  if (const std::optional<Bytes> bytes = plainHex(data))
    return py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return fromHex(data);
}

py::object expectedCode(py::handle confCode, py::handle request) {
  if (confCode.is_none()) return py::reinterpret_borrow<py::object>(request)[py::int_(3)];
  if (PyUnicode_Check(confCode.ptr())) {
    const std::optional<Bytes> bytes = plainHex(confCode);
    if (bytes && !bytes->empty()) return py::int_(bytes->front());
    return fromHex(confCode)[py::int_(0)];
  }
  return py::reinterpret_borrow<py::object>(confCode);
}

int namedReplyCode(py::handle confCode, py::handle code) {
  if (confCode.is_none()) return kOwnReplyCode;
  // The reply check compares `ret[3] == code`: an int (or anything with
  // `__index__`) within a byte, or a float of such a whole value, can
  // match; anything else matches no byte.
  if (PyFloat_Check(code.ptr())) {
    const double value = PyFloat_AS_DOUBLE(code.ptr());
    if (value >= 0 && value <= 0xFF && value == static_cast<double>(static_cast<int>(value)))
      return static_cast<int>(value);
    return kNoReplyCode;
  }
  PyObject* index = PyNumber_Index(code.ptr());
  if (index == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return kNoReplyCode;
  }
  py::object number = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || value < 0 || value > 0xFF) return kNoReplyCode;
  return static_cast<int>(value);
}

namespace {

// The innermost named code of this thread: `_processTMG` calls nest when an
// override of the exchange makes a request of its own.
thread_local NamedReplyCode* innermostNamedCode = nullptr;

std::string addressText(py::handle address) {
  if (address.is_none()) return {};
  return py::str(address).cast<std::string>();
}

}  // namespace

NamedReplyCode::NamedReplyCode(py::handle master, py::handle address, py::handle request, int code)
    : master_(master.ptr()), address_(addressText(address)), code_(code), outer_(innermostNamedCode) {
  ByteView view(request);
  request_.assign(view.span().begin(), view.span().end());
  innermostNamedCode = this;
}

NamedReplyCode::~NamedReplyCode() { innermostNamedCode = outer_; }

int NamedReplyCode::forExchange(py::handle master, py::handle address, ByteSpan request) {
  const NamedReplyCode* named = innermostNamedCode;
  if (named == nullptr || named->code_ == kOwnReplyCode || named->master_ != master.ptr()) return kOwnReplyCode;
  if (!std::equal(request.begin(), request.end(), named->request_.begin(), named->request_.end()))
    return kOwnReplyCode;
  if (named->address_ != addressText(address)) return kOwnReplyCode;
  return named->code_;
}

py::object finishExchange(const Call& call, py::handle address, py::handle request, py::handle triple,
                          py::handle raiseErr, py::handle errStr, py::handle iodd) {
  py::object result = py::reinterpret_borrow<py::object>(triple);
  if (!pyclass::truthy(raiseErr) || !result[py::int_(0)].is_none()) return result;
  if (pyclass::truthy(errStr)) raiseDriverException(call, errStr);

  py::object rest = result[py::int_(1)];
  ReplyError error = UnexpectedReply{};
  {
    ByteView view(rest);
    error = classifyReply(view.span(), requestPort(request));
  }
  if (const auto* master = std::get_if<MasterError>(&error)) {
    raiseDriverException(call, joined("Unexpected master error code ", address, py::str(py::int_(master->code))));
  }
  if (const auto* ioLink = std::get_if<IoLinkError>(&error)) {
    py::object pair = py::make_tuple(py::int_(ioLink->errorCode), py::int_(ioLink->additionalCode));
    pyclass::raise(call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("IOLinkException")), pair, iodd);
  }
  py::object text = call.global(PYC_NAME("Kolbrand")).attr(PYC_NAME("toHexDelim"))(rest, ".");
  raiseDriverException(call, joined("Unexpected response ", address, text));
}

}  // namespace zentrope::tmg
