// A small module that exercises the native class layer from Python tests.
#include "pyclass/pyclass.hpp"

#include <stdexcept>

namespace {

namespace py = pybind11;
using pyclass::Call;
using pyclass::ClassSpec;
using pyclass::ModuleBody;

// Returns the bound arguments in order, then the *args tuple when present:
// a Python `def` returning the same tuple is the reference in the tests.
py::object echo(Call& call) {
  py::list out;
  for (std::size_t i = 0; i < call.size(); ++i) out.append(call[i]);
  return py::make_tuple(py::tuple(out), call.varargs());
}

py::object makeEcho(Call& call) {
  pyclass::FunctionOptions o;
  o.name = py::str(call[0]);
  o.qualname = py::str(call[1].is_none() ? call[0] : call[1]);
  o.module = py::str("_pyclass_testmod");
  o.params = py::str(call[2]);
  o.globals = py::reinterpret_borrow<py::object>(call.globals());
  return pyclass::makeFunction(o, echo);
}

// A closure over a Python object: the object is reachable only through the
// function, so the garbage collector must see it.
py::object makeClosure(Call& call) {
  pyclass::FunctionOptions o;
  o.name = "closure";
  o.qualname = "closure";
  o.module = py::str("_pyclass_testmod");
  o.params = "";
  o.captured = py::make_tuple(call[0]);
  return pyclass::makeFunction(o, [](Call& inner) { return py::reinterpret_borrow<py::object>(inner.captured(0)); });
}

py::object raiseWith(Call& call) {
  py::tuple extra = call.varargs();
  pyclass::raise(call[0], *extra);
}

py::object callThrough(Call& call) { return call[0](); }

py::object throwCpp(Call& call) {
  if (call[0].cast<int>() == 1) throw std::runtime_error("native failure");
  throw 42;
}

py::object lookupGlobal(Call& call) { return call.global(call[0]); }

// Calls `callback` while holding `lock`; the lock must be free again after.
py::object withLock(Call& call) {
  pyclass::LockGuard guard(call[0], call[2].cast<bool>());
  return call[1]();
}

ClassSpec baseClass() {
  return ClassSpec("Base", {}, "Base of the test classes.")
      .attr("kind", py::str("base"))
      .method("__init__", "self, value=1", [](Call& c) {
        c.self().attr("value") = c[1];
        return py::none();
      })
      .method("describe", "self, prefix='base:'", [](Call& c) {
        return py::str(c[1]) + py::str(c.self().attr("value"));
      });
}

ClassSpec derivedClass() {
  return ClassSpec("Derived", {"Base"}, "Derived with super(), properties and nested classes.")
      .attr("kind", py::str("derived"))
      .attr("made", [](const pyclass::BodyContext& ctx) {
        // Runs while the body runs: sees what the body bound so far.
        return py::make_tuple(ctx.qualname, py::reinterpret_borrow<py::object>(ctx.namespace_)["kind"]);
      })
      .nested(ClassSpec("Inner", {}, "Inner class.")
                  .method("where", "self", [](Call& c) { return py::str(c.qualname()); })
                  .nested(ClassSpec("Deeper", {"Base"})))
      .nested(ClassSpec("Color", {"IntEnum"}, "A small enumeration.")
                  .attr("RED", py::int_(1))
                  .attr("GREEN", py::int_(2))
                  .method("__str__", "self", [](Call& c) { return c.self().attr("name"); })
                  .method("isRed", "self", [](Call& c) { return py::bool_(py::int_(1).equal(c.self().attr("value"))); }))
      .method("__init__", "self, value=2, extra=None", [](Call& c) {
        c.super().attr("__init__")(c[1]);
        c.self().attr("extra") = c[2];
        return py::none();
      })
      .method("describe", "self, prefix='derived:'", [](Call& c) {
        return py::str("[") + py::str(c.super().attr("describe")(c[1])) + py::str("]");
      })
      .method("color", "self, c=Color.GREEN, r=range(3)", [](Call& c) { return py::make_tuple(c[1], c[2]); })
      .property("double", [](Call& c) { return py::object(c.self().attr("value")) * py::int_(2); },
                [](Call& c) {
                  c.self().attr("value") = c[1].attr("__floordiv__")(2);
                  return py::none();
                },
                "Twice the value.")
      .property("readonly", [](Call& c) { return c.self().attr("value"); })
      .property("laterWritable", [](Call& c) { return c.self().attr("value"); }, pyclass::stub())
      .staticmethod("twice", "x", [](Call& c) { return py::reinterpret_borrow<py::object>(c[0]) * py::int_(2); })
      .classmethod("create", "cls, value", [](Call& c) { return c[0](c[1]); })
      .method("notYet", "self, a=1", {});
}

void body(ModuleBody& m) {
  // Lets a test make the body fail once, to check the failure rules.
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains("_pyclass_testmod_hook")) modules["_pyclass_testmod_hook"].attr("before_body")();
  m.importFrom("enum", {"IntEnum"});
  m.importModule("os.path");
  m.function("make_echo", "name, qualname, params", makeEcho);
  m.function("make_closure", "obj, /", makeClosure);
  m.function("raise_with", "cls, *args", raiseWith);
  m.function("call_through", "callback", callThrough);
  m.function("throw_cpp", "kind", throwCpp);
  m.function("lookup_global", "name", lookupGlobal);
  m.function("with_lock", "lock, callback, take=True", withLock);
  m.function("bench3", "self, a, b=1, c=2", [](Call& c) { return py::reinterpret_borrow<py::object>(c[1]); });
  m.function("not_built", "x", {});
  m.cls(baseClass());
  m.cls(derivedClass());
}

}  // namespace

PYCLASS_MODULE(_pyclass_testmod, "_pyclass_testmod", "Test module of the native class layer.", true, body)
