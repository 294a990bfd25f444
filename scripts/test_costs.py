#!/usr/bin/env python3
"""Prints tests/test_costs.txt from the timings ctest kept in a build of its own runs.

    test_costs.py BUILD_DIR > tests/test_costs.txt

ctest keeps each test's mean time in BUILD_DIR/Testing/Temporary/CTestCostData.txt after every
run. The table holds the tests against a peer (their names end in AgainstMoto or
AgainstAzureFake, or their instantiation's prefix does), longest first; the other tests take
a second or so each and keep their time limit as their cost.
"""

import os
import re
import sys

HEADER = """\
# How long each ctest test against a peer takes, in seconds, as one run measured them (only
# their order matters). ctest -j starts the costliest first; until a build has timed its own runs
# (a fresh checkout, as on CI) these figures are its costs, so the longest suites and sweep parts
# start first and the short ones fill in behind, and no long one is left to run on alone at the
# end. A test missing here costs its time limit and starts before them all. After adding or
# splitting a long suite, refresh the table from a build's own timings:
#   scripts/test_costs.py build-ci-release > tests/test_costs.txt
"""

SHARED_PEER = re.compile(r"Against(Moto|AzureFake)((/[0-9]+)?$|/[A-Za-z0-9_]+$)")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = os.path.join(argv[1], "Testing", "Temporary", "CTestCostData.txt")
    try:
        with open(path, encoding="utf-8") as source:
            lines = source.read().splitlines()
    except OSError as failure:
        print(f"test_costs.py: {path}: {failure.strerror} (run ctest in that build first)",
              file=sys.stderr)
        return 1
    rows = []
    for line in lines:
        if line == "---":
            break
        parts = line.rsplit(" ", 2)
        if len(parts) != 3 or not SHARED_PEER.search(parts[0]):
            continue
        try:
            seconds = float(parts[2])
        except ValueError:
            print(f"test_costs.py: {path}: {line!r} is not <name> <runs> <seconds>",
                  file=sys.stderr)
            return 1
        rows.append((round(seconds), parts[0]))
    rows.sort(key=lambda row: (-row[0], row[1]))
    sys.stdout.write(HEADER)
    for seconds, name in rows:
        sys.stdout.write(f"{max(seconds, 1):4d} {name}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
