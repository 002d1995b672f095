// The static Direct Parameter page 1 operations of Zentrope: each converts
// its arguments, calls the codec of page1.hpp and builds the dictionaries
// and texts. A codec error becomes the interpreter's error for it: a page too
// short to decode an IndexError, a length that cannot be encoded a
// ValueError.
#include "base/_Zentrope/framework/framework.hpp"
#include "base/_Zentrope/framework/page1.hpp"

#include <vector>

namespace zentrope::framework {
namespace {

// An integer argument, as Python's `&` and `>>` would take it: TypeError for
// anything without `__index__` (floats included).
long long integerArg(py::handle value) {
  py::object index = checked(PyNumber_Index(value.ptr()));
  const long long result = PyLong_AsLongLong(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

std::uint8_t octet(long long value) {
  if (value < 0 || value > 0xFF) pyclass::raiseBuiltin(PyExc_ValueError, "bytes must be in range(0, 256)");
  return static_cast<std::uint8_t>(value);
}

// The page's octets: bytes and byte arrays as they are, a text's characters
// by their code points, any other iterable item by item.
std::vector<std::uint8_t> pageOctets(py::handle page) {
  std::vector<std::uint8_t> octets;
  if (PyBytes_Check(page.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(page.ptr()));
    octets.assign(data, data + PyBytes_GET_SIZE(page.ptr()));
  } else if (PyByteArray_Check(page.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(page.ptr()));
    octets.assign(data, data + PyByteArray_GET_SIZE(page.ptr()));
  } else if (PyUnicode_Check(page.ptr())) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(page.ptr());
    octets.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) octets.push_back(octet(PyUnicode_ReadChar(page.ptr(), i)));
  } else {
    // An item's `__index__` may change the caller's sequence.
    for (py::handle item : snapshot(page)) octets.push_back(octet(integerArg(item)));
  }
  return octets;
}

template <typename Body>
auto withCodecErrors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const page1::Error& e) {
    pyclass::raiseBuiltin(
        e.kind() == page1::Error::Kind::PageTooShort ? PyExc_IndexError : PyExc_ValueError, e.what());
  }
}

py::dict pdLengthDict(const page1::PdLength& length, bool isPdIn) {
  py::dict result;
  result["Type"] = py::str(page1::pdLengthType(length));
  result["Byte Length"] = py::int_(length.byteLength);
  if (isPdIn) result["SIO Supported"] = py::bool_(length.sio);
  return result;
}

py::object mSequenceCapability(Call& c, int capability, int pdInBytes, int pdOutBytes) {
  return c.global(PYC_NAME("Kolbrand"))
      .attr(PYC_NAME("parseMseqCapability"))(capability, pdInBytes, pdOutBytes);
}

bool equalsInt(py::handle value, long number) { return py::reinterpret_borrow<py::object>(value).equal(py::int_(number)); }

}  // namespace

// No process data (any false length) encodes as 0, SIO flag or not.
py::object encodePdLength(Call& c) {
  auto [pdLen, sio] = c.args<2>();
  if (!truthy(pdLen)) return py::int_(0);
  const long long bits = integerArg(pdLen);
  const bool withSio = truthy(sio);
  return py::int_(withCodecErrors([&] { return page1::encodePdLength(bits, withSio); }));
}

py::object parsePdLength(Call& c) {
  auto [pdLen, isPdIn] = c.args<2>();
  const page1::PdLength length = page1::decodePdLength(integerArg(pdLen));
  return py::make_tuple(pdLengthDict(length, truthy(isPdIn)), length.bitLength);
}

py::object parseCycleTime(Call& c) {
  auto [cycleTime] = c.args<1>();
  return py::str(page1::cycleTimeText(integerArg(cycleTime)));
}

py::object parseIolRev(Call& c) {
  auto [val] = c.args<1>();
  return py::str(page1::revisionText(integerArg(val)));
}

py::object toStr(Call& c) {
  auto [obj] = c.args<1>();
  if (PyUnicode_Check(obj.ptr())) return obj;
  return obj.attr(PYC_NAME("decode"))();
}

// With subIdx 0 the whole page: (page dict, PD in octets, PD out octets).
// Otherwise the page holds the one octet of that subindex (address + 1) and
// the decoded value comes back bare.
py::object parseDirectParameterPage(Call& c) {
  auto [page, subIdx] = c.args<2>();
  const std::vector<std::uint8_t> octets = pageOctets(page);

  if (equalsInt(subIdx, 0)) {
    const page1::Page decoded = withCodecErrors([&] { return page1::decodePage(octets); });
    const int pdIn = decoded.processDataIn.byteLength;
    const int pdOut = decoded.processDataOut.byteLength;
    py::dict result;
    result["Device ID"] = py::int_(decoded.deviceId);
    result["Vendor ID"] = py::int_(decoded.vendorId);
    result["IO-Link Version ID"] = py::str(page1::revisionText(decoded.revisionId));
    result["Master Cycle Time"] = py::str(page1::cycleTimeText(decoded.masterCycleTime));
    result["Min Cycle Time"] = py::str(page1::cycleTimeText(decoded.minCycleTime));
    result["Process Data Input Length"] = pdLengthDict(decoded.processDataIn, true);
    result["Process Data Output Length"] = pdLengthDict(decoded.processDataOut, false);
    result["Frame Capability"] = mSequenceCapability(c, decoded.mSequenceCapability, pdIn, pdOut);
    return py::make_tuple(result, pdIn, pdOut);
  }

  if (octets.empty()) pyclass::raiseBuiltin(PyExc_IndexError, "Direct Parameter page is empty");
  const std::uint8_t val = octets.front();
  if (equalsInt(subIdx, 2) || equalsInt(subIdx, 3)) return py::str(page1::cycleTimeText(val));
  if (equalsInt(subIdx, 4)) return mSequenceCapability(c, val, 0, 0);
  if (equalsInt(subIdx, 5)) return py::str(page1::revisionText(val));
  if (equalsInt(subIdx, 6)) return pdLengthDict(page1::decodePdLength(val), true);
  if (equalsInt(subIdx, 7)) return pdLengthDict(page1::decodePdLength(val), false);
  return py::int_(val);
}

}  // namespace zentrope::framework
