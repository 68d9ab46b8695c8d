#!/usr/bin/env bash
# Builds the Debian package ulx-cpc_<version>_<arch>.deb into build-package/, or from the build
# folder given as $1 (scripts/test.sh packs its tested build/): the four programs, built with
# Debian's hardening flags (ULX_HARDEN), their manual pages, bash completion for ulx_cpc and
# the ulx-bridge systemd unit. Depends: comes from dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
options=(-DULX_PACKAGE=ON)
if [ ! -f "$build/CMakeCache.txt" ]; then
  # A folder of its own: the programs only.
  options+=(-DULX_TESTS=OFF -DULX_BENCH=OFF)
fi
ULX_BUILD_TARGETS="ulx_cpc ulx_bridge ulx_board_sim ulx_pkulx ulx_package_files" \
  bash scripts/build.sh "$build" "${options[@]}" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/ulx-cpc_*.deb
