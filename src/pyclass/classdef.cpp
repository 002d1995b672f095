// Class statements run from class tables.
#include "pyclass/pyclass.hpp"

namespace pyclass {
namespace {

// Splits on every dot and keeps empty parts. "a.b" gives a and b, "a..b" gives a, an empty part
// and b, and a text without dots is the single part, so parts[0] always exists.
std::vector<std::string_view> splitDots(std::string_view dotted) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    parts.push_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The most derived metaclass of the bases, as `type.__new__` computes it.
py::object calculateMetaclass(const py::tuple& bases) {
  // The search starts from type and keeps the most derived metaclass seen, so with no bases the
  // result is type.
  PyObject* winner = reinterpret_cast<PyObject*>(&PyType_Type);
  for (py::handle base : bases) {  // a tuple, and no Python code runs in the body
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
    // A metaclass the winner already derives from changes nothing, and one deriving from the
    // winner replaces it. Two unrelated metaclasses raise the TypeError below.
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner), reinterpret_cast<PyTypeObject*>(meta))) continue;
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(meta), reinterpret_cast<PyTypeObject*>(winner))) {
      winner = meta;
      continue;
    }
    raiseBuiltin(PyExc_TypeError,
                 "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                 "metaclasses of all its bases");
  }
  return py::reinterpret_borrow<py::object>(winner);
}

}  // namespace

// The first name is resolved as a class body would: the owner mapping, where a KeyError means
// absent, then the globals dict, then builtins, else NameError. The remaining parts are attribute
// lookups, so "a.B" finds a, then its attribute B.
py::object resolveDotted(py::handle globals, py::handle owner, std::string_view dotted) {
  const auto parts = splitDots(dotted);
  py::str first{std::string(parts[0])};
  py::object value;
  if (owner) {
    PyObject* found = PyObject_GetItem(owner.ptr(), first.ptr());
    if (found) value = py::reinterpret_steal<py::object>(found);
    else if (PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    else throw py::error_already_set();
  }
  if (!value) {
    PyObject* found = PyDict_GetItemWithError(globals.ptr(), first.ptr());
    if (found) value = py::reinterpret_borrow<py::object>(found);
    else if (PyErr_Occurred()) throw py::error_already_set();
  }
  if (!value) {
    PyObject* found = PyDict_GetItemWithError(PyEval_GetBuiltins(), first.ptr());
    if (found) value = py::reinterpret_borrow<py::object>(found);
    else if (PyErr_Occurred()) throw py::error_already_set();
  }
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", first.ptr());
    throw py::error_already_set();
  }
  for (std::size_t i = 1; i < parts.size(); ++i) value = value.attr(py::str(std::string(parts[i])));
  return value;
}

ClassSpec::ClassSpec(std::string name, std::vector<std::string> bases, std::optional<std::string> doc)
    : name_(std::move(name)), bases_(std::move(bases)), doc_(std::move(doc)) {}

// Entries are kept in call order and build runs them in that order, so a later attribute maker can
// see, through the context, what earlier entries put into the namespace.
ClassSpec& ClassSpec::attr(std::string name, ValueMaker make) {
  Entry e{Kind::Attr, std::move(name), {}, {}, {}, {}, std::move(make), {}};
  entries_.push_back(std::move(e));
  return *this;
}

ClassSpec& ClassSpec::attr(std::string name, py::object value) {
  // The value is captured once, so every class built from this spec receives the same object.
  return attr(std::move(name), [value = std::move(value)](const BodyContext&) { return value; });
}

ClassSpec& ClassSpec::method(std::string name, std::string params, Impl impl, std::optional<std::string> doc) {
  entries_.push_back(Entry{Kind::Method, std::move(name), std::move(params), std::move(impl), {}, std::move(doc), {}, {}});
  return *this;
}

ClassSpec& ClassSpec::staticmethod(std::string name, std::string params, Impl impl, std::optional<std::string> doc) {
  entries_.push_back(Entry{Kind::Static, std::move(name), std::move(params), std::move(impl), {}, std::move(doc), {}, {}});
  return *this;
}

ClassSpec& ClassSpec::classmethod(std::string name, std::string params, Impl impl, std::optional<std::string> doc) {
  entries_.push_back(
      Entry{Kind::ClassMethod, std::move(name), std::move(params), std::move(impl), {}, std::move(doc), {}, {}});
  return *this;
}

// The getter is made with params "self" and the setter, when given, with "self, value". Both take
// the property's name and doc.
ClassSpec& ClassSpec::property(std::string name, Impl getter, Impl setter, std::optional<std::string> doc) {
  entries_.push_back(
      Entry{Kind::Property, std::move(name), "self", std::move(getter), std::move(setter), std::move(doc), {}, {}});
  return *this;
}

// The spec is moved into the entry and built inside the outer class body, with the outer namespace
// as its owner.
ClassSpec& ClassSpec::nested(ClassSpec spec) {
  Entry e{Kind::Nested, spec.name_, {}, {}, {}, {}, {}, {}};
  e.nested.push_back(std::move(spec));
  entries_.push_back(std::move(e));
  return *this;
}

// These are the steps of a class statement: resolve the bases, pick the metaclass, call
// __prepare__, fill the namespace in entry order, call the metaclass, then tie each made function
// to the new class. Only a class without an owner is also stored in globals.
py::object ClassSpec::build(py::handle globals, py::handle moduleName, py::handle owner,
                            const std::string& ownerQualname) const {
  // For example, Inner built inside Outer gets the qualname "Outer.Inner".
  const std::string qualname = ownerQualname.empty() ? name_ : ownerQualname + "." + name_;

  py::tuple bases(bases_.size());
  for (std::size_t i = 0; i < bases_.size(); ++i) bases[i] = resolveDotted(globals, owner, bases_[i]);

  py::object meta = calculateMetaclass(bases);
  py::object ns;
  if (py::object prepare = optionalAttr(meta, "__prepare__")) ns = prepare(name_, bases);
  else ns = py::dict();

  // These are set before any entry runs, so attribute makers can read them and a later entry may
  // replace them.
  ns[py::str("__module__")] = moduleName;
  ns[py::str("__qualname__")] = py::str(qualname);
  if (doc_) ns[py::str("__doc__")] = py::str(*doc_);

  BodyContext context{globals, ns, qualname};
  std::vector<py::object> functions;
  // Each function gets the class namespace as locals and is remembered, so it can be tied to the
  // class once the class exists.
  auto makeMember = [&](const Entry& e, const std::string& params, const Impl& impl) {
    FunctionOptions o;
    o.name = e.name;
    o.qualname = qualname + "." + e.name;
    o.module = py::reinterpret_borrow<py::object>(moduleName);
    o.doc = e.doc ? py::object(py::str(*e.doc)) : py::object(py::none());
    o.params = params;
    o.globals = py::reinterpret_borrow<py::object>(globals);
    o.locals = ns;
    py::object f = makeFunction(o, impl);
    functions.push_back(f);
    return f;
  };

  for (const Entry& e : entries_) {
    py::str key(e.name);
    switch (e.kind) {
      case Kind::Attr:
        ns[key] = e.make(context);
        break;
      case Kind::Method:
        ns[key] = makeMember(e, e.params, e.impl);
        break;
      case Kind::Static:
        // Static and class methods wrap the made function. The function itself, not the wrapper,
        // is what gets recorded for setDefiningClass.
        ns[key] = checked(PyStaticMethod_New(makeMember(e, e.params, e.impl).ptr()));
        break;
      case Kind::ClassMethod:
        ns[key] = checked(PyClassMethod_New(makeMember(e, e.params, e.impl).ptr()));
        break;
      case Kind::Property: {
        py::object getter = makeMember(e, "self", e.impl);
        py::object setter = e.setter ? makeMember(e, "self, value", e.setter) : py::object(py::none());
        py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
        ns[key] = property(getter, setter);
        break;
      }
      case Kind::Nested:
        // The nested build gets ns as its owner, so its base names are looked up in the outer body
        // first; it also gets this qualname as its prefix.
        ns[key] = e.nested.front().build(globals, moduleName, ns, qualname);
        break;
    }
  }

  // The metaclass is called with the name, the resolved bases and the filled namespace, as a class
  // statement does.
  py::object cls = meta(py::str(name_), bases, ns);
  // This has to come after the metaclass call, because the class object exists only from then.
  for (const py::object& f : functions) setDefiningClass(f, cls);
  // Only a top-level class is bound in globals, and a failing store raises.
  if (!owner && PyDict_SetItem(globals.ptr(), py::str(name_).ptr(), cls.ptr()) < 0) throw py::error_already_set();
  return cls;
}

}  // namespace pyclass
