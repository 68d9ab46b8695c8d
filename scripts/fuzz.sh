#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs every one of them, one after
# the other, over scratch copies of its committed seed corpus.
#
#   fuzz.sh [SECONDS]            a time slice (CI): SECONDS (default 60) plus a third of it in
#                                all, a quarter of that for the pkulx decoder and an equal
#                                share, at least 5 s, for each other target
#   fuzz.sh --runs N [TARGET...] a long run: N executions of each target (all, or the ones
#                                named, e.g. fuzz_cpc_stream), one at a time; with
#                                ULX_FUZZ_MAX_TIME set, each run also ends after that many
#                                seconds
#
# Exits non-zero when a fuzzer finds a crash, a leak, a time-out or a sanitizer report; the
# input is kept under fuzz/corpus-run/artifacts-<seeds>/. Each run's last lines (with the
# execution count) are printed; the whole log is fuzz/corpus-run/<target>.log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ULX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${ULX_JOBS:-2}"

# target, seed folder, largest input (the bridge's messages: up to the bridge server's default
# --max-message, 65536 bytes)
targets=(
  "fuzz_pkulx pkulx 8192"
  "fuzz_pkulx_verify pkulx_verify 20000"
  "fuzz_cpc_frame cpc_frame 1024"
  "fuzz_cpc_stream cpc_stream 2048"
  "fuzz_cpc_replies cpc_replies 512"
  "fuzz_ezsp ezsp 256"
  "fuzz_spinel spinel 256"
  "fuzz_board_info board_info 128"
  "fuzz_sapi_frame sapi_frame 1024"
  "fuzz_port_names port_names 128"
  "fuzz_binding_key binding_key 128"
  "fuzz_log_format log_format 256"
  "fuzz_bridge_messages bridge_messages 65536"
  "fuzz_telnet_codec telnet_codec 1024"
  "fuzz_ash_frame ash_frame 1024"
  "fuzz_hdlc_lite hdlc_lite 8192"
)

runs=""
seconds=60
selected=()
if [[ "${1:-}" == "--runs" ]]; then
  runs="${2:?--runs needs a count}"
  shift 2
  selected=("$@")
elif [[ $# -gt 0 ]]; then
  seconds="$1"
fi

names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done
# The compiler cache, as in build.sh.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" -DULX_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target "${names[@]}" -j"$jobs" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# run_fuzzer TARGET SEEDS MAX_LEN LIMIT... (libFuzzer options that end the run)
run_fuzzer() {
  local target=$1 seeds=$2 max_len=$3
  shift 3
  local corpus="$root/fuzz/corpus-run/$seeds"
  local artifacts="$root/fuzz/corpus-run/artifacts-$seeds/"
  local log="$root/fuzz/corpus-run/$target.log"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp "$root"/fuzz/seeds/"$seeds"/* "$corpus"/
  echo "fuzz: $target $*"
  set +e
  "$build/$target" "$corpus" "$@" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" -print_final_stats=1 >"$log" 2>&1
  local status=$?
  set -e
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|Done [0-9]+ runs" "$log" || tail -n 5 "$log"
  if [[ $status -ne 0 ]] || compgen -G "$artifacts*" >/dev/null; then
    tail -n 30 "$log" >&2
    echo "fuzz: FINDING in $target (status $status), artifacts in $artifacts" >&2
    ls -l "$artifacts" >&2 || true
    return 1
  fi
}

total=$(( seconds + seconds / 3 ))
pkulx_share=$(( total / 4 ))
each=$(( (total - pkulx_share) / (${#targets[@]} - 1) ))
(( each < 5 )) && each=5

found=0
for t in "${targets[@]}"; do
  read -r target seeds max_len <<<"$t"
  if [[ -n "$runs" ]]; then
    if [[ ${#selected[@]} -gt 0 ]] && [[ ! " ${selected[*]} " == *" $target "* ]]; then
      continue
    fi
    run_fuzzer "$target" "$seeds" "$max_len" -runs="$runs" \
      ${ULX_FUZZ_MAX_TIME:+-max_total_time="$ULX_FUZZ_MAX_TIME"} || found=1
  elif [[ "$target" == fuzz_pkulx ]]; then
    run_fuzzer "$target" "$seeds" "$max_len" -max_total_time="$pkulx_share" || found=1
  else
    run_fuzzer "$target" "$seeds" "$max_len" -max_total_time="$each" || found=1
  fi
done
if [[ $found -ne 0 ]]; then
  echo "fuzz: findings, see above" >&2
  exit 1
fi
echo "fuzz: no findings"
