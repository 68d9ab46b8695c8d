#!/usr/bin/env bash
# Builds the libFuzzer target of the pkulx decoder with clang (ASan + UBSan) and runs it for
# the given number of seconds (default 60) over a scratch copy of the committed seed corpus.
# Exits non-zero when the fuzzer finds a crash, a leak, a time-out or a sanitizer report.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${ULX_JOBS:-2}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DULX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target fuzz_pkulx -j"$jobs" >/dev/null

corpus="$root/fuzz/corpus-run/pkulx"
artifacts="$root/fuzz/corpus-run/artifacts/"
rm -rf "$corpus" "$artifacts"
mkdir -p "$corpus" "$artifacts"
cp "$root"/fuzz/seeds/pkulx/* "$corpus"/

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
echo "fuzz: fuzz_pkulx for ${seconds}s"
log="$root/fuzz/corpus-run/fuzz_pkulx.log"
set +e
"$build/fuzz_pkulx" "$corpus" \
  -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts" -print_final_stats=1 >"$log" 2>&1
status=$?
set -e
tail -n 25 "$log"
if [[ $status -ne 0 ]] || compgen -G "$artifacts*" >/dev/null; then
  echo "fuzz: FINDING (status $status), artifacts in $artifacts" >&2
  ls -l "$artifacts" >&2 || true
  exit 1
fi
echo "fuzz: no findings"
