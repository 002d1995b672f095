// The native class layer: real Python functions, classes and modules whose
// bodies are C++.
//
// Reference rules (read once, followed everywhere):
//  * Owned references live in pybind11 objects (`py::object`, `py::str`,
//    `py::tuple`, ...). A `py::handle` is borrowed and never outlives the
//    object it was taken from. Bare Py_INCREF/Py_DECREF appear only inside
//    src/pyclass/.
//  * No `py::object` lives in a C++ static with a destructor: it would run
//    after the interpreter is gone. Process-lifetime references the layer
//    needs are raw `PyObject*` that are never released (`PYC_NAME` below).
//  * A Python exception crossing C++ travels as `py::error_already_set`,
//    which carries the original exception object and its traceback; the
//    function wrapper restores it unchanged when it reaches the interpreter.
//    Any other C++ exception becomes a Python RuntimeError.
//  * Everything Python-visible is an ordinary Python object: instance state
//    in `__dict__`, tables as real lists and dicts, locks and threads from
//    `threading`. C++ keeps no shadow copies.
#pragma once
// A guard macro as well: a precompiled header keeps macros, not #pragma once.
#ifndef TARVIX_PYCLASS_PYCLASS_HPP
#define TARVIX_PYCLASS_PYCLASS_HPP

#include <pybind11/pybind11.h>

#include "pyclass/codec_error.hpp"
#include "pyclass/compat.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pyclass {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Names

// Two ways to a name, so that one made per use is never kept:
//  * `PYC_NAME("_threadLock")`: a string literal interned once and cached at
//    the call site for the rest of the process; a borrowed handle. For
//    attribute and key names on hot paths. The macro takes literals only
//    (a text known at run time would be cached by its first value).
//  * `name(text)`: an owned interned string, released with the object. For
//    everything else: names chosen at run time, names taken per call, names
//    kept by an object with a lifetime of its own (a function body's capture).
py::str name(const char* text);

// The interned string behind PYC_NAME: one reference kept for the process
// per call. Only for a C++ static that holds the result for good (a
// PYC_NAME site, a table filled once); anything else takes `name()`.
py::handle immortalName(const char* text);

#define PYC_NAME(text)                                                       \
  ([]() -> ::pybind11::handle {                                              \
    static ::pybind11::handle cached = ::pyclass::immortalName("" text);     \
    return cached;                                                           \
  }())

// ---------------------------------------------------------------------------
// Errors

// Raise `cls(*args)` as a Python exception: sets the error and throws
// py::error_already_set, which the function wrapper hands back unchanged.
template <typename... Args>
[[noreturn]] void raise(py::handle cls, Args&&... args) {
  py::object exc = cls(std::forward<Args>(args)...);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Raise a built-in exception type (PyExc_ValueError, ...) with a message.
[[noreturn]] void raiseBuiltin(PyObject* type, const std::string& message);

// Raise a codec's error as `malformed(message)`, or MemoryError when the
// result would not fit. Bindings call it with the exception their member
// documents:
//   try { ... } catch (const codec::Error& e) { raiseCodecError(e, driverException); }
[[noreturn]] void raiseCodecError(const codec::Error& error, py::handle malformed);

// The exception object of a caught error as an `except ... as e` clause
// hands it over: its traceback attached as `__traceback__`. The error keeps
// its traceback beside the object, and before 3.12 an exception that left
// Python code for C++ has none attached, so whatever reads the traceback off
// the object (the interpreter's report of a `__context__` or `__cause__`, a
// handler's formatting, and from 3.11 on `sys.exc_info()`) would find it
// empty. Use it wherever a caught error is handed on as an object.
py::object caughtException(const py::error_already_set& error);

// Translate the C++ exception in flight (call from a catch block) into a set
// Python error: Python errors are restored as they were, anything else
// becomes RuntimeError.
void setErrorFromCurrentException() noexcept;

// Add a traceback entry for a pseudo-function (for example
// "init tarvix.base._Zentrope") to the error currently set.
void addTracebackEntry(const char* funcname, const char* filename, int lineno) noexcept;

// A static type of ours (plain data, no destructor: it outlives the
// interpreter), readied on its first use in the process: -> the type.
PyTypeObject* readied(PyTypeObject& type);

// Small conversions used all over the bodies.

// Own the new reference a C API call returned, or throw its error when it
// returned null.
py::object checked(PyObject* result);
// The status of a C API call that reports failure as a negative int
// (PyObject_IsInstance, PyDict_SetItem, PySequence_Contains, ...): the
// value itself, or its error thrown.
int checked(int status);
// `bool(value)`, with its error when `__bool__` fails.
bool truthy(py::handle value);
// `getattr(obj, name)`, or an empty object when the lookup fails with
// AttributeError (what `hasattr` tests); other errors propagate, so a
// KeyboardInterrupt or a failing property is never mistaken for "absent".
py::object optionalAttr(py::handle obj, const char* name);
py::object optionalAttr(py::handle obj, py::handle name);
// `super(cls, obj)`.
py::object superOf(py::handle cls, py::handle obj);
// `list(iterable)`: always a new list, never `iterable` itself (as
// `py::list(x)` is when `x` is already a list). Walk this, not the live
// container, whenever the loop body can run Python code: a method, a
// callback, a key's `__hash__`/`__eq__`/`__index__`, `dict.get`, a log call
// may shrink, clear or grow the container, and a range-for over a `py::list`
// keeps a raw pointer into its item array. The copy holds its own reference
// to every item, so handles taken from it stay valid while it lives. A dict
// gives its keys, as `list(d)` does.
py::list snapshot(py::handle iterable);
// `list(mapping.items())` as owned (key, value) pairs: the walk over a table
// whose keys' `__hash__`/`__eq__` or whose values' methods run in the loop
// body. A dict's items are copied in one step, without running Python code.
std::vector<std::pair<py::object, py::object>> snapshotItems(py::handle mapping);

// ---------------------------------------------------------------------------
// Locks

// Holds a Python lock object (`threading.Lock()`, `RLock()`, ...) for one
// scope: `acquire()` on entry, `release()` on every way out. The acquire
// blocks inside the lock's own method, which releases the GIL meanwhile.
class LockGuard {
 public:
  explicit LockGuard(py::handle lock);
  // Acquire only when `take` is true (the `noLock` idiom: callers that
  // already hold the lock pass false).
  LockGuard(py::handle lock, bool take);
  // Wait at most `seconds` for the lock (`acquire(True, seconds)`); `held()`
  // tells whether it was obtained.
  struct Timeout {
    double seconds;
  };
  LockGuard(py::handle lock, Timeout timeout);
  // Try once without waiting (`acquire(False)`); `held()` tells whether the
  // lock was free and is now held.
  struct TryOnce {};
  LockGuard(py::handle lock, TryOnce);
  ~LockGuard();
  bool held() const { return held_; }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  // Release early; the destructor then does nothing.
  void release();

 private:
  py::object lock_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// Functions

class Call;
using Impl = std::function<py::object(Call&)>;

// The bound arguments of one call of a native function.
class Call {
 public:
  // `extra`/`extraCount`: the arguments that go to `*args`; the tuple is
  // made only when the body asks for it.
  Call(PyObject* function, PyObject* const* slots, std::size_t count, PyObject* const* extra, std::size_t extraCount)
      : function_(function),
        slots_(slots),
        count_(count),
        extra_(extra),
        extraCount_(extraCount),
        outer_(innermost_),
        frame_(compat::frameMark(compat::threadState())) {
    innermost_ = this;
  }
  ~Call() { innermost_ = outer_; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The native calls under way on this thread form a chain, innermost first:
  // the call whose body runs now, and through `outer()` the calls that led
  // to it. Code that was handed to the user (a log handler, a callback) can
  // be told apart by the chain: the first native call made after it began
  // is the user's own call.
  static const Call* innermost() { return innermost_; }
  const Call* outer() const { return outer_; }
  // The Python frame the call was made from (compat::frameMark): a call
  // made by another native call shares its caller's; one made by Python
  // code that ran in the middle of another call (a signal handler, a
  // callback, an override) has a frame of its own.
  const void* frame() const { return frame_; }

  // Every parameter, in the member's table order (`*args` not counted):
  //   auto [self, address, port, force] = call.args<4>();
  // A count that differs from the member's parameter list raises
  // RuntimeError naming the member, so a body and its table cannot drift
  // apart silently.
  template <std::size_t N>
  std::array<py::object, N> args() const {
    if (N != count_) argumentCountMismatch(N);
    std::array<py::object, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = py::reinterpret_borrow<py::object>(slots_[i]);
    return out;
  }

  // The same, borrowed: for hot paths that only look. The caller's arguments
  // (and the defaults, held for the call) keep them alive until the body
  // returns.
  template <std::size_t N>
  std::array<py::handle, N> handles() const {
    if (N != count_) argumentCountMismatch(N);
    std::array<py::handle, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = slots_[i];
    return out;
  }

  // Parameter i, in declaration order (`*args` not counted).
  py::object operator[](std::size_t i) const { return py::reinterpret_borrow<py::object>(slots_[i]); }
  // The same, borrowed: for hot paths that only look.
  py::handle arg(std::size_t i) const { return slots_[i]; }
  std::size_t size() const { return count_; }
  py::object self() const { return (*this)[0]; }
  // The `*args` tuple (empty when the function has no `*args`).
  py::tuple varargs() const;
  std::size_t varargsCount() const { return extraCount_; }

  // The function object being called.
  py::handle function() const { return function_; }
  // The class whose body defined the function: what the argument-less
  // `super()` refers to.
  py::handle definingClass() const;
  // `super(<defining class>, self)`.
  py::object super() const;
  // Objects captured when the function was made (seen by the garbage
  // collector).
  py::handle captured(std::size_t i) const;
  // A module-level name, looked up now in the module namespace and then
  // among the builtins; NameError when it is in neither.
  py::object global(const char* name) const;
  py::object global(py::handle name) const;
  py::handle globals() const;
  // `<qualname>` of the function, for messages.
  std::string qualname() const;
  // The function's `__name__`, borrowed from it.
  py::handle name() const;

 private:
  PyObject* function_;
  PyObject* const* slots_;
  std::size_t count_;
  PyObject* const* extra_;
  std::size_t extraCount_;
  mutable py::object varargs_;
  const Call* outer_;
  const void* frame_;
  // Per thread and per module: each module compiles this layer in.
  static inline thread_local const Call* innermost_ = nullptr;

  [[noreturn]] void argumentCountMismatch(std::size_t expected) const;
};

struct FunctionOptions {
  std::string name;
  std::string qualname;
  py::object module;       // the `__module__` value
  py::object doc;          // None when absent
  std::string params;      // "self, a, /, b=1, *args"
  py::object globals;      // module namespace for defaults and global()
  py::object locals;       // extra namespace for default expressions (class body)
  py::tuple captured;      // objects kept alive with the function
  bool stub = false;       // sets `__stub__ = True`
};

// Make a native function object. Defaults that are literals (None, True,
// False, numbers, quoted texts) are built directly; any other default is a
// Python expression evaluated once now, in (globals, locals), parameter by
// parameter, as a `def` statement does.
py::object makeFunction(const FunctionOptions& options, Impl impl);

// The implementation used for members whose behaviour is not built yet:
// raises NotImplementedError("not built yet: <qualname>"), and the function
// carries `__stub__ = True`. An empty Impl in a class table means the same,
// except for a property setter, where empty means read-only: pass `stub()`
// there for a setter still to be built.
Impl stub();
bool isStub(const Impl& impl);
bool isNativeFunction(py::handle obj);
// Point the argument-less `super()` of a function at its class.
void setDefiningClass(py::handle function, py::handle cls);

// A function made while `call` runs, as a nested `def` would make it: its
// qualname is "<caller's qualname>.<locals>.<name>", its module and globals
// are the caller's, and `captured` stays visible to the garbage collector
// (read it back with `Call::captured(i)`).
py::object makeLocalFunction(const Call& call, const char* name, const char* params, py::tuple captured, Impl impl);

// The body of a getter that returns `self.<name>`: for properties that only
// expose an attribute (`property(lambda self: self._types)`).
Impl attrGetter(const char* name);

// ---------------------------------------------------------------------------
// Classes

// Context while a class body runs.
struct BodyContext {
  py::handle globals;    // module namespace
  py::handle namespace_; // the class namespace filled so far
  std::string qualname;  // dotted path of the class being built
};
using ValueMaker = std::function<py::object(const BodyContext&)>;

// The declaration of one class: a table that reads like the class body.
// Entries are stored into the class namespace in the order they are added.
class ClassSpec {
 public:
  ClassSpec(std::string name, std::vector<std::string> bases = {}, std::optional<std::string> doc = std::nullopt);

  // A class attribute; the maker runs when the class body reaches it.
  ClassSpec& attr(std::string name, ValueMaker make);
  ClassSpec& attr(std::string name, py::object value);
  ClassSpec& method(std::string name, std::string params, Impl impl, std::optional<std::string> doc = std::nullopt);
  ClassSpec& staticmethod(std::string name, std::string params, Impl impl, std::optional<std::string> doc = std::nullopt);
  ClassSpec& classmethod(std::string name, std::string params, Impl impl, std::optional<std::string> doc = std::nullopt);
  // A property; `setter` may be empty for a read-only one (`stub()` for a
  // setter still to be built). The getter takes (self), the setter
  // (self, value).
  ClassSpec& property(std::string name, Impl getter, Impl setter = {}, std::optional<std::string> doc = std::nullopt);
  ClassSpec& nested(ClassSpec spec);

  const std::string& name() const { return name_; }

  // Run the class statement: resolve the bases, pick the metaclass, call its
  // `__prepare__`, fill the namespace in order, call the metaclass and give
  // every function its defining class. Nested classes are stored in
  // `owner`, module-level classes bound in `globals`.
  py::object build(py::handle globals, py::handle moduleName, py::handle owner = {},
                   const std::string& ownerQualname = {}) const;

 private:
  enum class Kind { Attr, Method, Static, ClassMethod, Property, Nested };
  struct Entry {
    Kind kind;
    std::string name;
    std::string params;
    Impl impl;
    Impl setter;
    std::optional<std::string> doc;
    ValueMaker make;
    std::vector<ClassSpec> nested;  // one element for Kind::Nested
  };
  std::string name_;
  std::vector<std::string> bases_;
  std::optional<std::string> doc_;
  std::vector<Entry> entries_;
};

// Look a dotted name up the way a class statement does: the first part in
// `owner` (when given), then in the module namespace, then among the
// builtins; the rest by attribute access.
py::object resolveDotted(py::handle globals, py::handle owner, std::string_view dotted);

// ---------------------------------------------------------------------------
// Modules

class ModuleBody;
struct ModuleInfo {
  const char* name;      // "Kolbrand"
  const char* fullName;  // "tarvix.base.Kolbrand"
  bool checkVersion;     // warn when run by another interpreter version
  void (*body)(ModuleBody&);
};

// What a module body does, statement by statement.
class ModuleBody {
 public:
  ModuleBody(py::module_ module, const ModuleInfo& info);

  // `import a.b.c`: binds the top-level package `a`.
  void importModule(const char* name);
  // `from module import n1, n2`: "cannot import name" when one is missing.
  void importFrom(const char* module, std::initializer_list<const char*> names);
  // Like importModule, but an ImportError leaves the name unbound.
  bool importOptional(const char* name);
  void set(const char* name, py::object value);
  py::object global(const char* name) const;
  void function(const char* name, const char* params, Impl impl, const char* doc = nullptr);
  py::object cls(const ClassSpec& spec);

  py::module_& module() { return module_; }
  py::dict globals() const { return globals_; }
  py::str moduleName() const { return moduleName_; }

 private:
  py::module_ module_;
  py::dict globals_;
  py::str moduleName_;
};

namespace detail {
PyObject* createModule(PyObject* spec, PyModuleDef* def) noexcept;
int execModule(PyObject* module) noexcept;
void registerModule(const ModuleInfo* info) noexcept;
// The full name of the module this shared library defines.
const char* moduleFullName() noexcept;
}  // namespace detail

}  // namespace pyclass

// Define the module's init function with the layer's one-per-process
// creation and execution rules.
#define PYCLASS_MODULE(NAME, FULLNAME, DOC, CHECK_VERSION, BODY)                     \
  static const ::pyclass::ModuleInfo pyclass_module_info_##NAME{#NAME, FULLNAME,      \
                                                               CHECK_VERSION, BODY}; \
  static PyModuleDef_Slot pyclass_module_slots_##NAME[] = {                           \
      {Py_mod_create, reinterpret_cast<void*>(&::pyclass::detail::createModule)},     \
      {Py_mod_exec, reinterpret_cast<void*>(&::pyclass::detail::execModule)},         \
      {0, nullptr}};                                                                  \
  static PyModuleDef pyclass_module_def_##NAME = {                                    \
      PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr, pyclass_module_slots_##NAME,     \
      nullptr, nullptr, nullptr};                                                     \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##NAME() noexcept {                     \
    ::pyclass::detail::registerModule(&pyclass_module_info_##NAME);                   \
    return PyModuleDef_Init(&pyclass_module_def_##NAME);                              \
  }

#endif  // TARVIX_PYCLASS_PYCLASS_HPP
