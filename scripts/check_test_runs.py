#!/usr/bin/env python3
"""Checks that every test the test programs hold ran exactly once.

    check_test_runs.py BUILD_DIR [BUILD_DIR ...]

Each build directory holds, after a build, its test program's list of tests
(tests/dizazuzaviru_tests.list.json) and, after ctest, the report of every test process ctest
ran (tests/results/*.json). The tests held are those of all the lists together (the test
command's two builds hold different sources); each must have run, skipped or not, in exactly one
of the builds' ctest runs. A test that ran nowhere, ran twice, or ran without being held is
named, and the check fails. Disabled tests are not run by gtest and are not counted.
"""

import collections
import json
import os
import sys

LISTING = os.path.join("tests", "dizazuzaviru_tests.list.json")
RESULTS = os.path.join("tests", "results")


def disabled(suite, test):
    return test.startswith("DISABLED_") or any(
        part.startswith("DISABLED_") for part in suite.split("/"))


def held(build):
    path = os.path.join(build, LISTING)
    with open(path, encoding="utf-8") as source:
        listing = json.load(source)
    names = set()
    for suite in listing.get("testsuites", []):
        for test in suite.get("testsuite", []):
            if not disabled(suite["name"], test["name"]):
                names.add(f"{suite['name']}.{test['name']}")
    return names


def ran(build):
    """The tests the build's ctest run ran, as a counter, and the number of reports."""
    folder = os.path.join(build, RESULTS)
    counts = collections.Counter()
    reports = 0
    if not os.path.isdir(folder):
        return counts, reports
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as source:
            report = json.load(source)
        reports += 1
        for suite in report.get("testsuites", []):
            for test in suite.get("testsuite", []):
                if test.get("status") == "RUN":
                    counts[f"{suite['name']}.{test['name']}"] += 1
    return counts, reports


def main(builds):
    if not builds:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    expected = set()
    total = collections.Counter()
    for build in builds:
        names = held(build)
        counts, reports = ran(build)
        expected |= names
        total.update(counts)
        print(f"{build}: the test program holds {len(names)} tests; ctest ran "
              f"{sum(counts.values())} of them in {reports} test processes")
    missing = sorted(expected - set(total))
    twice = sorted(name for name, count in total.items() if count > 1)
    unknown = sorted(set(total) - expected)
    for title, names in (("held but never run", missing), ("run more than once", twice),
                         ("run but held by no test program", unknown)):
        if names:
            print(f"{len(names)} tests {title}:")
            for name in names:
                print(f"  {name}")
    ran_once = sum(1 for name in expected if total.get(name) == 1)
    print(f"{ran_once} of the {len(expected)} tests held ran exactly once")
    return 1 if missing or twice or unknown else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
