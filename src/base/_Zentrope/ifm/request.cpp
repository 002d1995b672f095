// The ifm request layer: one request on a master's data tree through a
// transport's send-receive function, the reply check with its code texts, the
// master identification, and the argument checks every ifm operation shares.
#include "base/_Zentrope/ifm/ifm.hpp"
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/transport/transport.hpp"

#include <array>
#include <string_view>

namespace zentrope::ifm {
namespace {

// The keys of the identification items (kIdentificationNodes), in request
// order.
constexpr std::array<const char*, kIdentificationNodes.size()> kInfoKeys{
    "Product Code", "Serial Number", "Firmware Version", "Bootloader Revision", "Hardware Revision", "Vendor",
    "Device Family"};

std::string_view utf8View(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

[[noreturn]] void raiseType(const std::string& message) { pyclass::raiseBuiltin(PyExc_TypeError, message); }

std::string typeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The inner text of the data object. The callers of this system build it
// from checked integers and hex text; text from elsewhere must still form
// the members of one JSON object, so that it cannot end the object early or
// add to the request outside "data". Characters outside ASCII go as JSON
// escapes, so the request stays ASCII text, as the serial frame needs it.
std::string dataMembers(Call& call, py::handle data) {
  if (data.is_none() || !pyclass::truthy(data)) return {};
  if (!PyUnicode_Check(data.ptr())) raiseType("request data must be a str, not '" + typeName(data) + "'");
  std::string members(utf8View(data));
  // Text the JSON grammar shows to be members (what this system's callers
  // build) needs no round through the json module.
  if (!plainJsonMembers(members)) {
    py::object parsed;
    try {
      parsed = call.global("json").attr("loads")(text("{" + members + "}"));
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_RecursionError)) {
        parsed = py::none();
      } else if (e.matches(PyExc_ValueError)) {
        parsed = py::list();
      } else {
        throw;
      }
    }
    // Nested deeper than the parser recurses, as a reply would be refused.
    if (parsed.is_none()) raiseDriverException(call, py::str("Invalid request data: JSON nested too deeply"));
    if (!PyDict_Check(parsed.ptr()))
      pyclass::raiseBuiltin(PyExc_ValueError, "request data is not a list of JSON members");
  }
  return checkedField([&] { return asciiJson(members); });
}

// One credential as bytes: a str is sent as its UTF-8 encoding. Text that
// has none (a lone surrogate) is refused by the field's name: the encoder's
// own error would carry the whole text in its arguments.
py::bytes credential(Call& call, py::handle item, const char* field) {
  if (PyUnicode_Check(item.ptr())) {
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(item.ptr()));
    if (encoded) return encoded;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    raiseDriverException(call, py::str("Invalid request: the {} is not UTF-8 text").format(field));
  }
  if (PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr()))
    return pyclass::checked(PyBytes_FromObject(item.ptr()));
  raiseType("credentials must be str or bytes, not '" + typeName(item) + "'");
}

py::str buildRequest(Call& call, py::handle adr, py::handle data, py::handle auth, py::handle cid) {
  if (!PyUnicode_Check(adr.ptr())) raiseType("adr must be a str, not '" + typeName(adr) + "'");
  const std::int64_t cidValue = integerField(cid, "cid");
  const std::string members = dataMembers(call, data);
  if (auth.is_none() || !pyclass::truthy(auth)) {
    return text(checkedField([&] { return requestText(cidValue, utf8View(adr), members, nullptr); }));
  }
  py::bytes user = credential(call, auth[py::int_(0)], "user name");
  py::bytes password = credential(call, auth[py::int_(1)], "password");
  const auto span = [](const py::bytes& value) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr())),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
  };
  const Credentials credentials{span(user), span(password)};
  return text(checkedField([&] { return requestText(cidValue, utf8View(adr), members, &credentials); }));
}

// A reply fails unless it is an object whose "code" equals 200.
void checkReply(Call& call, py::handle address, py::handle reply) {
  if (!PyDict_Check(reply.ptr()))
    raiseInvalidReply(call, address, framework::jsonKind(reply) + ", not an object");
  if (!py::reinterpret_borrow<py::dict>(reply).contains(PYC_NAME("code")))
    raiseInvalidReply(call, address, "no \"code\"");
  py::object code = reply[PYC_NAME("code")];
  const int ok = PyObject_RichCompareBool(code.ptr(), py::int_(200).ptr(), Py_EQ);
  if (ok < 0) throw py::error_already_set();
  if (ok == 1) return;
  py::object error = reply.attr(PYC_NAME("get"))(PYC_NAME("error"));
  if (pyclass::truthy(error)) {
    if (!PyUnicode_Check(error.ptr()))
      raiseInvalidReply(call, address, "\"error\" is " + framework::jsonKind(error) + ", not hexadecimal text");
    // int(error, 16), with its own error for text that is not hexadecimal.
    py::object number = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(error, 16);
    pyclass::raise(kolbrandName(call, "IOLinkException"), number, py::none());
  }
  py::object codeText = call.global("IfmIpBaseDriver").attr(PYC_NAME("_getCodeText"))(code);
  py::object exc = kolbrandName(call, "DriverException")(py::str("Request failed for ") + py::str(address) +
                                                         py::str(": ") + py::str(codeText));
  exc.attr(kReplyCodeAttr) = code;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

}  // namespace

// -- shared helpers ------------------------------------------------------------

py::object kolbrandName(Call& call, const char* name) { return call.global("Kolbrand").attr(name); }

void raiseDriverException(Call& call, py::handle message) {
  pyclass::raise(kolbrandName(call, "DriverException"), message);
}

void raiseInvalidReply(Call& call, py::handle address, const std::string& what) {
  raiseDriverException(call, py::str("Invalid reply from {}: {}").format(address, text(what)));
}

namespace {

// `dict[key]`, or nothing when the key is missing; the key's own errors
// (none for a str key) pass.
py::object memberOrNull(py::handle dict, py::handle key) {
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(item);
}

}  // namespace

py::object replyData(Call& call, py::handle address, py::handle reply) {
  if (!PyDict_Check(reply.ptr())) return reply[PYC_NAME("data")];
  py::object data = memberOrNull(reply, PYC_NAME("data"));
  if (!data) raiseInvalidReply(call, address, "no \"data\"");
  return data;
}

py::object replyValue(Call& call, py::handle address, py::handle data) {
  if (!PyDict_Check(data.ptr()))
    raiseInvalidReply(call, address, "\"data\" is " + framework::jsonKind(data) + ", not an object");
  py::object value = memberOrNull(data, PYC_NAME("value"));
  if (!value) raiseInvalidReply(call, address, "\"data\" has no \"value\"");
  return value;
}

py::object frontObject(Call& call) { return kolbrandName(call, "CommonDriverManager").attr(PYC_NAME("iodd")); }

py::object frontLogger(Call& call) { return frontObject(call).attr(PYC_NAME("_logger")); }

std::int64_t integerField(py::handle value, const char* what) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    raiseType(std::string(what) + " must be an integer, not '" + typeName(value) + "'");
  py::object number = pyclass::checked(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0)
    pyclass::raiseBuiltin(PyExc_ValueError, std::string(what) + " " + std::string(py::str(number)) + " out of range");
  return result;
}

BytesField::BytesField(py::handle value, const char* what) {
  // Text and numbers have no buffer; a float's hex() or a str would
  // otherwise reach the device as characters.
  if (!PyObject_CheckBuffer(value.ptr()))
    raiseType(std::string(what) + " must be bytes-like, not '" + typeName(value) + "'");
  if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_SIMPLE) < 0) throw py::error_already_set();
}

BytesField::~BytesField() { PyBuffer_Release(&view_); }

std::span<const std::uint8_t> BytesField::bytes() const {
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len));
}

std::int64_t masterPort(py::handle master, py::handle port) {
  const std::int64_t number = integerField(port, "port");
  const std::int64_t count = integerField(master.attr(PYC_NAME("numPorts")), "numPorts");
  checkedField([&] { checkPort(number, count); });
  return number;
}

py::str text(const std::string& value) {
  return pyclass::checked(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict"));
}

py::object fromHex(py::handle value) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBytes_Type)).attr(PYC_NAME("fromhex"))(value);
}

// -- IfmCommDriver -------------------------------------------------------------------

py::object commGetTlg(Call& call) {
  auto [address, sendRcvFnc, adr, stat, data, auth, cid, noLock] = call.args<8>();
  py::object clock = call.global(PYC_NAME("time")).attr(PYC_NAME("time"));
  py::object t0 = clock();
  py::str request = buildRequest(call, adr, data, auth, cid);
  py::object raw = callKeywords<3, 1>(sendRcvFnc, {address, request, stat}, {PYC_NAME("noLock")}, {noLock});
  // A reply too large, too wide or too deep for any master's is refused
  // before the parser builds it.
  py::object reply =
      transport::loadJson(call, raw, py::dict(), [&](const std::string& why) { raiseInvalidReply(call, address, why); });
  py::object dt = clock() - t0;
  if (pyclass::truthy(stat)) stat.attr(PYC_NAME("receiveDuration")).attr(PYC_NAME("add"))(dt);
  checkReply(call, address, reply);
  return reply;
}

py::object commGetTlgData(Call& call) {
  auto [address, sendRcvFnc, adr, stat, data, auth, cid, noLock] = call.args<8>();
  py::object reply = call.global(PYC_NAME("IfmCommDriver"))
                         .attr(PYC_NAME("_getTlg"))(address, sendRcvFnc, adr, stat, data, auth, cid, noLock);
  return replyData(call, address, reply);
}

py::object commGetTlgValue(Call& call) {
  auto [address, sendRcvFnc, adr, stat, data, auth, cid, noLock] = call.args<8>();
  py::object replyData = call.global(PYC_NAME("IfmCommDriver"))
                             .attr(PYC_NAME("_getTlgData"))(address, sendRcvFnc, adr, stat, data, auth, cid, noLock);
  return replyValue(call, address, replyData);
}

py::object commGetMasterInfo(Call& call) {
  auto [address, sendRcvFnc, stat, noLock] = call.args<4>();
  py::object getValue = call.global("IfmCommDriver").attr(PYC_NAME("_getTlgValue"));
  py::dict info;
  info["Address"] = address;
  for (std::size_t item = 0; item < kIdentificationNodes.size(); ++item) {
    const std::string path = "deviceinfo/" + std::string(kIdentificationNodes[item]) + "/getdata";
    info[kInfoKeys[item]] = getValue(address, sendRcvFnc, text(path), stat, py::arg("noLock") = noLock);
  }
  info["Product Name"] = info["Product Code"];
  return info;
}

py::object ipBaseGetCodeText(Call& call) {
  auto [code] = call.args<1>();
  py::object codes = call.global("IfmIpBaseDriver").attr(PYC_NAME("_codes"));
  // An unhashable code (a reply may carry any JSON value) is simply unknown.
  bool known = false;
  if (PyObject_Hash(code.ptr()) == -1) {
    PyErr_Clear();
  } else {
    const int found = PySequence_Contains(codes.ptr(), code.ptr());
    if (found < 0) throw py::error_already_set();
    known = found == 1;
  }
  if (known) return py::str("{} ({})").format(codes[code][py::int_(0)], code);
  return py::str("code {}").format(code);
}

}  // namespace zentrope::ifm
