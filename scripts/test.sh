#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and end-to-end tests, the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run, and
# the Debian package built and checked.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The end-to-end tests spend their time waiting on time-outs, pauses and paced lines, not on
# the processor (485 tests: 560 s of test time, 20 s of processor time), so they run four to
# a core.
test_jobs=$((jobs * 4))
bash scripts/build.sh build
(cd build && ctest --output-on-failure -j"$test_jobs" --timeout 300)

if [ "${ULX_SKIP_SANITIZE:-0}" != 1 ]; then
  # Light optimisation and line tables only: the sanitizer build is about finding faults.
  bash scripts/build.sh build-asan -DULX_SANITIZE=ON -DULX_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$test_jobs" --timeout 600)
fi

if [ "${ULX_SKIP_FUZZ:-0}" != 1 ] && [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh "${ULX_FUZZ_SECONDS:-60}"
fi
if [ "${ULX_SKIP_PACKAGE:-0}" != 1 ]; then
  bash scripts/package_test.sh
fi
echo "all tests passed"
