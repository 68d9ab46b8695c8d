#!/usr/bin/env bash
# Installs what is missing and builds the tool, the simulator, the tests and the benchmarks
# into build/ (or the folder given as $1); with ULX_BUILD_TARGETS set, only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${1:-build}
shift || true
# The compiler cache makes a rebuild in a fresh clone on the same machine quick; paths are
# taken relative to the checkout so that clones in other folders share its entries.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  # Entries keyed on the compiler's own dependency lists: a file not in the cache is compiled
  # once, without a preprocessor pass of its own first.
  export CCACHE_DEPEND=1
  # What the cache needs to serve files compiled with a precompiled header.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Ninja keeps both cores busy across targets; a folder configured before keeps its generator.
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ]; then
  generator=(-G Ninja)
fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launcher[@]}" "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" ${ULX_BUILD_TARGETS:+--target $ULX_BUILD_TARGETS}
