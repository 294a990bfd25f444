#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs every test once: the library and engine suites
# in a Debug build with the address and undefined-behaviour sanitizers, the suites of the built
# binary and of the AWS and Azure peers in a Release build; then checks that every test the two
# test programs hold ran exactly once, and runs the format check and the shell-script lint.
#
# The two builds have directories of their own (build-ci-debug, build-ci-release), so the
# everyday build/ and build-debug/ keep their own settings.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase prints how long it took, and the end a summary of them all, so a slow run shows
# where its time went.
phases=()
started=$SECONDS
phase() {
  local name=$1 begun=$SECONDS
  shift
  echo "test.sh: ${name}: started at $(date -u +%T)"
  "$@"
  local took=$((SECONDS - begun))
  phases+=("$(printf '%-28s %4dm%02ds' "$name" $((took / 60)) $((took % 60)))")
  echo "test.sh: ${name}: took ${took} s"
}
# The table ends with the tests that skipped, grouped by why (a missing peer above all), so that
# a run that passed with skips reads as one; under CI=true a missing peer fails instead.
summary() {
  local status=$? took=$((SECONDS - started)) line skipped
  echo "test.sh: time per phase:"
  for line in "${phases[@]}"; do
    echo "  $line"
  done
  skipped=$(python3 scripts/check_test_runs.py --skipped build-ci-debug build-ci-release \
    2>/dev/null || true)
  printf '  %-28s %4dm%02ds%s\n' "all (exit status $status)" $((took / 60)) $((took % 60)) \
    "${skipped:+; ${skipped%% *} tests skipped, named below}"
  if [ -n "$skipped" ]; then
    echo "test.sh: $skipped"
  fi
}
trap summary EXIT

phase setup ./scripts/setup.sh

# A module may include only from its own folder and the folders below it.
phase layers python3 scripts/check_layers.py
# The library is compiled several files to a unit: no two files of a folder keep helpers that
# could meet there.
phase unit-names python3 scripts/check_unit_names.py

jobs=$(nproc)

# The sanitized build keeps line tables (-g1) but not the full debug information: its reports
# still name file and line, and its compile and link are cheaper. It builds the test program
# alone: the library suites never run the binary. Its suites run some thirty tests to a
# process, as each instrumented process takes about a second to start and end.
phase sanitized-configure cmake -S . -B build-ci-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DDIZAZUZAVIRU_SANITIZE=ON -DDIZAZUZAVIRU_BENCH=OFF \
  -DDIZAZUZAVIRU_TESTS=library -DDIZAZUZAVIRU_TEST_PACK=30
phase sanitized-build cmake --build build-ci-debug -j "$jobs" --target dizazuzaviru_tests
rm -rf build-ci-debug/tests/results
phase sanitized-tests ctest --test-dir build-ci-debug --output-on-failure -j "$jobs" -L '^library$'

# The benchmarks are run by hand, and no test needs them.
phase release-configure cmake -S . -B build-ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDIZAZUZAVIRU_BENCH=OFF -DDIZAZUZAVIRU_TESTS=system
phase release-build cmake --build build-ci-release -j "$jobs"
rm -rf build-ci-release/tests/results
# Every test not labelled "library" runs here, so a test added without a label still runs.
phase release-tests ctest --test-dir build-ci-release --output-on-failure -j "$jobs" -LE '^library$'

# No test may drop out unseen: every test of the two programs ran in one of the two runs.
phase test-count python3 scripts/check_test_runs.py build-ci-debug build-ci-release

phase format cmake --build build-ci-release --target check-format
phase shellcheck shellcheck scripts/*.sh .ci/run
