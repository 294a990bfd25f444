#!/usr/bin/env bash
# Sets up a fresh machine, builds the tool and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
# The tool alone: the tests and benchmarks are the test command's to build (scripts/test.sh).
cmake --build build --target dizazuzaviru -j "$(nproc)"
# The main job: three priced alternatives for the AWS example needs, priced offline from the
# example price cache (which carries a fixed as-of date, so the screen says how old it is).
./build/dizazuzaviru advise examples/needs-aws.json --offline --price-cache examples/prices
