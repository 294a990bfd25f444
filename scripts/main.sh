#!/usr/bin/env bash
# Sets up a fresh machine, builds the tool and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
./build/dizazuzaviru supported
