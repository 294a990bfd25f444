#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs every test: a Debug build with the address and
# undefined-behaviour sanitizers, a Release build with its tests, the format check and the
# shell-script lint.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

# A module may include only from its own folder and the folders below it.
python3 scripts/check_layers.py

jobs=$(nproc)
cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDIZAZUZAVIRU_SANITIZE=ON \
  -DDIZAZUZAVIRU_BENCH=OFF
cmake --build build-debug -j "$jobs"
(cd build-debug && ctest --output-on-failure -j "$jobs")

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake --build build --target check-format
shellcheck scripts/*.sh .ci/run
