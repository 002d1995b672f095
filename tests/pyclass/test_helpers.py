"""Error mapping, module-level name lookup and the lock guard."""
import sys
import threading
import traceback

import pytest


class Failure(Exception):
    def __init__(self, message, code=-1):
        super().__init__(message)
        self.code = code


def test_raise_exception_class_with_arguments(tm):
    with pytest.raises(Failure) as err:
        tm.raise_with(Failure, "boom", 7)
    assert (str(err.value), err.value.code) == ("boom", 7)


def test_python_error_passes_through_unchanged(tm):
    original = ValueError("inner")

    def callback():
        raise original

    with pytest.raises(ValueError) as err:
        tm.call_through(callback)
    assert err.value is original
    names = [frame.name for frame in traceback.extract_tb(err.value.__traceback__)]
    assert "callback" in names


@pytest.mark.parametrize("kind, text", [(1, "native failure"), (2, "unknown C++ exception")])
def test_cpp_errors_become_runtime_error(tm, kind, text):
    with pytest.raises(RuntimeError) as err:
        tm.throw_cpp(kind)
    assert str(err.value) == text


def test_module_names_looked_up_at_call_time(tm, monkeypatch):
    assert tm.lookup_global("os") is sys.modules["os"]
    assert tm.lookup_global("len") is len
    monkeypatch.setattr(tm, "os", "patched")
    assert tm.lookup_global("os") == "patched"
    monkeypatch.delattr(tm, "os")
    with pytest.raises(NameError, match="^name 'os' is not defined$"):
        tm.lookup_global("os")


@pytest.mark.parametrize("make_lock", [threading.Lock, threading.RLock])
def test_lock_guard_releases_on_every_exit(tm, make_lock):
    lock = make_lock()
    seen = []

    def held():
        seen.append(lock.acquire(False))
        if isinstance(lock, type(threading.Lock())) and seen[-1]:
            lock.release()
        return "ok"

    assert tm.with_lock(lock, held) == "ok"
    assert lock.acquire(False)
    lock.release()

    def failing():
        raise KeyError("x")

    with pytest.raises(KeyError):
        tm.with_lock(lock, failing)
    assert lock.acquire(False)
    lock.release()


def test_lock_guard_waits_for_other_thread(tm):
    lock = threading.Lock()
    lock.acquire()
    order = []
    t = threading.Thread(target=lambda: tm.with_lock(lock, lambda: order.append("guarded")))
    t.start()
    t.join(0.1)
    order.append("released")
    lock.release()
    t.join(5)
    assert order == ["released", "guarded"]


def test_lock_guard_can_skip_acquire(tm):
    lock = threading.Lock()
    with lock:
        assert tm.with_lock(lock, lambda: "inside", False) == "inside"
        assert lock.locked()


def test_args_unpacks_the_parameters_in_table_order(tm):
    assert tm.unpack_two(1, b=2) == (1, 2, ())
    assert tm.unpack_two(1, 2, 3, 4) == (1, 2, (3, 4))


def test_args_with_a_count_other_than_the_table_names_the_member(tm):
    with pytest.raises(RuntimeError, match=r"^unpack_three\(\) body unpacks 3 parameters, "
                                           r"but its table declares 2$"):
        tm.unpack_three(1, 2)


def test_local_function_is_named_like_a_nested_def(tm):
    payload = object()
    inner = tm.make_local(payload)
    assert (inner.__name__, inner.__qualname__, inner.__module__) == (
        "inner", "make_local.<locals>.inner", "_pyclass_testmod")
    assert inner.__globals__ is vars(tm)
    assert inner() == (payload, None) and inner(x=3) == (payload, 3)


def test_attribute_getter_reads_the_attribute_now(tm):
    obj = tm.Derived(4)
    assert obj.readonly == 4
    obj.value = 9
    assert obj.readonly == 9
    assert str(tm.Derived.Color.RED) == "RED"


class Prop:
    def __init__(self, error):
        self.error = error

    @property
    def attr(self):
        raise self.error


@pytest.mark.parametrize("obj, name, expected", [
    (Prop(None), "missing", (False, None)),
    (Prop(AttributeError("gone")), "attr", (False, None)),
    (Prop(None), "error", (True, None)),
])
def test_optional_attr_reads_or_reports_absence(tm, obj, name, expected):
    assert tm.optional_attr(obj, name) == expected


@pytest.mark.parametrize("error", [KeyError("k"), KeyboardInterrupt()])
def test_optional_attr_lets_other_errors_through(tm, error):
    with pytest.raises(type(error)):
        tm.optional_attr(Prop(error), "attr")


def test_checked_status_returns_the_value_or_raises_its_error(tm):
    assert tm.status_of([1]) == 1 and tm.status_of(0) == 0

    class Bad:
        def __bool__(self):
            raise LookupError("no truth")

    with pytest.raises(LookupError, match="no truth"):
        tm.status_of(Bad())
