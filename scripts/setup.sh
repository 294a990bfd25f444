#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libcli11-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  shellcheck clang-format python3 ccache
  # The terminal the walk-through's test types its answers into.
  tmux
  # The upgrade's box scripts run for real in the tests: real curl and zstd fetch and unpack a
  # release archive (tar, sha256sum, unshare and setpriv come with every Debian system).
  curl zstd
)

# The reference validator and signer the tests hold ours against. A python3 that already has
# the module (the one on PATH, or the system one) is enough; the tests look in both.
has_module() {
  local python
  for python in python3 /usr/bin/python3; do
    if command -v "$python" >/dev/null 2>&1 && "$python" -c "import $1" >/dev/null 2>&1; then
      return 0
    fi
  done
  return 1
}
for module in jsonschema botocore boto3; do
  if ! has_module "$module"; then
    packages+=("python3-$module")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"

# moto_server, the AWS peer of the tests, comes with the machine image; no Debian package has it.
if ! command -v moto_server >/dev/null 2>&1; then
  echo "setup: moto_server is not on PATH; the tests against it skip (and fail under CI=true)" >&2
fi
