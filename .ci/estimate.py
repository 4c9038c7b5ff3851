#!/usr/bin/python3
"""What .ci/run needs to judge whether a stage fits its time budget.

  estimate.py steps <build dir> <target>...    objects, archives and programs the targets still need
  estimate.py tests <build dir> <label regex>  seconds CTest recorded for the tests with those labels
  estimate.py gtest <build dir> <filter>       seconds CTest recorded for the test_zeltar cases a
                                               --gtest_filter selects (one case per CTest test there)

Seconds come from the build dir's Testing/Temporary/CTestCostData.txt, which CTest writes after a
run; tests it has no figure for count as 1 s.
"""
import fnmatch
import os
import re
import subprocess
import sys


def missing_steps(build_dir, targets):
    # A dry run (ninja -n) stops at CMake's check of the source globs, so count the inputs instead.
    listing = subprocess.run(["ninja", "-C", build_dir, "-t", "inputs", *targets],
                             check=True, capture_output=True, text=True).stdout.split()
    products = {path for path in listing if re.search(r"\.(o|a)$", path)}
    products.update(targets)
    outputs = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"],
                             check=True, capture_output=True, text=True).stdout
    # The programs are known by their target names; their files sit under src/.
    paths = {}
    for line in outputs.splitlines():
        name, _, rule = line.rpartition(": ")
        if rule != "phony":
            paths.setdefault(os.path.basename(name), name)
    missing = 0
    for product in products:
        path = paths.get(product, product) if product in targets else product
        if not os.path.exists(os.path.join(build_dir, path)):
            missing += 1
    return missing


def recorded_costs(build_dir):
    costs = {}
    try:
        with open(os.path.join(build_dir, "Testing", "Temporary", "CTestCostData.txt")) as data:
            for line in data:
                if line.startswith("---"):
                    break
                fields = line.split()
                if len(fields) == 3:
                    costs[fields[0]] = float(fields[2])
    except FileNotFoundError:
        pass
    return costs


def tests_with_labels(build_dir, label_regex):
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "-N", "-L", label_regex],
                             check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*Test\s+#\d+: (\S+)", listing, re.MULTILINE)


def seconds(costs, names):
    return sum(costs.get(name, 1.0) for name in names)


def main(argv):
    if len(argv) >= 3 and argv[0] == "steps":
        print(missing_steps(argv[1], argv[2:]))
    elif len(argv) == 3 and argv[0] == "tests":
        print(round(seconds(recorded_costs(argv[1]), tests_with_labels(argv[1], argv[2]))))
    elif len(argv) == 3 and argv[0] == "gtest":
        patterns = argv[2].split(":")
        costs = recorded_costs(argv[1])
        unit = tests_with_labels(argv[1], "^unit$")
        chosen = [name for name in unit if any(fnmatch.fnmatchcase(name, p) for p in patterns)]
        print(round(seconds(costs, chosen)))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
