#!/usr/bin/env bash
# Installs what is missing and builds the tool, the simulator, the tests and the benchmarks
# into build/ (or the folder given as $1); with ULX_BUILD_TARGETS set, only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" ${ULX_BUILD_TARGETS:+--target $ULX_BUILD_TARGETS}
