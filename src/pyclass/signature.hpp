// Parameter lists of native functions, written as in a `def` line:
// "self, a, /, b=1, c='x', *args".
#pragma once

#include "pyclass/pyclass.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pyclass {

class ParamList {
 public:
  static ParamList parse(std::string_view text);

  // Named parameters before `*args`.
  Py_ssize_t positionalCount() const { return static_cast<Py_ssize_t>(names_.size()); }
  Py_ssize_t positionalOnlyCount() const { return positionalOnly_; }
  bool hasVarargs() const { return !varargsName_.empty(); }
  PyObject* name(Py_ssize_t i) const { return names_[static_cast<std::size_t>(i)].ptr(); }

  // Index of the keyword-capable parameter named `kwname`, or -1.
  Py_ssize_t findKeyword(PyObject* kwname) const;
  bool isPositionalOnlyName(PyObject* kwname) const;

  // The `__defaults__` tuple (or a null object when there are none): literal
  // defaults built directly, expressions evaluated in (globals, locals).
  py::object evaluateDefaults(py::handle globals, py::handle locals) const;
  // An inspect.Signature for the current defaults.
  py::object signature(py::handle defaults) const;

 private:
  std::vector<py::str> names_;  // interned
  std::vector<std::string> defaultTexts_;  // for the trailing defaulted parameters
  Py_ssize_t positionalOnly_ = 0;
  std::string varargsName_;
};

// A literal default (None, True, False, an int, a float, a quoted text), or
// a null object when `text` is an expression.
py::object parseLiteral(std::string_view text);

}  // namespace pyclass
