"""One bench, before and after, in one run: the bench script runs first under
an interpreter whose installed tarvix package is the build to compare with
(the previous commit's, say), then under this one; every line that gives a
rate ("... good reads/s") is printed with both figures and the ratio
after/before, under the two runs' own output.

Run: python bench/before_after.py --before PYTHON bench/bench_tmg_usb_loss.py [ARGS...]
"""
import argparse
import re
import subprocess
import sys

RATE = re.compile(r"^\s*(?P<label>.*?)\s+(?P<rate>[0-9.]+) good reads/s")


def run(python, script, args):
    done = subprocess.run([python, script, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          check=False)
    if done.returncode != 0:
        raise SystemExit("%s %s failed:\n%s" % (python, script, done.stdout))
    return done.stdout


def rates(output):
    found = (RATE.match(line) for line in output.splitlines())
    return {match["label"]: float(match["rate"]) for match in found if match and "goal" not in match["label"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the interpreter whose installed build is the baseline")
    parser.add_argument("script")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    outputs = {}
    for name, python in (("before", options.before), ("after", sys.executable)):
        outputs[name] = run(python, options.script, options.args)
        print("--- %s (%s)" % (name, python))
        print(outputs[name].rstrip())
    before, after = rates(outputs["before"]), rates(outputs["after"])
    print("--- after/before")
    for label, rate in after.items():
        if label in before:
            print("  %-40s %9.1f -> %9.1f good reads/s   ratio %.2f" % (label, before[label], rate,
                                                                         rate / before[label] if before[label] else 0))


if __name__ == "__main__":
    main()
