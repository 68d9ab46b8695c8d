#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and end-to-end tests, the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run, and
# the Debian package built and checked.
#
# The end-to-end tests spend their time waiting on time-outs, pauses and paced lines, not on the
# processor, so they run four to a core, and the next build compiles beside them:
#
#   plain build ─┬─ plain tests ─────────────┬─ sanitizer tests
#                └─ sanitizer build (nice) ──┴─ fuzz run, package check (nice)
#
# Then the Windows stage: ulx_cpc.exe and the cross-built unit tests are built beside the
# sanitizer tests (with the fuzz run and the package check), and the unit tests and the
# end-to-end tests run under Wine against ulx_cpc.exe (scripts/windows/test_wine.sh).
#
# ULX_SKIP_SANITIZE=1, ULX_SKIP_FUZZ=1, ULX_SKIP_PACKAGE=1 and ULX_SKIP_WINDOWS=1 leave a stage
# out.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
test_jobs=$((jobs * 4))
logs=$(mktemp -d /tmp/ulx-test-XXXXXX)
background=""
cleanup() {
  # A stage left running when the run ends early (a failure, Ctrl+C) goes with it.
  if [ -n "$background" ]; then kill -- -"$background" 2>/dev/null || true; fi
  rm -rf "$logs"
}
trap cleanup EXIT

# start NAME COMMAND...: runs COMMAND in its own process group at a lower priority, its output
# in a log; finish waits for it and shows the log when it failed.
start() {
  local name=$1
  shift
  echo "== $name (in the background)"
  setsid nice -n 10 "$@" >"$logs/$name.log" 2>&1 &
  background=$!
  background_name=$name
}
finish() {
  [ -n "$background" ] || return 0
  local status=0
  wait "$background" || status=$?
  background=""
  if [ "$status" -ne 0 ]; then
    cat "$logs/$background_name.log" >&2
    echo "== $background_name failed (status $status)" >&2
    exit "$status"
  fi
  echo "== $background_name: done"
  grep -E '^(fuzz|package|man|schema|install|build_windows):' "$logs/$background_name.log" || true
}

run_san=1 run_fuzz=1 run_package=1 run_windows=1
[ "${ULX_SKIP_SANITIZE:-0}" = 1 ] && run_san=0
[ "${ULX_SKIP_FUZZ:-0}" = 1 ] || [ ! -f scripts/fuzz.sh ] && run_fuzz=0
[ "${ULX_SKIP_PACKAGE:-0}" = 1 ] && run_package=0
[ "${ULX_SKIP_WINDOWS:-0}" = 1 ] && run_windows=0

# An unresolved merge never gets as far as a build.
bash scripts/check_tree.sh

# The plain build is hardened as the package is, and the package is made from it.
echo "== plain build"
bash scripts/build.sh build -DULX_PACKAGE=ON

# One clang build serves the sanitizer pass and the fuzz targets: AddressSanitizer and
# UndefinedBehaviorSanitizer everywhere, the fuzzer's coverage hooks in the libraries. Light
# optimisation and line tables only: the sanitizer build is about finding faults.
san_build=build-san
if [ $run_san = 1 ] || [ $run_fuzz = 1 ]; then
  start sanitizer-build env CC=clang CXX=clang++ bash scripts/build.sh "$san_build" \
    -DULX_SANITIZE=ON -DULX_FUZZ=ON -DULX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
fi
echo "== plain tests"
(cd build && ctest --output-on-failure -j"$test_jobs" --timeout 300)
finish

after=()
[ $run_fuzz = 1 ] && after+=("ULX_FUZZ_BUILD_DIR=$PWD/$san_build bash scripts/fuzz.sh ${ULX_FUZZ_SECONDS:-60}")
[ $run_package = 1 ] && after+=("bash scripts/package_test.sh build")
[ $run_windows = 1 ] && after+=("ULX_WINDOWS_TESTS=1 bash scripts/build_windows.sh >/dev/null")
if ((${#after[@]})); then
  joined=$(printf '%s && ' "${after[@]}")
  start fuzz-and-package bash -c "set -e; ${joined%&& }"
fi
if [ $run_san = 1 ]; then
  echo "== sanitizer tests"
  # The longest tests first, as the plain pass measured them, so that none starts last.
  mkdir -p "$san_build/Testing/Temporary"
  cp build/Testing/Temporary/CTestCostData.txt "$san_build/Testing/Temporary/" 2>/dev/null || true
  (cd "$san_build" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$test_jobs" --timeout 600)
fi
finish
if [ $run_windows = 1 ]; then
  echo "== Windows tests (under Wine)"
  bash scripts/windows/test_wine.sh build
fi
echo "all tests passed"
