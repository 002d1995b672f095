"""The native function type against Python functions with the same parameters."""
import gc
import inspect
import pickle
import weakref

import pytest

PARAMS = [
    "",
    "a",
    "a, b",
    "a, b=1, c=2",
    "a=None, b=True, c=-3, d=0.5, e='x', f=\"y\"",
    "a, /",
    "a, b, /, c",
    "a, /, b=1",
    "*args",
    "a, *args",
    "a, b=1, *args",
    "a, /, b, *args",
]

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5), {}),
    ((), {"a": 1}),
    ((1,), {"a": 2}),
    ((1,), {"b": 2}),
    ((), {"b": 2, "c": 3}),
    ((1,), {"x": 2}),
    ((1, 2), {"a": 1, "x": 2}),
    ((), {"args": 1}),
    ((1, 2, 3, 4), {"a": 5}),
]


def outcome(func, args, kwargs):
    try:
        return "ok", func(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


def python_def(params, name="f"):
    """A Python function with these parameters returning (positional values, *args)."""
    parts = [p.strip() for p in params.split(",") if p.strip() and p.strip() != "/"]
    positional = [p.split("=")[0].strip() for p in parts if not p.startswith("*")]
    star = [p[1:] for p in parts if p.startswith("*")]
    body = "return (%s), %s" % ("".join(n + ", " for n in positional), star[0] if star else "()")
    ns = {}
    exec("def %s(%s):\n    %s\n" % (name, params, body), ns)
    return ns[name]


@pytest.mark.parametrize("params", PARAMS)
def test_binding_matches_python(tm, params):
    py = python_def(params)
    native = tm.make_echo("f", "f", params)
    for args, kwargs in CALLS:
        assert outcome(native, args, kwargs) == outcome(py, args, kwargs), (params, args, kwargs)


@pytest.mark.parametrize("params", PARAMS)
def test_signature_text_matches_python(tm, params):
    assert str(inspect.signature(tm.make_echo("f", "f", params))) == str(inspect.signature(python_def(params)))


@pytest.mark.parametrize("params", ["self", "self, a, b=1, c=2", "self, a, /, b", "self, *args"])
def test_method_binding_and_errors_match_python(tm, params):
    native = tm.make_echo("m", "C.m", params)
    py = python_def(params, "m")
    py.__qualname__ = "C.m"
    C = type("C", (), {"n": native, "p": py})
    obj = C()
    assert C.n is C.n
    assert obj.n.__self__ is obj and obj.n.__func__ is native
    assert str(inspect.signature(obj.n)) == str(inspect.signature(obj.p))
    for args, kwargs in CALLS:
        a = outcome(obj.n, args, kwargs)
        b = outcome(obj.p, args, kwargs)
        if a[0] == "ok":
            assert a[1][0][0] is obj
            assert a[1][0][1:] == b[1][0][1:] and a[1][1] == b[1][1]
        else:
            assert a == b, (params, args, kwargs)


def test_keywords_must_be_strings(tm):
    native = tm.make_echo("f", "f", "a=1")
    with pytest.raises(TypeError) as native_err:
        native(**{1: 2})
    with pytest.raises(TypeError) as py_err:
        python_def("a=1")(**{1: 2})
    assert str(native_err.value) == str(py_err.value)


def test_function_attributes(tm):
    f = tm.make_echo("f", "Outer.f", "a, b=1")
    assert (f.__name__, f.__qualname__, f.__module__) == ("f", "Outer.f", "_pyclass_testmod")
    assert f.__doc__ is None
    f.__doc__ = "Documented."
    assert f.__doc__ == "Documented." and inspect.getdoc(f) == "Documented."
    f.__qualname__ = "Other.f"
    assert repr(f).startswith("<function Other.f at ")
    assert f.__defaults__ == (1,)
    f.__defaults__ = (5,)
    assert f(0) == ((0, 5), ())
    assert str(inspect.signature(f)) == "(a, b=5)"
    f.__defaults__ = None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'b'"):
        f(0)
    f.custom = 3
    assert f.__dict__ == {"custom": 3}
    with pytest.raises(TypeError):
        f.__name__ = 3
    assert weakref.ref(f)() is f


def test_wrapped_in_staticmethod_classmethod_property(tm):
    echo = tm.make_echo("e", "C.e", "x")
    setter_calls = []
    C = type("C", (), {
        "s": staticmethod(echo),
        "c": classmethod(tm.make_echo("c", "C.c", "cls, y=2")),
        "p": property(tm.make_echo("p", "C.p", "self"),
                      lambda self, v: setter_calls.append(v)),
    })
    assert C.s(1) == ((1,), ()) and C().s(1) == ((1,), ())
    assert C.c() == ((C, 2), ())
    obj = C()
    assert obj.p == ((obj,), ())
    obj.p = 7
    assert setter_calls == [7]


def test_closure_objects_are_seen_by_the_collector(tm):
    class Payload:
        pass

    payload = Payload()
    closure = tm.make_closure(payload)
    assert closure() is payload
    # A cycle through the closure: only collectable if the collector sees it.
    payload.closure = closure
    ref = weakref.ref(payload)
    del payload, closure
    gc.collect()
    assert ref() is None


def test_pickled_by_reference(tm):
    assert pickle.loads(pickle.dumps(tm.Base.describe)) is tm.Base.describe
    assert pickle.loads(pickle.dumps(tm.make_closure)) is tm.make_closure


@pytest.mark.parametrize("params", PARAMS)
def test_kwdefaults_like_python(tm, params):
    py = python_def(params)
    native = tm.make_echo("f", "f", params)
    assert native.__kwdefaults__ == py.__kwdefaults__
    for value in ({"k": 1}, None):
        native.__kwdefaults__ = value
        py.__kwdefaults__ = value
        assert native.__kwdefaults__ == py.__kwdefaults__
    with pytest.raises(TypeError) as native_err:
        native.__kwdefaults__ = 3
    with pytest.raises(TypeError) as py_err:
        py.__kwdefaults__ = 3
    assert str(native_err.value) == str(py_err.value)


def test_function_type_is_named_after_its_module(tm):
    kind = type(tm.make_echo)
    assert (kind.__module__, kind.__qualname__) == ("_pyclass_testmod", "native_function")
    assert "builtins" not in repr(kind)


def test_no_code_address_among_the_attributes(tm):
    assert not hasattr(type(tm.make_echo), "__vectorcalloffset__")
    assert not hasattr(tm.make_echo, "__vectorcalloffset__")


def test_call_after_the_collector_cleared_the_function_raises(tm):
    payload = object()
    closure = tm.make_closure(payload)
    tm.clear_object(closure)
    with pytest.raises(RuntimeError, match="lost its captured objects"):
        closure()
    assert closure.__module__ is None and closure.__defaults__ is None
