// The native function type: binds like a Python function, called through
// vectorcall, with CPython's own argument binding and error texts.
//
// Every function placed in a slot of the type is noexcept and does its
// throwing work inside one try, so no C++ exception reaches the interpreter.
#include "pyclass/pyclass.hpp"
#include "pyclass/compat.hpp"
#include "pyclass/signature.hpp"

#include <structmember.h>

#include <array>
#include <cstdio>
#include <memory>

namespace pyclass {
namespace {

// The object behind every native function. The `vectorcall` field's offset is registered as the
// type's vectorcall offset, so the interpreter calls `functionVectorcall` through it without going
// through `tp_call`.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  // Starts null. The generic `__dict__` getter fills it through the type's dict offset, and
  // `storeSignature` fills it when a signature is first assigned.
  PyObject* dict;
  PyObject* defaults;  // tuple or NULL
  PyObject* kwdefaults;  // dict or NULL; there are no keyword-only parameters
  PyObject* globals;
  // Null until `setDefiningClass` runs; `Call::definingClass` raises RuntimeError while it is
  // null.
  PyObject* cls;       // defining class, for super()
  // `functionClear` can reset it to null while the object still exists, which is why
  // `Call::captured` checks it on every read.
  PyObject* captured;  // tuple
  // The type's weak-reference list; `functionDealloc` clears any weak references before tearing
  // the fields down.
  PyObject* weaklist;
  // Owned by the object: created by `makeFunction`, deleted in `functionDealloc`. The garbage
  // collector never sees it.
  ParamList* params;
  // Owned the same way as `params`; the body called by `bindAndCall`.
  Impl* impl;
};

PyTypeObject* functionType();

FunctionObject* asFunction(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// The name CPython puts in front of argument errors: the plain name up to
// 3.9, the qualified name from 3.10 on.
PyObject* errorName(FunctionObject* f) { return compat::argumentErrorName(f->name, f->qualname); }

// Builds CPython's missing-argument TypeError. For example, one name `x` gives "f() missing 1
// required positional argument: 'x'", and two names give "'a' and 'b'".
void formatMissing(FunctionObject* f, const std::vector<PyObject*>& names) {
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
  std::string list;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    // `repr` supplies the quotes around each parameter name.
    py::str repr = py::repr(py::handle(names[i]));
    if (i > 0) {
      if (n == 2) list += " and ";
      else if (i == n - 1) list += ", and ";
      else list += ", ";
    }
    list += std::string(repr);
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s", errorName(f),
               static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", list.c_str());
}

// For example, 3 positional parameters with 1 default, called with 5 arguments, gives "f() takes
// from 2 to 3 positional arguments but 5 were given". Any range forces the plural.
void formatTooMany(FunctionObject* f, Py_ssize_t given, Py_ssize_t defcount) {
  const Py_ssize_t argcount = f->params->positionalCount();
  bool plural = argcount != 1;
  std::string sig;
  if (defcount) {
    sig = "from " + std::to_string(argcount - defcount) + " to " + std::to_string(argcount);
    plural = true;
  } else {
    sig = std::to_string(argcount);
  }
  PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd %s given", errorName(f), sig.c_str(),
               plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// Bind the keyword at `kwname` with value `value` into slots. Returns false
// with an error set.
bool bindKeyword(FunctionObject* f, PyObject** slots, PyObject* kwname, PyObject* value, PyObject* kwnames) {
  const ParamList& p = *f->params;
  if (!PyUnicode_Check(kwname)) {
    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", errorName(f));
    return false;
  }
  // `findKeyword` returns a slot index into the positional parameter list. A negative index means
  // either no such name or a failed comparison, which is told apart by the pending error.
  const Py_ssize_t index = p.findKeyword(kwname);
  if (index < 0) {
    if (PyErr_Occurred()) return false;
    // Positional-only names given by keyword get their own message.
    std::string posonly;
    // Scans every keyword of the call, not only this one, so a single message names all
    // positional-only parameters that were passed by keyword.
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* kn = PyTuple_GET_ITEM(kwnames, k);
      if (p.isPositionalOnlyName(kn)) {
        if (!posonly.empty()) posonly += ", ";
        posonly += std::string(py::str(kn));
      }
    }
    if (!posonly.empty()) {
      PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%s'",
                   errorName(f), posonly.c_str());
      return false;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", errorName(f), kwname);
    return false;
  }
  // The slot was already filled, either by position or by an earlier keyword with the same name.
  if (slots[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", errorName(f), kwname);
    return false;
  }
  // Borrowed: the value lives in the caller's argument array for the whole call.
  slots[index] = value;
  return true;
}

// What a body returned, as a new reference: an empty object means None
// unless the body left an error set.
PyObject* resultOf(py::object result) {
  // An empty result means the body returned nothing. It becomes None, unless the body left a
  // Python error pending.
  if (!result) {
    if (PyErr_Occurred()) return nullptr;
    return py::none().release().ptr();
  }
  return result.release().ptr();
}

// Bind the arguments and run the body; null with an error set when binding
// fails (the interpreter's own TypeError texts). May throw.
PyObject* bindAndCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = asFunction(callable);
  const ParamList& p = *f->params;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t argcount = p.positionalCount();

  // Every parameter given by position, nothing else: the caller's array is
  // the binding (most calls between the drivers' own operations).
  if (kwnames == nullptr && nargs == argcount) {
    Call call(callable, args, static_cast<std::size_t>(argcount), args + argcount, 0);
    return resultOf((*f->impl)(call));
  }

  // Up to 12 parameters are bound in a stack array. Longer lists use a heap array, which `()`
  // value-initialises to null. Null marks an unbound slot throughout the binding.
  std::array<PyObject*, 12> small{};
  std::unique_ptr<PyObject*[]> large;
  PyObject** slots = small.data();
  if (argcount > static_cast<Py_ssize_t>(small.size())) {
    large.reset(new PyObject*[argcount]());
    slots = large.get();
  }

  // Positional arguments fill the slots up to the parameter count. Anything beyond that is left in
  // `args` and reached as `*args` through `args + argcount`.
  const Py_ssize_t ncopy = nargs < argcount ? nargs : argcount;
  for (Py_ssize_t i = 0; i < ncopy; ++i) slots[i] = args[i];

  const Py_ssize_t extra = p.hasVarargs() && nargs > argcount ? nargs - argcount : 0;

  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // The vectorcall convention stores keyword values right after the positional ones, in the
      // same order as `kwnames`.
      if (!bindKeyword(f, slots, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], kwnames)) return nullptr;
    }
  }

  // Hold the defaults for the whole call: the body may replace __defaults__.
  py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
  const Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;

  // Checked after keyword binding, so a bad or duplicate keyword is reported before too many
  // positionals.
  if (nargs > argcount && !p.hasVarargs()) {
    formatTooMany(f, nargs, defcount);
    return nullptr;
  }

  // Parameters from this index on have defaults. For example, with `f(a, b, c=1, d=2)` called as
  // `f(x, d=5)`: nargs is 1 and firstDefault is 2. Slot 1 is null, so the error names `'b'`.
  const Py_ssize_t firstDefault = argcount - defcount;
  if (nargs < argcount) {
    for (Py_ssize_t i = nargs; i < firstDefault; ++i) {
      if (slots[i] != nullptr) continue;
      // Collects every unbound required parameter from the first gap onwards, so a single message
      // lists all of them.
      std::vector<PyObject*> missing;
      for (Py_ssize_t j = i; j < firstDefault; ++j) {
        if (slots[j] == nullptr) missing.push_back(p.name(j));
      }
      formatMissing(f, missing);
      return nullptr;
    }
    // Fills only the slots that are still unbound, starting at `max(firstDefault, nargs)`. For
    // example, `f(x, y, d=5)` takes `c` from `defaults[0]`.
    for (Py_ssize_t i = firstDefault > nargs ? firstDefault : nargs; i < argcount; ++i) {
      if (slots[i] == nullptr) slots[i] = PyTuple_GET_ITEM(f->defaults, i - firstDefault);
    }
  }

  // The slots array lives in this frame, so `Call` must not outlive the body's run. Extra
  // positional arguments start at `args + argcount`.
  Call call(callable, slots, static_cast<std::size_t>(argcount), args + argcount, static_cast<std::size_t>(extra));
  return resultOf((*f->impl)(call));
}

// The only entry from the interpreter. Any C++ exception escaping binding or the body becomes the
// pending Python error.
PyObject* functionVectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  try {
    return bindAndCall(callable, args, nargsf, kwnames);
  } catch (...) {
    setErrorFromCurrentException();
    return nullptr;
  }
}

PyObject* functionDescrGet(PyObject* self, PyObject* obj, PyObject*) noexcept {
  // Looked up on the class, or with None as the instance, the function itself is returned. Any
  // other instance gets a bound method.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// Covers every object field. `weaklist`, `params` and `impl` are not Python references to visit.
int functionTraverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = asFunction(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->dict);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->cls);
  Py_VISIT(f->captured);
  return 0;
}

// `name` and `qualname` are left for dealloc, so repr, argument errors and `Call::qualname` still
// find strings after the collector has cleared the function.
int functionClear(PyObject* self) noexcept {
  FunctionObject* f = asFunction(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->cls);
  Py_CLEAR(f->captured);
  return 0;
}

void functionDealloc(PyObject* self) noexcept {
  FunctionObject* f = asFunction(self);
  // Untracked first, so a collection cannot traverse fields that are being torn down.
  PyObject_GC_UnTrack(self);
  if (f->weaklist) PyObject_ClearWeakRefs(self);
  functionClear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  // Matches the `release()` calls in `makeFunction`, which hand these objects over to the
  // function.
  delete f->params;
  delete f->impl;
  PyObject_GC_Del(self);
}

PyObject* functionRepr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", asFunction(self)->qualname, self);
}

// --- attributes ------------------------------------------------------------

PyObject* getName(PyObject* self, void*) noexcept {
  PyObject* v = asFunction(self)->name;
  Py_INCREF(v);
  return v;
}

int setStringAttr(PyObject** slot, PyObject* value, const char* what) noexcept {
  // A null value means `del`, which is refused with the same TypeError as a non-string.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

int setName(PyObject* self, PyObject* value, void*) noexcept {
  return setStringAttr(&asFunction(self)->name, value, "__name__");
}

PyObject* getQualname(PyObject* self, void*) noexcept {
  PyObject* v = asFunction(self)->qualname;
  Py_INCREF(v);
  return v;
}

int setQualname(PyObject* self, PyObject* value, void*) noexcept {
  return setStringAttr(&asFunction(self)->qualname, value, "__qualname__");
}

PyObject* getDoc(PyObject* self, void*) noexcept {
  PyObject* v = asFunction(self)->doc;
  if (!v) v = Py_None;
  Py_INCREF(v);
  return v;
}

int setDoc(PyObject* self, PyObject* value, void*) noexcept {
  // `del f.__doc__` stores None, so the getter keeps returning None after deletion.
  if (!value) value = Py_None;
  Py_INCREF(value);
  Py_XSETREF(asFunction(self)->doc, value);
  return 0;
}

PyObject* getDefaults(PyObject* self, void*) noexcept {
  PyObject* v = asFunction(self)->defaults;
  if (!v) v = Py_None;
  Py_INCREF(v);
  return v;
}

int setDefaults(PyObject* self, PyObject* value, void*) noexcept {
  FunctionObject* f = asFunction(self);
  // None and deletion both clear the defaults. Later calls then see a default count of 0 and
  // require every parameter.
  if (value == Py_None) value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(f->defaults, value);
  return 0;
}

// As on a Python function: None while unset, else a dict, which binds
// nothing here since no parameter is keyword-only.
PyObject* getKwdefaults(PyObject* self, void*) noexcept {
  PyObject* v = asFunction(self)->kwdefaults;
  if (!v) v = Py_None;
  Py_INCREF(v);
  return v;
}

int setKwdefaults(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(asFunction(self)->kwdefaults, value);
  return 0;
}

PyObject* getGlobals(PyObject* self, void*) noexcept {
  PyObject* v = asFunction(self)->globals;
  if (!v) v = Py_None;
  Py_INCREF(v);
  return v;
}

// A `__signature__` stored by assignment wins over the one made from the
// parameter list (as `functools.wraps` users expect).
PyObject* signatureOf(PyObject* self) {
  FunctionObject* f = asFunction(self);
  if (f->dict) {
    PyObject* stored = PyDict_GetItemWithError(f->dict, PYC_NAME("__signature__").ptr());
    // The stored object is returned as a new reference.
    if (stored) return py::reinterpret_borrow<py::object>(stored).release().ptr();
    if (PyErr_Occurred()) return nullptr;
  }
  // Built again on every read, from whatever defaults are current.
  return f->params->signature(py::reinterpret_borrow<py::object>(f->defaults)).release().ptr();
}

int storeSignature(PyObject* self, PyObject* value) {
  FunctionObject* f = asFunction(self);
  if (!f->dict) {
    // The dict is created lazily, on the first signature assignment.
    f->dict = PyDict_New();
    if (!f->dict) return -1;
  }
  if (!value) {
    // Deleting an absent signature, or any other failure of the delete, is reported as
    // AttributeError naming the attribute.
    if (PyDict_DelItem(f->dict, PYC_NAME("__signature__").ptr()) < 0) {
      PyErr_SetString(PyExc_AttributeError, "__signature__");
      return -1;
    }
    return 0;
  }
  return PyDict_SetItem(f->dict, PYC_NAME("__signature__").ptr(), value);
}

PyObject* getSignature(PyObject* self, void*) noexcept {
  try {
    return signatureOf(self);
  } catch (...) {
    setErrorFromCurrentException();
    return nullptr;
  }
}

int setSignature(PyObject* self, PyObject* value, void*) noexcept {
  try {
    return storeSignature(self, value);
  } catch (...) {
    setErrorFromCurrentException();
    return -1;
  }
}

// Always None: the signature comes from `__signature__` instead.
PyObject* getTextSignature(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* functionReduce(PyObject* self, PyObject*) noexcept {
  // Pickled by reference, like a Python function: module plus qualname.
  PyObject* v = asFunction(self)->qualname;
  // A string result makes pickle save a reference to the function by name instead of its contents.
  Py_INCREF(v);
  return v;
}

// `__globals__` and `__text_signature__` have no setter, so assigning to them raises. `__dict__`
// works through the type's dict offset.
PyGetSetDef functionGetset[] = {
    {"__name__", getName, setName, nullptr, nullptr},
    {"__qualname__", getQualname, setQualname, nullptr, nullptr},
    {"__doc__", getDoc, setDoc, nullptr, nullptr},
    {"__defaults__", getDefaults, setDefaults, nullptr, nullptr},
    {"__kwdefaults__", getKwdefaults, setKwdefaults, nullptr, nullptr},
    {"__globals__", getGlobals, nullptr, nullptr, nullptr},
    {"__signature__", getSignature, setSignature, nullptr, nullptr},
    {"__text_signature__", getTextSignature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// A plain object member: readable, writable, and shown as None while null.
PyMemberDef functionMembers[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef functionMethods[] = {
    {"__reduce__", functionReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// "<module>.native_function": each module carries its own copy of the type,
// so the name says whose it is (and `type(f).__module__` is that module).
// A fixed buffer: plain data that outlives the interpreter.
const char* functionTypeName() {
  // The type keeps this pointer, so the buffer must be static. A name longer than 159 characters
  // is cut short by `snprintf`.
  static char name[160];
  std::snprintf(name, sizeof name, "%s.native_function", detail::moduleFullName());
  return name;
}

PyTypeObject* functionType() {
  // A static type: plain data, no destructor, ready once per process.
  static PyTypeObject type = [] {
    PyTypeObject t{};
    // Set by hand because this object is not allocated by the interpreter.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = functionTypeName();
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = functionDealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = functionRepr;
    // `PyVectorcall_Call` reaches the same vectorcall field, so both call paths bind arguments
    // identically.
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    // The method-descriptor flag lets the interpreter call the function with `self` prepended,
    // without creating a bound method for each method call.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "Function whose body is native code.";
    t.tp_traverse = functionTraverse;
    t.tp_clear = functionClear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weaklist);
    t.tp_methods = functionMethods;
    t.tp_members = functionMembers;
    t.tp_getset = functionGetset;
    t.tp_descr_get = functionDescrGet;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
  }();
  return readied(type);
}

}  // namespace

// ---------------------------------------------------------------------------

py::tuple Call::varargs() const {
  // Built on the first request and cached in the mutable member. The tuple owns its items, so it
  // may outlive the caller's array. With no extra arguments it is empty.
  if (!varargs_) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(extraCount_));
    if (!tuple) throw py::error_already_set();
    for (std::size_t i = 0; i < extraCount_; ++i) {
      Py_INCREF(extra_[i]);
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), extra_[i]);
    }
    varargs_ = py::reinterpret_steal<py::object>(tuple);
  }
  return py::reinterpret_borrow<py::tuple>(varargs_);
}

py::handle Call::definingClass() const {
  PyObject* cls = asFunction(function_)->cls;
  // The same text CPython gives for `super()` without a `__class__` cell.
  if (!cls) raiseBuiltin(PyExc_RuntimeError, "super(): __class__ cell not found");
  return cls;
}

py::object Call::super() const { return superOf(definingClass(), self()); }

py::handle Call::captured(std::size_t i) const {
  // The collector may have cleared the function (tp_clear) while something
  // in the dying cycle still calls it.
  PyObject* tuple = asFunction(function_)->captured;
  // An index past the tuple's end is reported the same way as a cleared tuple.
  if (!tuple || static_cast<Py_ssize_t>(i) >= PyTuple_GET_SIZE(tuple))
    raiseBuiltin(PyExc_RuntimeError, qualname() + "() has lost its captured objects");
  return PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(i));
}

py::handle Call::globals() const { return asFunction(function_)->globals; }

py::object Call::global(py::handle name) const {
  PyObject* globals = asFunction(function_)->globals;
  // Lookup order is module namespace, then builtins, then NameError. A failing key comparison
  // propagates its own error instead of NameError.
  if (globals) {
    PyObject* value = PyDict_GetItemWithError(globals, name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    PyObject* value = PyDict_GetItemWithError(builtins, name.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  throw py::error_already_set();
}

py::object Call::global(const char* name) const { return global(py::str(name)); }

std::string Call::qualname() const { return std::string(py::str(asFunction(function_)->qualname)); }

py::handle Call::name() const { return asFunction(function_)->name; }

// For example, a body calling `args<3>()` on a function with 4 parameters raises "C.m() body
// unpacks 3 parameters, but its table declares 4".
void Call::argumentCountMismatch(std::size_t expected) const {
  raiseBuiltin(PyExc_RuntimeError, qualname() + "() body unpacks " + std::to_string(expected) +
                                       " parameters, but its table declares " + std::to_string(count_));
}

// Exact type comparison, so subclasses do not count.
bool isNativeFunction(py::handle obj) { return Py_TYPE(obj.ptr()) == functionType(); }

void setDefiningClass(py::handle function, py::handle cls) {
  // A silent no-op for any object that is not a native function.
  if (!isNativeFunction(function)) return;
  FunctionObject* f = asFunction(function.ptr());
  Py_INCREF(cls.ptr());
  Py_XSETREF(f->cls, cls.ptr());
}

py::object makeFunction(const FunctionOptions& options, Impl impl) {
  auto params = std::make_unique<ParamList>(ParamList::parse(options.params));
  py::object defaults = params->evaluateDefaults(options.globals, options.locals);
  // An empty `Impl` becomes the stub, so `impl` is never empty once the object exists.
  auto implHolder = std::make_unique<Impl>(impl ? std::move(impl) : stub());
  // Everything that can fail happens before the object exists.
  py::object name = py::str(options.name);
  py::object qualname = py::str(options.qualname.empty() ? options.name : options.qualname);
  py::object module = options.module ? options.module : py::none();
  py::object doc = options.doc ? options.doc : py::none();
  py::object captured = options.captured ? options.captured : py::tuple();

  // `PyObject_GC_New` leaves the fields uninitialised. Each one is set below before the object is
  // tracked or released.
  FunctionObject* f = PyObject_GC_New(FunctionObject, functionType());
  if (!f) throw py::error_already_set();
  f->vectorcall = functionVectorcall;
  f->name = name.release().ptr();
  PyUnicode_InternInPlace(&f->name);
  f->qualname = qualname.release().ptr();
  f->module = module.release().ptr();
  f->doc = doc.release().ptr();
  f->dict = nullptr;
  // An empty defaults object is stored as null, the same state as having no defaults.
  f->defaults = defaults ? defaults.release().ptr() : nullptr;
  f->kwdefaults = nullptr;
  // A new reference, or null when no namespace was given.
  f->globals = options.globals ? options.globals.inc_ref().ptr() : nullptr;
  f->cls = nullptr;
  f->captured = captured.release().ptr();
  f->weaklist = nullptr;
  f->params = params.release();
  f->impl = implHolder.release();
  // Owned from here on, so an exception from setting `__stub__` deallocates a fully initialised
  // object.
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  // Stored in the instance dict through generic attribute setting, which creates the dict.
  if (options.stub || isStub(*f->impl)) result.attr("__stub__") = py::bool_(true);
  return result;
}

py::object makeLocalFunction(const Call& call, const char* name, const char* params, py::tuple captured, Impl impl) {
  FunctionObject* outer = asFunction(call.function().ptr());
  FunctionOptions o;
  o.name = name;
  // For example, `inner` made while `Cls.meth` runs is named "Cls.meth.<locals>.inner".
  o.qualname = call.qualname() + ".<locals>." + name;
  o.module = outer->module ? py::reinterpret_borrow<py::object>(outer->module) : py::object(py::none());
  o.doc = py::none();
  o.params = params;
  // Shares the caller's namespace; a caller without globals makes a function without globals.
  o.globals = py::reinterpret_borrow<py::object>(outer->globals);
  o.captured = std::move(captured);
  return makeFunction(o, std::move(impl));
}

namespace {
struct AttrGetter {
  py::str name;
  py::object operator()(Call& call) const {
    // Raises RuntimeError when the function is not declared with exactly one parameter.
    auto [self] = call.args<1>();
    return self.attr(name);
  }
};
}  // namespace

Impl attrGetter(const char* text) { return AttrGetter{name(text)}; }

namespace {
struct StubImpl {
  py::object operator()(Call& call) const {
    // Never returns: `raiseBuiltin` always throws.
    raiseBuiltin(PyExc_NotImplementedError, "not built yet: " + call.qualname());
  }
};
}  // namespace

Impl stub() { return StubImpl{}; }

// An empty `Impl` counts as a stub, as does one that holds a `StubImpl`.
bool isStub(const Impl& impl) { return !impl || impl.target<StubImpl>() != nullptr; }

}  // namespace pyclass
