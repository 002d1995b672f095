"""Refuse file-local names that two sources of one translation unit share.

The build compiles each source folder as one translation unit (a unity
build): every file's anonymous namespace, `static` functions and macros then
meet in one scope. Two files defining the same helper with the same
parameters fail to compile, but two with different parameters become
overloads, and a call in one file may then quietly pick the other file's
helper. This check fails the build on any shared name instead, whatever its
parameters, naming both files.

    local_names.py STAMP SOURCE...   (run in the include root, src/)

It reads C++ only as far as needed: comments, literals and preprocessor lines
are dropped, braces are tracked, and the name a declaration introduces is
taken from the declarations directly inside an anonymous namespace (or
marked `static` at namespace scope), plus every `#define`.
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
TOKEN = re.compile(r"[A-Za-z_]\w*|::|\S")
DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def strip(text):
    """The text without comments, string and character literals, or
    preprocessor lines; the macros it defines; the headers it includes."""
    out = []
    macros = []
    includes = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            end = i
            while True:
                end = text.find("\n", end)
                if end < 0:
                    end = n
                    break
                if text[end - 1] != "\\":
                    break
                end += 1
            match = DEFINE.match(text[i:end])
            if match:
                macros.append(match.group(1))
            match = INCLUDE.match(text[i:end])
            if match:
                includes.append(match.group(1))
            i = end
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            out.append(" ")
            i = n if end < 0 else end + 2
            continue
        raw = RAW_STRING.match(text, i) if c in "uULR" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) else None
        if raw:
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            out.append(' "" ')
            i = n if end < 0 else end + len(close)
            continue
        if c == '"' or (c == "'" and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"))):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(' "" ')
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), macros, includes


def skip_brackets(tokens, i, opening, closing):
    """The index after the bracket group that opens at tokens[i]."""
    depth = 0
    while i < len(tokens):
        if tokens[i] == opening:
            depth += 1
        elif tokens[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def declared_name(tokens):
    """The name a namespace-scope declaration introduces, or None."""
    i = 0
    while i < len(tokens):
        if tokens[i] == "template" and i + 1 < len(tokens) and tokens[i + 1] == "<":
            i = skip_brackets(tokens, i + 1, "<", ">")
        elif tokens[i] == "[" and i + 1 < len(tokens) and tokens[i + 1] == "[":
            i = skip_brackets(tokens, i, "[", "]")
        else:
            break
    rest = tokens[i:]
    if not rest or rest[0] in ("static_assert", "namespace", "extern", "friend"):
        return None
    if rest[0] == "using":
        # An alias introduces a name; a using-declaration or -directive does not.
        return rest[1] if len(rest) > 2 and rest[2] == "=" else None
    if rest[0] in ("struct", "class", "union", "enum"):
        j = 1
        while j < len(rest) and rest[j] in ("class", "struct") or (j < len(rest) and rest[j] == "["):
            j = skip_brackets(rest, j, "[", "]") if rest[j] == "[" else j + 1
        if j < len(rest) and re.match(r"[A-Za-z_]", rest[j]):
            return rest[j]
        return None
    if rest[0] == "typedef":
        names = [t for t in rest if re.match(r"[A-Za-z_]\w*$", t)]
        return names[-1] if names else None
    depth = 0
    for j, token in enumerate(rest):
        if token == "<":
            depth += 1
        elif token == ">":
            depth -= 1
        elif depth == 0 and token in ("(", "=", "{", "[", ";"):
            if token == "(" and j >= 1 and rest[j - 1] == "operator":
                return None
            if j >= 1 and re.match(r"[A-Za-z_]\w*$", rest[j - 1]):
                return rest[j - 1]
            return None
    return None


def first_of(tokens, wanted):
    """The first of `wanted` outside template brackets, or None."""
    depth = 0
    for token in tokens:
        if token == "<":
            depth += 1
        elif token == ">":
            depth -= 1
        elif depth == 0 and token in wanted:
            return token
    return None


def read(path):
    """(file-local names, other namespace-scope names, included headers) of
    one source or header."""
    text, macros, includes = strip(Path(path).read_text(encoding="utf-8"))
    tokens = TOKEN.findall(text)
    local, shared = list(macros), []
    scopes = []  # "anon", "ns" (a named namespace or extern block) or "block"
    statement = []
    function_body = []  # per open block: whether it ends a statement

    def declare(tokens_, end):
        name = declared_name([t for t in tokens_ if t not in ("static", "inline")] + [end])
        if name:
            anonymous = "anon" in scopes or tokens_[:1] == ["static"] or tokens_[:2] == ["inline", "static"]
            (local if anonymous else shared).append(name)

    for token in tokens:
        at_namespace_scope = all(scope != "block" for scope in scopes)
        if token == "{":
            if at_namespace_scope and statement[:1] == ["namespace"] and "=" not in statement:
                scopes.append("anon" if len(statement) == 1 else "ns")
                statement = []
            elif at_namespace_scope and statement[:1] == ["extern"]:
                scopes.append("ns")
                statement = []
            elif at_namespace_scope and statement:
                declare(statement, "{")
                # A function's body ends its definition; any other braces (a
                # class, an initialiser) run to the `;`.
                ends = first_of(statement, ("(", "=")) == "(" and statement[0] not in ("struct", "class", "union", "enum")
                statement.append("<body>")
                scopes.append("block")
                function_body.append(ends)
            else:
                scopes.append("block")
                function_body.append(False)
        elif token == "}":
            if scopes:
                if scopes.pop() == "block":
                    if function_body.pop() and all(s != "block" for s in scopes):
                        statement = []
                else:
                    statement = []
        elif not at_namespace_scope:
            continue
        elif token == ";":
            if statement and "<body>" not in statement:
                declare(statement, ";")
            statement = []
        else:
            statement.append(token)
    return set(local), set(shared), includes


def main(argv):
    """local_names.py STAMP SOURCE...: sources relative to the working
    directory (the include root); a folder's sources are one unit."""
    stamp, sources = argv[1], argv[2:]
    cache = {}

    def of(path):
        if path not in cache:
            cache[path] = read(path)
        return cache[path]

    def headers(path):
        """The project headers `path` includes, directly or not."""
        seen, todo = set(), [path]
        while todo:
            current = todo.pop()
            for name in of(current)[2]:
                for candidate in (name, str(Path(current).parent / name)):
                    if Path(candidate).is_file() and candidate not in seen:
                        seen.add(candidate)
                        todo.append(candidate)
                        break
        return seen

    groups = defaultdict(list)
    for source in sources:
        groups[str(Path(source).parent)].append(source)
    clashes = []
    for group, members in sorted(groups.items()):
        included = {source: headers(source) for source in members}
        owners = defaultdict(set)
        for source in members:
            for name in of(source)[0]:
                owners[name].add(source)
        for name, files in sorted(owners.items()):
            if len(files) > 1:
                clashes.append("  %s: file-local in %s" % (name, ", ".join(sorted(files))))
        # A name a header of the unit declares: in one file, the file's own
        # helper may hide it from another file's calls, or overload it.
        headers_ = sorted(set().union(*included.values()))
        for source in members:
            for header in headers_:
                for name in sorted(of(source)[0] & (of(header)[0] | of(header)[1])):
                    clashes.append("  %s: file-local in %s, declared in %s" % (name, source, header))
    if clashes:
        sys.stderr.write(
            "names that sources compiled as one translation unit (one per folder) would share;\n"
            "give each file's helpers names no other file of its folder uses:\n" + "\n".join(clashes) + "\n")
        return 1
    Path(stamp).write_text("checked\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
