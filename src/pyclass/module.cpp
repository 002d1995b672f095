// Module creation and execution: one module object per process, refusals for
// a second interpreter and for re-initialisation, and a failed body that
// leaves nothing recorded so that a later import runs it again.
#include "pyclass/pyclass.hpp"
#include "pyclass/compat.hpp"

#include <cstdint>
#include <cstring>

namespace pyclass {
namespace {

// Process globals of the one module this shared library defines. Raw
// pointers: the module object is owned here for the rest of the process.
const ModuleInfo* g_info = nullptr;
std::int64_t g_interpreterId = -1;
PyObject* g_module = nullptr;


// Copy one import-spec attribute into the module namespace. A missing
// attribute is skipped; any other error fails.
bool copySpecAttr(PyObject* spec, PyObject* moddict, const char* from, const char* to, bool allowNone) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }
  int rc = 0;
  if (allowNone || value != Py_None) rc = PyDict_SetItemString(moddict, to, value);
  Py_DECREF(value);
  return rc == 0;
}

// The warning when a module built for one interpreter version runs in
// another: 3.9 matches 3.9.x but not 3.10.
bool checkVersion() noexcept {
  char built[8];
  std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  const char* running = Py_GetVersion();
  const std::size_t n = std::strlen(built);
  if (std::strncmp(built, running, n) == 0 && !(running[n] >= '0' && running[n] <= '9')) return true;
  char shortRunning[5] = {0};
  int dots = 0;
  for (std::size_t i = 0; i < 4 && running[i]; ++i) {
    if (running[i] == '.') {
      if (++dots > 1) break;
    } else if (!(running[i] >= '0' && running[i] <= '9')) {
      break;
    }
    shortRunning[i] = running[i];
  }
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compiletime version %s of module '%.100s' does not match runtime version %s", built,
                          g_info->fullName, shortRunning) == 0;
}

}  // namespace

namespace detail {

void registerModule(const ModuleInfo* info) noexcept { g_info = info; }

const char* moduleFullName() noexcept { return g_info ? g_info->fullName : "pyclass"; }

PyObject* createModule(PyObject* spec, PyModuleDef*) noexcept {
  const std::int64_t id = compat::interpreterId();
  if (g_interpreterId == -1) {
    g_interpreterId = id;
  } else if (id != g_interpreterId) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (!module) return nullptr;
  PyObject* moddict = PyModule_GetDict(module);
  if (!copySpecAttr(spec, moddict, "loader", "__loader__", true) ||
      !copySpecAttr(spec, moddict, "origin", "__file__", true) ||
      !copySpecAttr(spec, moddict, "parent", "__package__", true) ||
      !copySpecAttr(spec, moddict, "submodule_search_locations", "__path__", false)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// The file named in the "init <module>" traceback entry: "<module name>",
// never a path of the build machine. Not the shared library's path either:
// traceback readers would try to read source lines out of the binary.
std::string moduleFile() { return std::string("<") + g_info->fullName + ">"; }

int execModule(PyObject* module) noexcept {
  if (g_module) {
    if (g_module == module) return 0;
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 g_info->name);
    return -1;
  }
  if (g_info->checkVersion && !checkVersion()) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", g_info->fullName);
    return -1;
  }
  Py_INCREF(module);
  g_module = module;
  try {
    PyObject* modules = PyImport_GetModuleDict();
    const int has = PyMapping_HasKeyString(modules, g_info->fullName);
    if (!has && PyDict_SetItemString(modules, g_info->fullName, module) < 0) throw py::error_already_set();
    ModuleBody body(py::reinterpret_borrow<py::module_>(module), *g_info);
    g_info->body(body);
    return 0;
  } catch (...) {
    setErrorFromCurrentException();
  }
  try {
    const std::string initName = std::string("init ") + g_info->fullName;
    addTracebackEntry(initName.c_str(), moduleFile().c_str(), 1);
  } catch (...) {
    // Out of memory for the entry: the error itself is what matters.
  }
  PyObject* recorded = g_module;
  g_module = nullptr;
  Py_DECREF(recorded);
  return -1;
}

}  // namespace detail

ModuleBody::ModuleBody(py::module_ module, const ModuleInfo& info)
    : module_(std::move(module)), globals_(module_.attr("__dict__")), moduleName_(info.fullName) {}

void ModuleBody::importModule(const char* name) {
  PyObject* top = PyImport_ImportModuleLevel(name, globals_.ptr(), nullptr, nullptr, 0);
  if (!top) throw py::error_already_set();
  py::object value = py::reinterpret_steal<py::object>(top);
  std::string_view dotted(name);
  set(std::string(dotted.substr(0, dotted.find('.'))).c_str(), value);
}

void ModuleBody::importFrom(const char* module, std::initializer_list<const char*> names) {
  py::list fromlist;
  for (const char* n : names) fromlist.append(py::str(n));
  PyObject* imported = PyImport_ImportModuleLevel(module, globals_.ptr(), nullptr, fromlist.ptr(), 0);
  if (!imported) throw py::error_already_set();
  py::object mod = py::reinterpret_steal<py::object>(imported);
  for (const char* n : names) {
    py::str key(n);
    PyObject* value = PyObject_GetAttr(mod.ptr(), key.ptr());
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", key.ptr());
      throw py::error_already_set();
    }
    globals_[key] = py::reinterpret_steal<py::object>(value);
  }
}

bool ModuleBody::importOptional(const char* name) {
  PyObject* top = PyImport_ImportModuleLevel(name, globals_.ptr(), nullptr, nullptr, 0);
  if (!top) {
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
      PyErr_Clear();
      return false;
    }
    throw py::error_already_set();
  }
  py::object value = py::reinterpret_steal<py::object>(top);
  std::string_view dotted(name);
  set(std::string(dotted.substr(0, dotted.find('.'))).c_str(), value);
  return true;
}

void ModuleBody::set(const char* name, py::object value) { globals_[py::str(name)] = std::move(value); }

py::object ModuleBody::global(const char* name) const { return resolveDotted(globals_, {}, name); }

void ModuleBody::function(const char* name, const char* params, Impl impl, const char* doc) {
  FunctionOptions o;
  o.name = name;
  o.qualname = name;
  o.module = moduleName_;
  o.doc = doc ? py::object(py::str(doc)) : py::object(py::none());
  o.params = params;
  o.globals = globals_;
  set(name, makeFunction(o, std::move(impl)));
}

py::object ModuleBody::cls(const ClassSpec& spec) { return spec.build(globals_, moduleName_); }

}  // namespace pyclass
