// Formatting and comparison functions of the module.
#include "base/Kolbrand/util/util.hpp"
#include "base/Kolbrand/util/hex_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace kolbrand {
namespace {

// A contiguous run of unsigned bytes borrowed from `bytes`, `bytearray` or a
// one-dimensional memoryview of format "B". Iterating these yields exactly
// their bytes as integers 0..255, so their text can be made without the
// per-element formatting. Subclasses may iterate differently and are left
// to the general path, as are strided or released views.
class ByteRun {
 public:
  explicit ByteRun(PyObject* obj) {
    if (PyBytes_CheckExact(obj)) {
      set(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    } else if (PyByteArray_CheckExact(obj)) {
      set(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
    } else if (PyMemoryView_Check(obj)) {
      if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();  // the general path reports it as iteration does
        return;
      }
      held_ = true;
      const bool unsignedBytes = view_.format == nullptr || std::string_view(view_.format) == "B";
      if (view_.ndim == 1 && view_.itemsize == 1 && unsignedBytes && (view_.strides == nullptr || view_.strides[0] == 1))
        set(view_.buf, view_.len);
    }
  }
  ~ByteRun() {
    if (held_) PyBuffer_Release(&view_);
  }
  ByteRun(const ByteRun&) = delete;
  ByteRun& operator=(const ByteRun&) = delete;

  const std::optional<std::span<const std::uint8_t>>& bytes() const { return bytes_; }

 private:
  void set(const void* data, Py_ssize_t size) {
    bytes_ = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  }
  Py_buffer view_{};
  bool held_ = false;
  std::optional<std::span<const std::uint8_t>> bytes_;
};

// ASCII content of an exact str, or nothing (a str subclass may override
// `join` or `+`, and non-ASCII text is rare enough for the general path).
std::optional<std::string_view> asciiText(PyObject* obj) {
  if (!PyUnicode_CheckExact(obj) || PyUnicode_READY(obj) < 0 || !PyUnicode_IS_ASCII(obj)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
}

// `lead` followed by the hex text of `bytes` with `delim` between bytes, made
// straight into a new compact ASCII str.
py::str hexText(std::string_view lead, std::span<const std::uint8_t> bytes, std::string_view delim) {
  const auto limit = static_cast<std::size_t>(PY_SSIZE_T_MAX) - lead.size();
  const auto length = hex::delimitedLength(bytes.size(), delim.size(), limit);
  if (!length) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(lead.size() + *length), 127);
  if (!text) throw py::error_already_set();
  char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
  if (!lead.empty()) std::memcpy(out, lead.data(), lead.size());
  hex::writeDelimited(bytes, delim, out + lead.size());
  return py::reinterpret_steal<py::str>(text);
}

// The text of a byte value 0..255, made once and kept for the process (the
// objects are immutable and never released).
py::handle byteDigits(std::uint8_t value) {
  static std::array<PyObject*, 256> texts{};
  PyObject*& text = texts[value];
  if (text == nullptr) {
    const std::uint8_t one[1] = {value};
    const std::string digits = hex::delimited(one);
    text = PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size()));
    if (text == nullptr) throw py::error_already_set();
  }
  return text;
}

// format(element, "02X") of one element; plain ints and bools of byte range
// (whose formatting cannot be overridden) take the ready-made text.
py::object formatElement(py::handle element) {
  PyObject* obj = element.ptr();
  if (obj == Py_True || obj == Py_False) return py::reinterpret_borrow<py::object>(byteDigits(obj == Py_True));
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(obj, &overflow);
    if (overflow == 0 && value >= 0 && value <= 255)
      return py::reinterpret_borrow<py::object>(byteDigits(static_cast<std::uint8_t>(value)));
    PyErr_Clear();
  }
  return checked(PyObject_Format(obj, PYC_NAME("02X").ptr()));
}

// format(element, "02X") of every element of `arr`, in iteration order. An
// element's `__format__` may change `arr`: the walk is over a snapshot.
py::list formattedElements(py::handle arr) {
  py::list pieces;
  for (py::handle element : snapshot(arr)) pieces.append(formatElement(element));
  return pieces;
}

py::object toHexDelim(Call& call) {
  auto [arr, delim] = call.args<2>();
  if (const auto delimText = asciiText(delim.ptr())) {
    ByteRun run(arr.ptr());
    if (run.bytes()) return hexText({}, *run.bytes(), *delimText);
  }
  if (PyUnicode_CheckExact(delim.ptr())) {
    py::list pieces = formattedElements(arr);
    return checked(PyUnicode_Join(delim.ptr(), pieces.ptr()));
  }
  py::object join = delim.attr(PYC_NAME("join"));
  return join(formattedElements(arr));
}

py::object toHex(Call& call) {
  auto [arr, pre] = call.args<2>();
  ByteRun run(arr.ptr());
  py::object digits;
  if (run.bytes()) {
    if (const auto preText = asciiText(pre.ptr())) return hexText(*preText, *run.bytes(), {});
    digits = hexText({}, *run.bytes(), {});
  } else {
    PyObject* joined = PyUnicode_Join(PYC_NAME("").ptr(), formattedElements(arr).ptr());
    if (!joined) throw py::error_already_set();
    digits = py::reinterpret_steal<py::object>(joined);
  }
  return checked(PyNumber_Add(pre.ptr(), digits.ptr()));
}

py::object richCompare(Call& call, int op) {
  auto [a, b] = call.args<2>();
  return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

py::object undefIfNone(Call& call) {
  auto [obj] = call.args<1>();
  if (obj.is_none()) return py::str("undefined");
  return obj;
}

py::object isList(Call& call) {
  auto [obj] = call.args<1>();
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return py::bool_(true);
  const int found = checked(PyObject_IsInstance(obj.ptr(), call.global("array").attr("array").ptr()));
  return py::bool_(found != 0);
}

// The traceback text of the exception the calling thread is handling. This
// function has no frame of its own, so only the caller's frame is dropped
// from the stack: the traceback part starts again at that frame.
py::object formatException(Call& call) {
  py::object traceback = call.global("traceback");
  py::object sys = call.global("sys");
  py::object stack = traceback.attr("format_stack")();
  PyObject* outer = PySequence_GetSlice(stack.ptr(), 0, -1);
  if (!outer) throw py::error_already_set();
  py::list entries = py::reinterpret_steal<py::list>(outer);
  py::object tb = sys.attr("exc_info")()[py::int_(2)];
  entries.attr("extend")(traceback.attr("format_tb")(tb));
  py::object type = sys.attr("exc_info")()[py::int_(0)];
  py::object value = sys.attr("exc_info")()[py::int_(1)];
  entries.attr("extend")(traceback.attr("format_exception_only")(type, value));
  py::object text = py::str("Traceback (most recent call last):\n") + py::str("").attr("join")(entries);
  return checked(PySequence_GetSlice(text.ptr(), 0, -1));
}

}  // namespace

void addFormattingFunctions(ModuleBody& m) {
  m.function("equals", "obj1, obj2", [](Call& c) { return richCompare(c, Py_EQ); }, "Equals.");
  m.function("notequals", "obj1, obj2", [](Call& c) { return richCompare(c, Py_NE); }, "Not equals.");
  m.function("toHex", "arr, pre='0x'", toHex, "Convert byte array to hex string '0x...'");
  m.function("toHexDelim", "arr, delim=''", toHexDelim, "Format bytes into hex format AB.CD.EF");
  m.function("undefIfNone", "obj, /", undefIfNone, "Returns x if not None, else 'undefined'");
  m.function("format_exception", "e, /", formatException);
  m.function("is_list", "obj, /", isList);
}

}  // namespace kolbrand
