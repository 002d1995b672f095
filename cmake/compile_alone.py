"""Check that every source file compiles alone, outside its folder's unity
build: a file that uses a name or a header only a sibling of its folder
brings in builds in the unity build and breaks the first time it is
compiled alone (TARVIX_UNITY=OFF, a new folder layout, a tool that reads
one file).

    python cmake/compile_alone.py <build tree> [jobs]

The build tree is a unity build of the package that has been built (its
compile_commands.json and precompiled header are used). Each file of every
unity unit is compiled alone with its unit's own command line, for syntax
and meaning only (-fsyntax-only: the compiler's full checks and warnings,
no code generated), which costs a fraction of compiling each file.
Exits non-zero, with the compiler's output, if any file fails."""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def alone_commands(tree):
    """(source, argv) for every file of every unity unit of `tree`."""
    with open(os.path.join(tree, "compile_commands.json")) as f:
        entries = json.load(f)
    commands = []
    for entry in entries:
        unit = entry["file"]
        if "/Unity/unity_" not in unit:
            continue  # compiled alone in the build already
        argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        with open(unit) as f:
            sources = INCLUDE.findall(f.read())
        for source in sources:
            args = []
            skip = False
            for arg in argv:
                if skip:
                    skip = False
                elif arg == "-o":
                    skip = True
                elif arg == unit:
                    args.append(source)
                else:
                    args.append(arg)
            args.append("-fsyntax-only")
            commands.append((source, entry["directory"], args))
    return commands


def compile_one(command):
    source, directory, args = command
    result = subprocess.run(args, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return source, result.returncode, result.stdout.decode(errors="replace")


def main():
    tree = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else (os.cpu_count() or 1)
    commands = alone_commands(tree)
    if not commands:
        print("no unity units in %s" % tree, file=sys.stderr)
        return 1
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for source, code, output in pool.map(compile_one, commands):
            if code != 0:
                failed += 1
                print("*** %s does not compile alone:\n%s" % (source, output), file=sys.stderr)
    print("%d files compiled alone, %d failed" % (len(commands), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
