"""One bench, before and after, in one run: the bench script runs first under
an interpreter whose installed tarvix package is the build to compare with
(the previous commit's, say), then under this one; every line that gives a
rate ("... good reads/s"), a cost ("... us CPU per read") or a share ("...
% of holds") is printed with both figures and the ratio after/before, under
the two runs' own output, and so is a process's CPU per second ("... ms
CPU per s") and its threads' wake-ups ("... wake-ups per s"). With
`--repeat N` the two builds take turns N times (before, after, before,
...), so that whatever else the machine does
falls on both alike: each figure is then the median of its N runs, and the
ratio the median of the N ratios of a turn's two runs, which a machine whose
speed drifts from one minute to the next (a shared host) leaves far less
noisy than the ratio of the medians.

Run: python bench/before_after.py [--repeat N] --before PYTHON bench/bench_tmg_usb_loss.py [ARGS...]
"""
import argparse
import re
import statistics
import subprocess
import sys

FIGURE = re.compile(r"^\s*(?P<label>.*?)\s+(?P<value>[0-9.]+) "
                    r"(?P<unit>good reads/s|us CPU per read|% of holds|ms CPU per s|wake-ups per s)")


def run(python, script, args):
    done = subprocess.run([python, script, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          check=False)
    if done.returncode != 0:
        raise SystemExit("%s %s failed:\n%s" % (python, script, done.stdout))
    return done.stdout


def figures(output):
    """(label, unit) -> value, in the order printed."""
    found = (FIGURE.match(line) for line in output.splitlines())
    return {(match["label"], match["unit"]): float(match["value"]) for match in found
            if match and "goal" not in match["label"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the interpreter whose installed build is the baseline")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each build, taking turns")
    parser.add_argument("script")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    runs = {"before": [], "after": []}
    for turn in range(options.repeat):
        for name, python in (("before", options.before), ("after", sys.executable)):
            output = run(python, options.script, options.args)
            runs[name].append(figures(output))
            print("--- %s (%s), run %d of %d" % (name, python, turn + 1, options.repeat))
            print(output.rstrip())
    medians = {name: {key: statistics.median(run[key] for run in runs[name] if key in run) for key in runs[name][0]}
               for name in runs}
    print("--- after/before%s" % (", medians of %d runs each and of the %d turns' ratios" % (options.repeat,
                                                                                           options.repeat)
                                 if options.repeat > 1 else ""))
    for key, value in medians["after"].items():
        if key not in medians["before"]:
            continue
        ratios = [after[key] / before[key] for before, after in zip(runs["before"], runs["after"])
                  if before.get(key) and key in after]
        spread = " (%.2f to %.2f)" % (min(ratios), max(ratios)) if len(ratios) > 1 else ""
        print("  %-40s %9.1f -> %9.1f %-16s ratio %.2f%s" % (key[0], medians["before"][key], value, key[1],
                                                             statistics.median(ratios) if ratios else 0, spread))


if __name__ == "__main__":
    main()
