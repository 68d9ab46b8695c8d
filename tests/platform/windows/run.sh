#!/usr/bin/env bash
# Cross-builds the Windows platform tests into build-windows-tests/ and runs them with ctest,
# under Wine in a prefix of the run's own. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$PWD/build-windows-tests
# shellcheck source=scripts/windows/configure.sh
. scripts/windows/configure.sh
windows_build tests/platform/windows "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# shellcheck source=scripts/windows/wine_prefix.sh
. scripts/windows/wine_prefix.sh
prefix=$(mktemp -d /tmp/ulx-wine.XXXXXX)
trap 'wine_prefix_stop; rm -rf "$prefix"' EXIT
wine_prefix_start "$prefix"
cd "$build" && ctest --output-on-failure "$@"
