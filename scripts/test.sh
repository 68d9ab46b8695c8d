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
# The plain build is hardened as the package is, and the package is made from it.
bash scripts/build.sh build -DULX_PACKAGE=ON
(cd build && ctest --output-on-failure -j"$test_jobs" --timeout 300)

# One clang build serves the sanitizer pass and the fuzz targets: AddressSanitizer and
# UndefinedBehaviorSanitizer everywhere, the fuzzer's coverage hooks in the libraries.
san_build=build-san
if [ "${ULX_SKIP_SANITIZE:-0}" != 1 ] || [ "${ULX_SKIP_FUZZ:-0}" != 1 ]; then
  # Light optimisation and line tables only: the sanitizer build is about finding faults.
  CC=clang CXX=clang++ bash scripts/build.sh "$san_build" -DULX_SANITIZE=ON -DULX_FUZZ=ON \
    -DULX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
fi
if [ "${ULX_SKIP_SANITIZE:-0}" != 1 ]; then
  (cd "$san_build" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$test_jobs" --timeout 600)
fi

if [ "${ULX_SKIP_FUZZ:-0}" != 1 ] && [ -f scripts/fuzz.sh ]; then
  ULX_FUZZ_BUILD_DIR="$PWD/$san_build" bash scripts/fuzz.sh "${ULX_FUZZ_SECONDS:-60}"
fi
if [ "${ULX_SKIP_PACKAGE:-0}" != 1 ]; then
  bash scripts/package_test.sh build
fi
echo "all tests passed"
