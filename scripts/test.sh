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

./scripts/setup.sh

# A module may include only from its own folder and the folders below it.
python3 scripts/check_layers.py

jobs=$(nproc)

cmake -S . -B build-ci-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDIZAZUZAVIRU_SANITIZE=ON \
  -DDIZAZUZAVIRU_BENCH=OFF -DDIZAZUZAVIRU_TESTS=library
cmake --build build-ci-debug -j "$jobs"
rm -rf build-ci-debug/tests/results
(cd build-ci-debug && ctest --output-on-failure -j "$jobs" -L '^library$')

# The benchmarks are run by hand, and no test needs them.
cmake -S . -B build-ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDIZAZUZAVIRU_BENCH=OFF \
  -DDIZAZUZAVIRU_TESTS=system
cmake --build build-ci-release -j "$jobs"
rm -rf build-ci-release/tests/results
# Every test not labelled "library" runs here, so a test added without a label still runs.
(cd build-ci-release && ctest --output-on-failure -j "$jobs" -LE '^library$')

# No test may drop out unseen: every test of the two programs ran in one of the two runs.
python3 scripts/check_test_runs.py build-ci-debug build-ci-release

cmake --build build-ci-release --target check-format
shellcheck scripts/*.sh .ci/run
