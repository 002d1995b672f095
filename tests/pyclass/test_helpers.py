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
