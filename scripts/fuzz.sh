#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them over scratch copies of
# the committed seed corpora: the pkulx decoder for the given number of seconds (default 60),
# the CPC frame decoder for a third of that. Exits non-zero when a fuzzer finds a crash, a
# leak, a time-out or a sanitizer report.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${ULX_JOBS:-2}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DULX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target fuzz_pkulx fuzz_cpc_frame -j"$jobs" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# run_fuzzer TARGET SEEDS MAX_LEN SECONDS
run_fuzzer() {
  local target=$1 seeds=$2 max_len=$3 secs=$4
  local corpus="$root/fuzz/corpus-run/$seeds"
  local artifacts="$root/fuzz/corpus-run/artifacts-$seeds/"
  local log="$root/fuzz/corpus-run/$target.log"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp "$root"/fuzz/seeds/"$seeds"/* "$corpus"/
  echo "fuzz: $target for ${secs}s"
  set +e
  "$build/$target" "$corpus" \
    -max_total_time="$secs" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 >"$log" 2>&1
  local status=$?
  set -e
  tail -n 12 "$log"
  if [[ $status -ne 0 ]] || compgen -G "$artifacts*" >/dev/null; then
    echo "fuzz: FINDING in $target (status $status), artifacts in $artifacts" >&2
    ls -l "$artifacts" >&2 || true
    return 1
  fi
}

run_fuzzer fuzz_pkulx pkulx 8192 "$seconds"
run_fuzzer fuzz_cpc_frame cpc_frame 1024 "$(( seconds / 3 > 5 ? seconds / 3 : 5 ))"
echo "fuzz: no findings"
