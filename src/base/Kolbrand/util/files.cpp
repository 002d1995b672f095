// Module functions that read facts out of files, XML elements, web-page
// lines and the M-sequence capability octet, and turn device-description
// names into identifiers.
#include "base/Kolbrand/util/util.hpp"
#include "base/Kolbrand/util/mseq.hpp"

#include <cstdint>

namespace kolbrand {
namespace {

// `operator.index(obj)` as a C++ size: integers only, like `range()`.
Py_ssize_t toIndex(py::handle obj) {
  py::object index = checked(PyNumber_Index(obj.ptr()));
  const Py_ssize_t value = PyLong_AsSsize_t(index.ptr());
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

py::object item(const py::object& seq, Py_ssize_t i) { return seq[py::int_(i)]; }

bool contains(const py::object& text, const py::object& part) {
  return py::int_(text.attr("find")(part)) >= py::int_(0);
}

// Index arithmetic saturated at the ends of Py_ssize_t: the caller's
// `addLines` and `maxLines` may be any size, and an index that far out is
// past the last line (or before the first) either way.
Py_ssize_t plus(Py_ssize_t a, Py_ssize_t b) {
  Py_ssize_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
  return r;
}

Py_ssize_t minus(Py_ssize_t a, Py_ssize_t b) {
  Py_ssize_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
  return r;
}

// A line index past the last line means "no such line": the value cannot be
// found there, and the search goes on (a web page that ends early is not an
// error of the caller's).
py::object findLineData(Call& c) {
  auto [given, name, addLinesArg, prefix, suffix, maxLinesArg] = c.args<6>();
  // A line's `__contains__`, `find` or `__add__` may change the caller's list.
  const py::object lines = snapshot(given);
  const Py_ssize_t addLines = toIndex(addLinesArg);
  const Py_ssize_t maxLines = toIndex(maxLinesArg);
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(lines));

  const Py_ssize_t end = minus(count, addLines);
  for (Py_ssize_t i = 0; i < end; ++i) {
    if (!contains(item(lines, i), name)) continue;
    for (Py_ssize_t k = 0; k < maxLines; ++k) {
      const Py_ssize_t first = plus(plus(i, addLines), k);
      if (first >= count) break;
      py::object text = item(lines, first);
      const Py_ssize_t found = toIndex(text.attr("find")(prefix));
      if (found < 0) continue;
      const Py_ssize_t start = found + static_cast<Py_ssize_t>(py::len(prefix));
      for (Py_ssize_t j = 0; j < maxLines; ++j) {
        const Py_ssize_t stop = toIndex(text.attr("find")(suffix, start));
        if (stop >= 0) return text[py::slice(start, stop, 1)].attr("strip")();
        const Py_ssize_t next = plus(plus(first, j), 1);
        if (next >= count) break;
        text = text + item(lines, next);
      }
    }
  }
  return py::none();
}

py::object filesha256(Call& c) {
  auto [filename, blockSize] = c.args<2>();
  // A size of 0 would hash nothing, a negative one the whole file at once.
  if (blockSize <= py::int_(0)) pyclass::raiseBuiltin(PyExc_ValueError, "blockSize must be greater than 0");
  py::object hash = c.global("hashlib").attr("sha256")();
  py::object file = c.global("open")(filename, "rb");
  try {
    py::object read = file.attr("read");
    py::object update = hash.attr("update");
    for (;;) {
      py::object block = read(blockSize);
      if (!truthy(block)) break;
      update(block);
    }
  } catch (...) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
      // The first failure is the one worth reporting.
    }
    throw;
  }
  file.attr("close")();
  return hash.attr("digest")();
}

py::object namespaceOf(Call& c, py::handle text) {
  py::object match = c.global("re").attr("match")("\\{.*\\}", text);
  if (match.is_none()) return py::str("");
  return match.attr("group")(0);
}

py::object getRootNamespace(Call& c) {
  auto [element] = c.args<1>();
  return namespaceOf(c, element.attr("tag"));
}

py::object getRootSchema(Call& c) {
  auto [element] = c.args<1>();
  for (py::handle attrName : snapshot(element.attr("attrib"))) {
    py::object ns = namespaceOf(c, attrName);
    if (py::reinterpret_borrow<py::object>(attrName).equal(ns + py::str("schemaLocation"))) return ns;
  }
  return py::str("");
}

py::dict sequenceDict(const mseq::Sequence& s, bool withRecovery) {
  py::dict d;
  d["type"] = s.type ? py::object(py::str(s.type->data(), s.type->size())) : py::object(py::none());
  d["IsduByteLength"] = py::int_(s.isduByteLength);
  if (withRecovery) d["MinRecoveryBitTime"] = py::int_(s.minRecoveryBitTime);
  return d;
}

py::object parseMseqCapability(Call& c) {
  auto [mSeqCap, pdIn, pdOut] = c.args<3>();
  py::object cap = mSeqCap;
  py::object zero = py::int_(0);
  py::object two = py::int_(2);

  // Every field sits in the low octet; masking first keeps the interpreter's
  // own TypeError for a capability that is not an integer.
  const std::uint8_t octet[1] = {static_cast<std::uint8_t>(toIndex(cap & py::int_(0xFF)))};
  const mseq::Capability decoded = mseq::decode(octet);

  py::dict operate;
  if (pdIn.equal(zero) && pdOut.equal(zero)) {
    // Without process data the OPERATE code (bits 1 to 3) names the type.
    operate = sequenceDict(mseq::operateWithoutProcessData(decoded.operateCode), false);
  } else if (pdIn > two || pdOut > two) {
    operate["type"] = py::str("TYPE_1_1/1_2");
    operate["IsduByteLength"] = two;
  } else {
    py::object b = py::int_(pdIn > zero ? 1 : 0);
    py::object cOut = py::int_(pdOut > zero ? 1 : 0);
    py::object n = pdIn + (pdOut + two + b) * cOut;
    operate["type"] = py::str("TYPE_2_") + py::str(n);
    operate["IsduByteLength"] = py::int_(1);
  }

  py::dict preoperate = sequenceDict(decoded.preoperate, true);
  py::dict result;
  result["IsduSupport"] = py::bool_(decoded.isduSupported);
  result["Operate"] = operate;
  result["Preoperate"] = preoperate;
  return result;
}

py::object convertToAscii(Call& c) {
  auto [aName] = c.args<1>();
  static constexpr const char* kReplacements[][2] = {
      {"ä", "ae"}, {"ö", "oe"}, {"ü", "ue"}, {"Ä", "Ae"}, {"Ö", "Oe"}, {"Ü", "Ue"},
      {"ß", "ss"}, {"é", "e"},  {"è", "e"},  {"á", "a"},  {"à", "a"},
  };
  py::object text = aName;
  for (const auto& [from, to] : kReplacements) text = text.attr("replace")(from, to);
  return text;
}

py::object convertMatlabFieldName(Call& c) {
  auto [aName, subIdx] = c.args<2>();
  py::object name = aName.attr("replace")("\\", "_");
  name = c.global("_convertToAscii")(name);
  name = c.global("re").attr("sub")("[^a-zA-Z0-9_]", "_", name);
  // A MATLAB field name must begin with a letter; when the caller knows the
  // subindex, a name that cannot be one is replaced by a neutral field name.
  if (!subIdx.is_none() && !truthy(c.global("re").attr("match")("[a-zA-Z]", name)))
    return py::str("field_%s").attr("__mod__")(py::make_tuple(subIdx));
  return name;
}

}  // namespace

void addFileFunctions(ModuleBody& m) {
  m.function("find_line_data", "lines, name, addLines, prefix, suffix, maxLines=3", findLineData,
             "Find data in string line.");
  m.function("filesha256", "filename, blockSize=1048576", filesha256, "Get sha256 of file.");
  m.function("getRootNamespace", "element, /", getRootNamespace, "Get name space of a root node");
  m.function("getRootSchema", "element, /", getRootSchema, "Get schema of a root node");
  m.function("parseMseqCapability", "mSeqCap, pdIn, pdOut", parseMseqCapability,
             "Parse M-Sequence capability.\n\nReturns:\n    dict of\n        * 'IsduSupport' (bool)\n"
             "        * 'Operate' (int)\n        * 'Preoperate' (dict)\n            * 'type' (str)\n"
             "            * 'IsduByteLength' (int)\n            * 'MinRecoveryBitTime' (int)\n    ");
  m.function("_convertToAscii", "aName, /", convertToAscii, "Convert UTF8 to ASCII, i.e. replace ö with oe ...");
  m.function("_convertMatlabFieldName", "aName, subIdx=None", convertMatlabFieldName,
             "Convert field name to Matlab style");
}

}  // namespace kolbrand
