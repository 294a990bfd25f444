#!/usr/bin/env python3
"""Checks that every test the test programs hold ran exactly once, and names the tests that
skipped and why.

    check_test_runs.py BUILD_DIR [BUILD_DIR ...]
    check_test_runs.py --skipped BUILD_DIR [BUILD_DIR ...]

Each build directory holds, after a build, its test program's list of tests
(tests/dizazuzaviru_tests.list.json) and, after ctest, the report of every test process ctest
ran (tests/results/*.json). The tests held are those of all the lists together (the test
command's two builds hold different sources); each must have run, skipped or not, in exactly one
of the builds' ctest runs. A test that ran nowhere, ran twice, or ran without being held is
named, and the check fails. Disabled tests are not run by gtest and are not counted.

A test that skipped is named with its reason (the test program keeps it as the test's
"skip_reason" property), grouped by reason with a count, so that a run that passed with skips
says so where it ends. Under CI=true a test that skipped for a missing peer fails the check as
well (the test itself fails there instead of skipping). With --skipped only that list is printed
(nothing when no test skipped), and the exit status is 0: the test command's closing table ends
with it.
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


NO_REASON = "no reason recorded"


def ran(build):
    """The tests the build's ctest run ran, as a counter, the number of reports, and the tests
    that skipped, each with its reason."""
    folder = os.path.join(build, RESULTS)
    counts = collections.Counter()
    skipped = {}
    reports = 0
    if not os.path.isdir(folder):
        return counts, reports, skipped
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                report = json.load(source)
        except (OSError, ValueError):
            # A report cut short (its test process killed) names no test; the count shows it.
            continue
        reports += 1
        for suite in report.get("testsuites", []):
            for test in suite.get("testsuite", []):
                if test.get("status") != "RUN":
                    continue
                full = f"{suite['name']}.{test['name']}"
                counts[full] += 1
                if test.get("result") == "SKIPPED":
                    skipped[full] = (test.get("skip_reason") or suite.get("skip_reason")
                                     or NO_REASON).strip()
    return counts, reports, skipped


def skipped_lines(skipped):
    """The list of the skipped tests, grouped by reason (the most common first), each group with
    its count; none when no test skipped."""
    if not skipped:
        return []
    by_reason = collections.defaultdict(list)
    for name, reason in skipped.items():
        by_reason[reason].append(name)
    lines = [f"{len(skipped)} tests skipped, so they passed without running:"]
    for reason, names in sorted(by_reason.items(), key=lambda item: (-len(item[1]), item[0])):
        lines.append(f"  {len(names)} for {reason.splitlines()[0] if reason else NO_REASON}:")
        lines.extend(f"    {name}" for name in sorted(names))
    return lines


def missing_peer(reason):
    return reason.startswith("missing peer")


def main(args):
    only_skipped = bool(args) and args[0] == "--skipped"
    builds = args[1:] if only_skipped else args
    if not builds:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if only_skipped:
        skipped = {}
        for build in builds:
            skipped.update(ran(build)[2])
        for line in skipped_lines(skipped):
            print(line)
        return 0
    expected = set()
    total = collections.Counter()
    skipped = {}
    for build in builds:
        names = held(build)
        counts, reports, skips = ran(build)
        expected |= names
        total.update(counts)
        skipped.update(skips)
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
    for line in skipped_lines(skipped):
        print(line)
    peerless = sorted(name for name, reason in skipped.items() if missing_peer(reason))
    in_ci = os.environ.get("CI") == "true"
    if in_ci and peerless:
        print(f"CI=true: {len(peerless)} tests skipped for a missing peer, and a test never "
              f"passes by skipping its peer there")
    return 1 if missing or twice or unknown or (in_ci and peerless) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
