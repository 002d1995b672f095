"""The build's check that files compiled as one translation unit (one per
source folder) share no file-local name."""
import importlib.util
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "cmake" / "local_names.py"


@pytest.fixture(scope="module")
def check():
    spec = importlib.util.spec_from_file_location("local_names", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


HEADER = '#pragma once\nnamespace z {\nvoid refuse(int code);\nstruct Shared { int init; };\n}\n'

# files of a source tree (paths relative to the include root) -> the names
# the check must report as shared
CASES = [
    pytest.param({"a/one.cpp": "namespace z { namespace {\nint init(int c) { return c; }\n}\n}\n",
                  "a/two.cpp": "namespace z { namespace {\nint init(int c) { return c + 1; }\n}\n}\n"},
                 {"init"}, id="same helper in two files"),
    pytest.param({"a/one.cpp": "namespace z { namespace {\nint init(int c) { return c; }\n}\n}\n",
                  "a/two.cpp": "namespace z { namespace {\nlong init(long c, int d = 0) { return c + d; }\n}\n}\n"},
                 {"init"}, id="an overload with other parameters"),
    pytest.param({"a/one.cpp": "static int helper() { return 1; }\n#define LIMIT 3\n",
                  "a/two.cpp": "namespace q {\nstatic const char* helper(int) { return \"\"; }\n}\n#define LIMIT 4\n"},
                 {"helper", "LIMIT"}, id="static functions and macros"),
    pytest.param({"a/one.cpp": "namespace {\nconstexpr const char* kDoc = R\"(a \"} {\" doc)\";\n"
                               "struct Layout { int size; };\nusing Bytes = int;\n}\n",
                  "a/two.cpp": "namespace {\ntemplate <typename T> constexpr T kDoc{};\n"
                               "enum class Layout : int { a, b };\nusing Bytes = long;\n}\n"},
                 {"kDoc", "Layout", "Bytes"}, id="constants, types and aliases"),
    pytest.param({"a/a.hpp": HEADER,
                  "a/one.cpp": '#include "a/a.hpp"\nnamespace z { void refuse(int code) { (void)code; } }\n',
                  "a/two.cpp": "namespace z { namespace {\nvoid refuse(const char* why) { (void)why; }\n}\n}\n"},
                 {"refuse"}, id="a name a header of the folder declares"),
    pytest.param({"b/b.hpp": HEADER,
                  "a/one.cpp": '#include "b/b.hpp"\nnamespace z { namespace {\nint Shared = 0;\n}\n}\n'},
                 {"Shared"}, id="a name a header from another folder declares"),
    pytest.param({"a/a.hpp": HEADER,
                  "a/one.cpp": '#include "a/a.hpp"\nnamespace z { namespace {\nint oneInit() { return 1; }\n'
                               "struct Local { int init; void refuse(); };\n}\n}\n"
                               "// int init() in a comment, and \"init(\" in a text\n",
                  "a/two.cpp": "namespace z { namespace {\nint twoInit() { int init = 2; return init; }\n}\n}\n",
                  "c/one.cpp": "namespace z { namespace {\nint oneInit() { return 3; }\n}\n}\n"},
                 set(), id="members, locals, comments and other folders"),
]


@pytest.mark.parametrize("files, shared", CASES)
def test_shared_file_local_names_fail_the_build(check, tmp_path, monkeypatch, capsys, files, shared):
    for path, text in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    monkeypatch.chdir(tmp_path)
    sources = sorted(path for path in files if path.endswith(".cpp"))
    status = check.main(["local_names.py", "stamp"] + sources)
    reported = {line.split(":")[0].strip() for line in capsys.readouterr().err.splitlines() if line.startswith("  ")}
    assert (status, reported) == ((1, shared) if shared else (0, set()))
    assert (tmp_path / "stamp").exists() == (not shared)
