"""One module object per process, refusals and failure rules."""
import textwrap


def check(run_python, code):
    result = run_python(textwrap.dedent(code))
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def test_second_import_gives_same_module(run_python):
    check(run_python, """
        import importlib, sys
        import _pyclass_testmod as a
        del sys.modules["_pyclass_testmod"]
        b = importlib.import_module("_pyclass_testmod")
        assert a is b
        assert importlib.reload(a) is a
        assert a.Derived is b.Derived
    """)


def test_reinitialisation_refused(run_python):
    out = check(run_python, """
        import importlib.util
        spec = importlib.util.find_spec("_pyclass_testmod")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
    """)
    assert out == ("Module '_pyclass_testmod' has already been imported. "
                   "Re-initialisation is not supported.\n")


def test_failed_body_is_reported_and_runs_again(run_python):
    out = check(run_python, """
        import sys, traceback, types
        hook = types.ModuleType("_pyclass_testmod_hook")
        calls = []
        def before_body():
            calls.append(1)
            if len(calls) == 1:
                raise LookupError("first load fails")
        hook.before_body = before_body
        sys.modules["_pyclass_testmod_hook"] = hook
        try:
            import _pyclass_testmod
        except LookupError as e:
            print([f.name for f in traceback.extract_tb(e.__traceback__)][-2:])
        assert "_pyclass_testmod" not in sys.modules
        import _pyclass_testmod
        print(len(calls), _pyclass_testmod.Derived.__name__)
    """)
    assert out.splitlines() == ["['init _pyclass_testmod', 'before_body']", "2 Derived"]


def test_second_interpreter_refused(run_python):
    out = check(run_python, """
        import _testcapi, os, sys
        import _pyclass_testmod
        r, w = os.pipe()
        code = ("import os\\n"
                "try:\\n"
                "    import _pyclass_testmod\\n"
                "except ImportError as e:\\n"
                "    os.write(%d, str(e).encode())\\n" % w)
        _testcapi.run_in_subinterp(code)
        os.close(w)
        print(os.read(r, 1000).decode())
    """)
    assert out == ("Interpreter change detected - this module can only be loaded into one "
                   "interpreter per process.\n")


def test_failed_body_traceback_names_the_module_not_a_build_path(run_python):
    out = check(run_python, """
        import sys, traceback, types
        hook = types.ModuleType("_pyclass_testmod_hook")
        def before_body():
            raise LookupError("fails")
        hook.before_body = before_body
        sys.modules["_pyclass_testmod_hook"] = hook
        try:
            import _pyclass_testmod
        except LookupError as e:
            entry = [f for f in traceback.extract_tb(e.__traceback__) if f.name == "init _pyclass_testmod"][0]
            print(entry.filename, entry.lineno)
    """)
    assert out == "<_pyclass_testmod> 1\n"


def test_import_without_builtin_eval_fails_with_name_error(run_python):
    # A class body evaluates its expression defaults through `eval`.
    out = check(run_python, """
        import builtins
        del builtins.eval
        try:
            import _pyclass_testmod
        except NameError as e:
            print(e)
    """)
    assert out == "name 'eval' is not defined\n"
