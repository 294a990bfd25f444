#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs every `sh` example of the installed tapes'
# README as it is written, with only that prefix's bin directory added to PATH and an empty
# home. Each example must succeed; every teardown must say it is complete and the stopped
# apply must stop with exit status 2.
#   scripts/tape_example.sh <build directory>
set -euo pipefail

build=${1:?usage: tape_example.sh <build directory>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
readme="$work/prefix/share/dizazuzaviru/tapes/README.md"
if [[ ! -f "$readme" ]]; then
  echo "the install holds no $readme" >&2
  exit 1
fi

# Each fenced sh block becomes a script of its own.
awk -v dir="$work" '
  /^```sh$/ { n++; out = dir "/example-" n ".sh"; inside = 1; next }
  /^```$/ { inside = 0; next }
  inside { print > out }
' "$readme"

examples=("$work"/example-*.sh)
if [[ ! -f "${examples[0]}" ]]; then
  echo "$readme has no sh example" >&2
  exit 1
fi

mkdir -p "$work/home" "$work/tmp"
failed=0
for example in "${examples[@]}"; do
  name=$(basename "$example")
  if ! (cd "$work/home" \
    && env -u DIZAZUZAVIRU_PROVIDER -u DIZAZUZAVIRU_RECORDING -u DIZAZUZAVIRU_KILL_AFTER \
      -u DIZAZUZAVIRU_HOME HOME="$work/home" TMPDIR="$work/tmp" \
      PATH="$work/prefix/bin:/usr/bin:/bin" AWS_EC2_METADATA_DISABLED=true \
      bash -euo pipefail "$example" >"$work/$name.out" 2>"$work/$name.err"); then
    echo "$name failed:" >&2
    cat "$example" "$work/$name.err" >&2
    failed=1
    continue
  fi
  teardowns=$(grep -c '^dizazuzaviru teardown ' "$example" || true)
  complete=$(grep -c '^  "complete": true,$' "$work/$name.out" || true)
  if [[ "$teardowns" != "$complete" ]]; then
    echo "$name: $teardowns teardown(s) but $complete complete one(s):" >&2
    cat "$work/$name.out" "$work/$name.err" >&2
    failed=1
  fi
  if grep -q 'DIZAZUZAVIRU_KILL_AFTER' "$example" \
    && ! grep -qx 'stopped: exit status 2' "$work/$name.out"; then
    echo "$name: the stopped apply did not stop with exit status 2" >&2
    cat "$work/$name.out" "$work/$name.err" >&2
    failed=1
  fi
done
exit "$failed"
