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
  for (std::size_t i = 0; i < call.size(); ++i) out.append(py::handle(call.arg(i)));
  return py::make_tuple(py::tuple(out), call.varargs());
}

py::object makeEcho(Call& call) {
  auto [name, qualname, params] = call.args<3>();
  pyclass::FunctionOptions o;
  o.name = py::str(name);
  o.qualname = py::str(qualname.is_none() ? name : qualname);
  o.module = py::str("_pyclass_testmod");
  o.params = py::str(params);
  o.globals = py::reinterpret_borrow<py::object>(call.globals());
  return pyclass::makeFunction(o, echo);
}

// A closure over a Python object: the object is reachable only through the
// function, so the garbage collector must see it.
py::object makeClosure(Call& call) {
  auto [obj] = call.args<1>();
  pyclass::FunctionOptions o;
  o.name = "closure";
  o.qualname = "closure";
  o.module = py::str("_pyclass_testmod");
  o.params = "";
  o.captured = py::make_tuple(obj);
  return pyclass::makeFunction(o, [](Call& inner) { return py::reinterpret_borrow<py::object>(inner.captured(0)); });
}

py::object raiseWith(Call& call) {
  auto [cls] = call.args<1>();
  py::tuple extra = call.varargs();
  pyclass::raise(cls, *extra);
}

py::object callThrough(Call& call) {
  auto [callback] = call.args<1>();
  return callback();
}

py::object throwCpp(Call& call) {
  auto [kind] = call.args<1>();
  if (kind.cast<int>() == 1) throw std::runtime_error("native failure");
  throw 42;
}

py::object lookupGlobal(Call& call) {
  auto [name] = call.args<1>();
  return call.global(name);
}

// Calls `callback` while holding `lock`; the lock must be free again after.
py::object withLock(Call& call) {
  auto [lock, callback, take] = call.args<3>();
  pyclass::LockGuard guard(lock, take.cast<bool>());
  return callback();
}

// `callback()` through the C API, holding no reference of its own: nothing
// of this frame needs cleaning up should the call be left by an unwind.
py::object callRaw(Call& call) {
  auto [callback] = call.handles<1>();
  return pyclass::checked(PyObject_CallNoArgs(callback.ptr()));
}

// `with_lock` with the call made through the C API: the guard is the first
// cleanup of the frame should the call be left by an unwind.
py::object withLockRaw(Call& call) {
  auto [lock, callback] = call.args<2>();
  pyclass::LockGuard guard(lock);
  return pyclass::checked(PyObject_CallNoArgs(callback.ptr()));
}

// Holds the only reference to what `make()` returned while `callback()`
// runs.
py::object holdWhileCalling(Call& call) {
  auto [make, callback] = call.args<2>();
  py::object held = make();
  callback();
  return py::none();
}

// Calls `callback()` in the handler of the Python error `failing()` raised,
// then raises that error again.
py::object callWhileHandling(Call& call) {
  auto [failing, callback] = call.args<2>();
  try {
    failing();
  } catch (py::error_already_set&) {
    callback();
    throw;
  }
  return py::none();
}

// `try: callback() except BaseException: cleanUp(); raise`, as the bodies
// clean up after any failure.
py::object callThenCleanUp(Call& call) {
  auto [callback, cleanUp] = call.args<2>();
  try {
    return pyclass::checked(PyObject_CallNoArgs(callback.ptr()));
  } catch (...) {
    cleanUp();
    throw;
  }
}

// `try: callback() except BaseException: pass`, through the C API.
py::object callIgnoringFailures(Call& call) {
  auto [callback] = call.handles<1>();
  try {
    pyclass::checked(PyObject_CallNoArgs(callback.ptr()));
  } catch (...) {
    // Whatever failed, the body goes on.
  }
  return py::none();
}

// A body that unpacks more parameters than its table declares.
py::object unpackThree(Call& call) {
  auto [a, b, c] = call.args<3>();
  return py::make_tuple(a, b, c);
}

// A nested function, as a `def` inside `make_local` would make it.
py::object makeLocal(Call& call) {
  auto [payload] = call.args<1>();
  return pyclass::makeLocalFunction(call, "inner", "x=None", py::make_tuple(payload), [](Call& inner) {
    auto [x] = inner.args<1>();
    return py::make_tuple(py::reinterpret_borrow<py::object>(inner.captured(0)), x);
  });
}

// What the collector does to an object in a dead cycle: its tp_clear.
py::object clearObject(Call& call) {
  auto [obj] = call.args<1>();
  inquiry clear = Py_TYPE(obj.ptr())->tp_clear;
  if (clear) clear(obj.ptr());
  return py::none();
}

py::object optionalAttrOf(Call& call) {
  auto [obj, name] = call.args<2>();
  py::object value = pyclass::optionalAttr(obj, name);
  if (!value) return py::make_tuple(false, py::none());
  return py::make_tuple(true, value);
}

// checked() on an int status: the value, or the error set with it.
py::object statusOf(Call& call) {
  auto [value] = call.args<1>();
  return py::int_(pyclass::checked(PyObject_IsTrue(value.ptr())));
}

ClassSpec baseClass() {
  return ClassSpec("Base", {}, "Base of the test classes.")
      .attr("kind", py::str("base"))
      .method("__init__", "self, value=1", [](Call& c) {
        auto [self, value] = c.args<2>();
        self.attr("value") = value;
        return py::none();
      })
      .method("describe", "self, prefix='base:'", [](Call& c) {
        auto [self, prefix] = c.args<2>();
        return py::str(prefix) + py::str(self.attr("value"));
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
                  .method("__str__", "self", pyclass::attrGetter("name"))
                  .method("isRed", "self", [](Call& c) {
                    auto [self] = c.args<1>();
                    return py::bool_(py::int_(1).equal(self.attr("value")));
                  }))
      .method("__init__", "self, value=2, extra=None", [](Call& c) {
        auto [self, value, extra] = c.args<3>();
        c.super().attr("__init__")(value);
        self.attr("extra") = extra;
        return py::none();
      })
      .method("describe", "self, prefix='derived:'", [](Call& c) {
        auto [self, prefix] = c.args<2>();
        return py::str("[") + py::str(c.super().attr("describe")(prefix)) + py::str("]");
      })
      .method("color", "self, c=Color.GREEN, r=range(3)", [](Call& call) {
        auto [self, c, r] = call.args<3>();
        return py::make_tuple(c, r);
      })
      .property(
          "double",
          [](Call& c) {
            auto [self] = c.args<1>();
            return py::object(self.attr("value")) * py::int_(2);
          },
          [](Call& c) {
            auto [self, value] = c.args<2>();
            self.attr("value") = value.attr("__floordiv__")(2);
            return py::none();
          },
          "Twice the value.")
      .property("readonly", pyclass::attrGetter("value"))
      .property("laterWritable", pyclass::attrGetter("value"), pyclass::stub())
      .staticmethod("twice", "x", [](Call& c) {
        auto [x] = c.args<1>();
        return x * py::int_(2);
      })
      .classmethod("create", "cls, value", [](Call& c) {
        auto [cls, value] = c.args<2>();
        return cls(value);
      })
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
  m.function("with_lock_raw", "lock, callback", withLockRaw);
  m.function("call_raw", "callback", callRaw);
  m.function("hold_while_calling", "make, callback", holdWhileCalling);
  m.function("call_while_handling", "failing, callback", callWhileHandling);
  m.function("call_then_clean_up", "callback, cleanUp", callThenCleanUp);
  m.function("call_ignoring_failures", "callback", callIgnoringFailures);
  m.function("bench3", "self, a, b=1, c=2", [](Call& call) {
    auto [self, a, b, c] = call.args<4>();
    return a;
  });
  m.function("unpack_three", "a, b", unpackThree);
  m.function("unpack_two", "a, b, *rest", [](Call& call) {
    auto [a, b] = call.args<2>();
    return py::make_tuple(a, b, call.varargs());
  });
  m.function("make_local", "payload", makeLocal);
  m.function("clear_object", "obj", clearObject);
  m.function("optional_attr", "obj, name", optionalAttrOf);
  m.function("status_of", "value", statusOf);
  m.function("not_built", "x", {});
  m.cls(baseClass());
  m.cls(derivedClass());
}

}  // namespace

PYCLASS_MODULE(_pyclass_testmod, "_pyclass_testmod", "Test module of the native class layer.", true, body)
