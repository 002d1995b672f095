/*
 * Turns a def-style parameter text into interned names, a positional-only boundary, an optional
 * `*args` name and the texts of the trailing defaults, and then answers keyword lookups, builds
 * the defaults tuple and builds an inspect.Signature from them. Text is split by splitTopLevel and
 * trim. Each default is first tried as a literal by parseLiteral, and otherwise evaluated with the
 * builtins' `eval`. signature lines its defaults tuple up with the last parameters, so that tuple
 * should come from evaluateDefaults of the same list. A bad text throws std::invalid_argument, and
 * Python failures come out as error_already_set.
 */
#include "pyclass/signature.hpp"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace pyclass {
namespace {

// The cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Split at commas outside brackets and quotes.
std::vector<std::string_view> splitTopLevel(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  // Example: "self, f(1, 2), *args" splits into "self", "f(1, 2)" and "*args", because the comma
  // inside the brackets is at depth 1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // Inside quotes a backslash skips the next character, so an escaped quote does not close the
      // text.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(text.substr(start));
  // Empty or blank text gives no parts, but "a," gives "a" and "", which parse rejects as an empty
  // parameter.
  if (!last.empty() || !parts.empty()) parts.push_back(last);
  return parts;
}

[[noreturn]] void badParams(std::string_view text, const char* why) {
  throw std::invalid_argument("bad parameter list '" + std::string(text) + "': " + why);
}

// `eval` from the builtins of the running code; NameError when it has been
// removed, as a Python `def` evaluating its defaults through it would give.
py::object builtinEval() {
  PyObject* builtins = PyEval_GetBuiltins();
  // PyDict_GetItemWithError returns a borrowed reference, or null without an error when the key is
  // absent; only in that case is NameError set below.
  PyObject* found = builtins ? PyDict_GetItemWithError(builtins, PYC_NAME("eval").ptr()) : nullptr;
  if (found) return py::reinterpret_borrow<py::object>(found);
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'eval' is not defined");
  throw py::error_already_set();
}

}  // namespace

py::object parseLiteral(std::string_view text) {
  text = trim(text);
  if (text == "None") return py::none();
  if (text == "True") return py::bool_(true);
  if (text == "False") return py::bool_(false);
  // Only a text that starts and ends with the same quote character counts as a string literal.
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      char c = text[i];
      // A backslash just before the closing quote is kept as it is. Unknown escapes give the
      // character itself, so \' gives '.
      if (c == '\\' && i + 2 < text.size()) {
        const char e = text[++i];
        switch (e) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case '0': c = '\0'; break;
          default: c = e; break;
        }
      }
      out.push_back(c);
    }
    return py::str(out);
  }
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '-' ||
                        text.front() == '+' || text.front() == '.')) {
    const std::string s(text);
    // A hex text such as 0x1E contains an 'E' but still takes the integer path.
    const bool isFloat = s.find_first_of(".eE") != std::string::npos && s.rfind("0x", 1) == std::string::npos &&
                         s.rfind("-0x", 2) == std::string::npos;
    char* end = nullptr;
    if (isFloat) {
      const double v = std::strtod(s.c_str(), &end);
      // strtod must use up the whole text. Otherwise the text falls through to a null object and
      // is evaluated as an expression.
      if (end && *end == '\0') return py::float_(v);
    } else {
      // Base 0 accepts the 0x, 0o and 0b prefixes. On failure the value is released and the error
      // cleared, so the text counts as an expression.
      PyObject* v = PyLong_FromString(s.c_str(), &end, 0);
      if (v && end && *end == '\0') return py::reinterpret_steal<py::object>(v);
      Py_XDECREF(v);
      PyErr_Clear();
    }
  }
  return py::object();
}

ParamList ParamList::parse(std::string_view text) {
  ParamList list;
  bool seenDefault = false;
  bool seenSlash = false;
  for (std::string_view part : splitTopLevel(text)) {
    if (part.empty()) badParams(text, "empty parameter");
    if (part == "/") {
      // '/' may appear once, must follow at least one name and must come before `*args`. Example:
      // "self, a, /, b" sets positionalOnly_ to 2.
      if (seenSlash || list.names_.empty() || list.hasVarargs()) badParams(text, "misplaced '/'");
      seenSlash = true;
      list.positionalOnly_ = list.positionalCount();
      continue;
    }
    if (part.front() == '*') {
      // This rejects a second `*args`, a bare "*" and "**kwargs".
      if (list.hasVarargs() || part.size() < 2 || part[1] == '*') badParams(text, "only one *args is supported");
      list.varargsName_ = std::string(trim(part.substr(1)));
      continue;
    }
    if (list.hasVarargs()) badParams(text, "keyword-only parameters are not supported");
    const std::size_t eq = part.find('=');
    std::string name(trim(part.substr(0, eq)));
    if (eq != std::string_view::npos) {
      seenDefault = true;
      // Once a default is seen, every later name needs one, so defaultTexts_ lines up with the
      // last names. Example: "a, b=1, c" throws.
      list.defaultTexts_.emplace_back(trim(part.substr(eq + 1)));
    } else if (seenDefault) {
      badParams(text, "non-default parameter follows default parameter");
    }
    py::str pyName(name);
    PyObject* raw = pyName.release().ptr();
    // Interning lets the identity pass in findKeyword match interned keyword names without
    // comparing them.
    PyUnicode_InternInPlace(&raw);
    list.names_.push_back(py::reinterpret_steal<py::str>(raw));
  }
  return list;
}

// Positional-only names are skipped. -1 means either not found (no error set) or a failed
// comparison (error set).
Py_ssize_t ParamList::findKeyword(PyObject* kwname) const {
  const Py_ssize_t n = positionalCount();
  for (Py_ssize_t i = positionalOnly_; i < n; ++i) {
    if (names_[static_cast<std::size_t>(i)].ptr() == kwname) return i;
  }
  for (Py_ssize_t i = positionalOnly_; i < n; ++i) {
    const int eq = PyObject_RichCompareBool(names_[static_cast<std::size_t>(i)].ptr(), kwname, Py_EQ);
    if (eq < 0) return -1;
    if (eq) return i;
  }
  return -1;
}

bool ParamList::isPositionalOnlyName(PyObject* kwname) const {
  for (Py_ssize_t i = 0; i < positionalOnly_; ++i) {
    if (PyUnicode_Compare(names_[static_cast<std::size_t>(i)].ptr(), kwname) == 0) return true;
  }
  // PyUnicode_Compare sets an error for a non-str keyword. That error is cleared here, so such a
  // keyword just does not match.
  PyErr_Clear();
  return false;
}

py::object ParamList::evaluateDefaults(py::handle globals, py::handle locals) const {
  if (defaultTexts_.empty()) return py::object();
  py::tuple defaults(defaultTexts_.size());
  for (std::size_t i = 0; i < defaultTexts_.size(); ++i) {
    py::object value = parseLiteral(defaultTexts_[i]);
    if (!value) {
      // An expression default: evaluated once, here, like a `def` in a class body.
      py::dict globalsDict = globals ? py::reinterpret_borrow<py::dict>(globals) : py::dict();
      py::object localsMap = locals ? py::reinterpret_borrow<py::object>(locals) : py::object(globalsDict);
      value = builtinEval()(py::str(defaultTexts_[i]), globalsDict, localsMap);
    }
    defaults[i] = value;
  }
  return defaults;
}

py::object ParamList::signature(py::handle defaults) const {
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  const Py_ssize_t n = positionalCount();
  const Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
  // Example: three names and two defaults give firstDefault 1, so parameter 2 takes defaults[1].
  const Py_ssize_t firstDefault = n - defcount;
  py::list params;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object kind = parameter.attr(i < positionalOnly_ ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD");
    py::object param;
    if (i >= firstDefault) {
      param = parameter(names_[static_cast<std::size_t>(i)], kind,
                        py::arg("default") = py::handle(PyTuple_GET_ITEM(defaults.ptr(), i - firstDefault)));
    } else {
      param = parameter(names_[static_cast<std::size_t>(i)], kind);
    }
    params.append(param);
  }
  if (hasVarargs()) params.append(parameter(varargsName_, parameter.attr("VAR_POSITIONAL")));
  return inspect.attr("Signature")(params);
}

}  // namespace pyclass
