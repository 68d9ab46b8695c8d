#!/usr/bin/env bash
# Builds the Debian package ulx-cpc_<version>_<arch>.deb into build-package/ (or the folder
# given as $1): the four programs with Debian's hardening flags, their manual pages, bash
# completion for ulx_cpc and the ulx-bridge systemd unit. Depends: comes from dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${1:-build-package}
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/CMakeCache.txt" ]; then
  generator=(-G Ninja)
fi
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
# The installed programs stay under /usr/bin, the unit under /lib/systemd/system.
cmake -S . -B "$build" "${generator[@]}" -DULX_PACKAGE=ON -DULX_TESTS=OFF -DULX_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_INSTALL_BINDIR=usr/bin "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target ulx_cpc ulx_bridge ulx_board_sim ulx_pkulx ulx_package_files
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/ulx-cpc_*.deb
