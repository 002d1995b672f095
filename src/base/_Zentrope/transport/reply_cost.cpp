// The cost checks of a master's answer on Python objects: the size of a
// body, the values of a JSON text and the lines of a page, each checked
// before the interpreter builds the objects they would become.
#include "base/_Zentrope/transport/reply_bounds.hpp"
#include "base/_Zentrope/transport/transport.hpp"

namespace zentrope::transport {
namespace {

// `refuse` raises; this is for the compiler and for a refusal that forgot to.
[[noreturn]] void refused(const Refusal& refuse, const std::string& why) {
  refuse(why);
  pyclass::raiseBuiltin(PyExc_ValueError, why);
}

// The reason from `check` run over the characters of a str, as the
// interpreter stores them (borrowed from `text` for the call).
template <typename Check>
auto overText(py::handle text, Check check) {
  if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
  const void* data = PyUnicode_DATA(text.ptr());
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
  switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND:
      return check(bounds::Latin1(static_cast<const std::uint8_t*>(data), length));
    case PyUnicode_2BYTE_KIND:
      return check(bounds::Ucs2(static_cast<const std::uint16_t*>(data), length));
    default:
      return check(bounds::Ucs4(static_cast<const std::uint32_t*>(data), length));
  }
}

}  // namespace

void checkAnswerSize(py::handle body, const Refusal& refuse) {
  const Py_ssize_t size = PyObject_Length(body.ptr());
  if (size < 0) throw py::error_already_set();
  const std::string why = bounds::sizeCost(static_cast<std::size_t>(size));
  if (!why.empty()) refused(refuse, why);
}

py::object loadJson(const Call& call, py::handle raw, const py::dict& kwargs, const Refusal& refuse) {
  py::object json = call.global(PYC_NAME("json"));
  py::object text = py::reinterpret_borrow<py::object>(raw);
  if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr())) {
    checkAnswerSize(raw, refuse);
    // As `json.loads` reads bytes: UTF-8, -16 or -32 by their first bytes.
    py::object encoding = json.attr("detect_encoding")(raw);
    text = raw.attr(PYC_NAME("decode"))(encoding, "surrogatepass");
  }
  if (PyUnicode_Check(text.ptr())) {
    const std::string why = overText(text, [](auto units) { return bounds::jsonCost(units); });
    if (!why.empty()) refused(refuse, why);
  }
  try {
    return json.attr(PYC_NAME("loads"))(text, **kwargs);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RecursionError)) throw;
  }
  refused(refuse, "JSON nested too deeply");
}

py::object pageLines(py::handle text, const Refusal& refuse) {
  if (PyUnicode_Check(text.ptr())) {
    const std::size_t lines = overText(text, [](auto units) { return bounds::lineCount(units); });
    const std::string why = bounds::linesCost(lines);
    if (!why.empty()) refused(refuse, why);
  }
  return text.attr(PYC_NAME("splitlines"))();
}

}  // namespace zentrope::transport
