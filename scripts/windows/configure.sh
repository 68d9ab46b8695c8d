# shellcheck shell=bash
# Sourced: configures a cross build folder against the dependency folder of
# scripts/build_windows.sh. A folder configured against another dependency folder (older
# versions) is configured afresh: its cache still names the old folder's paths (even after
# a failed configure against the new one).
# windows_configure SOURCE BUILD DEPS [cmake options]
windows_configure() {
  local src=$1 build=$2 deps=$3
  shift 3
  local fresh=()
  if [ -f "$build/CMakeCache.txt" ] &&
     grep -o 'deps-[0-9a-f]\{16\}' "$build/CMakeCache.txt" | grep -qvx "${deps##*/}"; then
    fresh=(--fresh)
  fi
  cmake "${fresh[@]}" -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows-x86_64.cmake" -DULX_WINDOWS_DEPS="$deps" "$@"
}

# The libraries (built once), then SOURCE configured and built into BUILD, quietly.
# windows_build SOURCE BUILD [cmake options]
windows_build() {
  local src=$1 build=$2 deps
  shift 2
  deps=$(bash scripts/build_windows.sh | tail -1)
  windows_configure "$src" "$build" "$deps" "$@" >/dev/null
  cmake --build "$build" >/dev/null
}
