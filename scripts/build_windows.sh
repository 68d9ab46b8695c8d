#!/usr/bin/env bash
# Builds the Windows programs with Debian's MinGW-w64 cross compilers.
#
# Stage 1, the libraries: OpenSSL, fmt, spdlog and GoogleTest are cross-built from Debian's
# source packages once, into a folder outside the checkout named for their versions, this
# script and the toolchain file ($ULX_WINDOWS_CACHE, default /var/cache/ulx-cpc/windows), so
# that every clone on the machine (CI's among them) reuses them. A second run is a no-op.
# The source packages come through an APT configuration of this script's own; the system's
# sources and lists are left as they are.
#
# Prints the dependency folder on its last line. Environment: ULX_WINDOWS_CACHE (the cache),
# ULX_JOBS (parallel jobs, default the cores up to 8), ULX_DEBIAN_MIRROR (the archive, default
# the one this machine's own sources name), ULX_WINDOWS_REFRESH=1 (fetch the source lists anew
# even when they are less than a day old).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
triple=x86_64-w64-mingw32

# --- What the cross build needs from Debian (a no-op when all is there) -------------------
pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      libz-mingw-w64-dev wine wine64 dpkg-dev cmake ninja-build make perl zip
      libboost-dev libcli11-dev nlohmann-json3-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "build_windows: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

cache=${ULX_WINDOWS_CACHE:-/var/cache/ulx-cpc/windows}
jobs=${ULX_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
mkdir -p "$cache"

# Each step says how long it took, on standard error (standard output carries the result).
step_start=0
step() { step_name=$1; step_start=$(date +%s%N); echo "build_windows: $step_name" >&2; }
step_done() {
  local tenths=$((($(date +%s%N) - step_start) / 100000000))
  echo "build_windows: $step_name took $((tenths / 10)).$((tenths % 10)) s" >&2
}

# One build at a time per cache: a second run waits for the first and then finds its result.
exec 9>"$cache/.lock"
flock 9

# --- Private APT configuration: source lists of Debian 12 in the cache -------------------
# The archive this machine already uses (its deb822 or one-line sources), else Debian's own.
mirror_of() {  # $1: the archive's last path part, "debian" or "debian-security"
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk -v want="$1" '$1 == "URIs:" { for (i = 2; i <= NF; i++) { n = split($i, p, "/");
          if (p[n] == want) { print $i; exit } } }')
  if [ -z "$uri" ]; then
    uri=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
          awk -v want="$1" '{ for (i = 2; i <= NF; i++) { n = split($i, p, "/");
            if (p[n] == want) { print $i; exit } } }')
  fi
  echo "${uri:-http://deb.debian.org/$1}"
}
archive=${ULX_DEBIAN_MIRROR:-$(mirror_of debian)}
security=${ULX_DEBIAN_MIRROR:+${ULX_DEBIAN_MIRROR%/*}/debian-security}
security=${security:-$(mirror_of debian-security)}
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
sources="deb-src [signed-by=$keyring] $archive bookworm main
deb-src [signed-by=$keyring] $archive bookworm-updates main
deb-src [signed-by=$keyring] $security bookworm-security main"
if [ "$(cat "$apt_dir/sources.list" 2>/dev/null)" != "$sources" ]; then
  echo "$sources" >"$apt_dir/sources.list"
  rm -f "$apt_dir/lists/"*_Sources* "$apt_dir/lists/"*Release*
fi
# Downloads run as root here (the cache need not be readable by APT's own user).
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root)
if ! compgen -G "$apt_dir/lists/*_Sources*" >/dev/null; then
  step "source lists"
  apt-get "${apt_opts[@]}" -qq update >&2
  step_done
elif [ "${ULX_WINDOWS_REFRESH:-0}" = 1 ] ||
     [ -n "$(find "$apt_dir/lists" -maxdepth 1 -name '*_Sources*' -mmin +1440 -print -quit)" ]; then
  # Lists a day old are fetched anew; when the archive cannot be reached the old ones serve
  # (the libraries built from them are in the cache).
  step "source lists"
  apt-get "${apt_opts[@]}" -qq update >&2 ||
    echo "build_windows: the source lists could not be fetched; using those of $(date -r \
      "$(compgen -G "$apt_dir/lists/*_Sources*" | head -1)" '+%F %R')" >&2
  step_done
fi

# The newest version of each source package in the lists (what apt-get source would take).
sources_pkgs=(openssl fmtlib spdlog googletest lz4)
declare -A version
for p in "${sources_pkgs[@]}"; do
  v=
  for c in $(apt-cache "${apt_opts[@]}" showsrc --only-source "$p" 2>/dev/null |
             awk '/^Version:/ { print $2 }'); do
    if [ -z "$v" ] || dpkg --compare-versions "$c" gt "$v"; then v=$c; fi
  done
  [ -n "$v" ] || { echo "build_windows: no source package $p in $archive" >&2; exit 1; }
  version[$p]=$v
done

# --- The dependency folder, keyed by everything that goes into it -------------------------
key=$( { for p in "${sources_pkgs[@]}"; do echo "$p=${version[$p]}"; done
         dpkg-query -W -f='${Package}=${Version}\n' libz-mingw-w64-dev g++-mingw-w64-x86-64-posix
         # Stage 1 of this script only: the programs' stage below builds no library.
         sed '/^# --- Stage 2/q' "$root/scripts/build_windows.sh"
         cat "$root/cmake/windows-x86_64.cmake"; } |
       sha256sum | cut -c1-16)
deps=$cache/deps-$key
if [ -f "$deps/.complete" ]; then
  touch "$deps/.complete"  # in use (see below)
  echo "build_windows: libraries up to date in $deps" >&2
else
  work=$cache/work-$key
  # What a failed run left (kept until now for its logs); the lock keeps other runs out.
  rm -rf "$cache"/work-* "$cache"/deps-*.partial
  mkdir -p "$work" "$deps.partial"
  prefix=$deps.partial
  all_start=$(date +%s)

  step "source packages"
  for p in "${sources_pkgs[@]}"; do
    (cd "$work" && apt-get "${apt_opts[@]}" -qq source "$p=${version[$p]}" >/dev/null 2>&1) || {
      echo "build_windows: apt-get source $p=${version[$p]} failed" >&2; exit 1; }
  done
  step_done
  srcdir() { find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1; }

  # Headers-only libraries come from the system's packages, but the cross compiler sees only
  # their own folders: the rest of /usr/include is built for Linux and must not leak in. The
  # CMake packages are written here so that their targets point at these folders.
  host=$prefix/host-headers
  mkdir -p "$host/include" "$host/lib/cmake/nlohmann_json" "$host/lib/cmake/CLI11"
  for d in boost CLI nlohmann; do ln -s "/usr/include/$d" "$host/include/$d"; done
  for pkg in nlohmann_json:nlohmann-json3-dev CLI11:libcli11-dev; do
    name=${pkg%%:*}
    cat >"$host/lib/cmake/$name/${name}Config.cmake" <<EOF
# Headers only, from Debian's $(dpkg-query -W -f='${Package} ${Version}' "${pkg#*:}").
if(NOT TARGET ${name}::${name})
  add_library(${name}::${name} INTERFACE IMPORTED)
  set_target_properties(${name}::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
set(${name}_FOUND TRUE)
EOF
  done

  # OpenSSL: static libraries only, for Windows on x86-64 (build_libs and install_dev leave
  # out its programs and manuals).
  step "OpenSSL ${version[openssl]}"
  src=$(srcdir openssl)
  (cd "$src" &&
   ./Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib \
     --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
     -fstack-protector-strong >"$work/openssl-configure.log" 2>&1 &&
   make -j"$jobs" build_libs >"$work/openssl-build.log" 2>&1 &&
   make install_dev >"$work/openssl-install.log" 2>&1) || {
    echo "build_windows: OpenSSL failed, see $work/openssl-*.log" >&2; exit 1; }
  step_done

  # The CMake libraries, with the toolchain file the project builds with.
  cmake_lib() {  # $1: source folder name, then options
    local name=$1; shift
    local src b
    src=$(srcdir "$name"); b=$work/build-$name
    if ! { cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-x86_64.cmake" \
             -DULX_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
             -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" &&
           cmake --build "$b" -j"$jobs" && cmake --install "$b"; } >"$work/$name.log" 2>&1; then
      echo "build_windows: $name failed, see $work/$name.log" >&2; exit 1
    fi
  }
  step "fmt ${version[fmtlib]}"
  cmake_lib fmtlib -DFMT_TEST=OFF -DFMT_DOC=OFF
  step_done
  step "spdlog ${version[spdlog]}"
  cmake_lib spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
  step_done
  step "googletest ${version[googletest]}"
  cmake_lib googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF
  step_done
  # LZ4 (the pkulx container's compression): the static library alone, from its Makefile.
  step "lz4 ${version[lz4]}"
  src=$(srcdir lz4)
  make -C "$src/lib" -j"$jobs" liblz4.a CC=$triple-gcc-posix AR=$triple-gcc-ar-posix \
    CFLAGS="-O2 -fstack-protector-strong" >"$work/lz4.log" 2>&1 || {
    echo "build_windows: lz4 failed, see $work/lz4.log" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$src/lib/liblz4.a" "$prefix/lib/"
  cp "$src/lib/lz4.h" "$src/lib/lz4hc.h" "$src/lib/lz4frame.h" "$prefix/include/"
  step_done

  # The licence texts of what gets linked in, for the package.
  for p in "${sources_pkgs[@]}"; do
    mkdir -p "$prefix/licenses/$p"
    src=$(srcdir "$p")
    cp "$src/debian/copyright" "$prefix/licenses/$p/copyright"
    find "$src" -maxdepth 1 -type f \( -iname 'LICENSE*' -o -iname 'COPYING*' \) \
      -exec cp {} "$prefix/licenses/$p/" \;
  done
  cp "$(srcdir lz4)/lib/LICENSE" "$prefix/licenses/lz4/LICENSE.lib"  # the library's own (BSD)
  mkdir -p "$prefix/licenses/zlib"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/licenses/zlib/copyright"
  for p in "${sources_pkgs[@]}"; do echo "$p ${version[$p]}"; done >"$prefix/versions.txt"
  dpkg-query -W -f='${Package} ${Version}\n' libz-mingw-w64-dev libboost-dev libcli11-dev \
    nlohmann-json3-dev g++-mingw-w64-x86-64-posix >>"$prefix/versions.txt"

  touch "$prefix/.complete"
  mv "$prefix" "$deps"
  # The CMake packages name their folder relative to themselves, OpenSSL's have none: the
  # rename leaves them right. Sources and build trees are not needed again.
  rm -rf "$work"
  echo "build_windows: libraries built in $(($(date +%s) - all_start)) s into $deps" >&2
fi

# Folders of other versions that no run has used for 30 days (a clone of an older branch may
# still want one before then).
for d in "$cache"/deps-*/; do
  d=${d%/}
  if [ "$d" != "$deps" ] && [ -f "$d/.complete" ] &&
     [ -n "$(find "$d/.complete" -mtime +30 -print)" ]; then
    rm -rf "$d"
  fi
done

# --- Stage 2, the programs -----------------------------------------------------------------
# ulx_cpc.exe and ulx_pkulx.exe (and, with ULX_WINDOWS_TESTS=1, the cross-built unit tests)
# into build-windows/ (ULX_WINDOWS_BUILD), then the zip: both programs, the README as text, the
# licence texts of everything linked in, and a SHA-256 sum file. The version is the one
# project(VERSION) in CMakeLists.txt. ULX_WINDOWS_LIBS_ONLY=1 stops after stage 1.
if [ "${ULX_WINDOWS_LIBS_ONLY:-0}" != 1 ]; then
  build=${ULX_WINDOWS_BUILD:-$root/build-windows}
  step "programs"
  # shellcheck source=windows/configure.sh
  . "$root/scripts/windows/configure.sh"
  tests=OFF
  [ "${ULX_WINDOWS_TESTS:-0}" = 1 ] && tests=ON
  # The compiler cache, as scripts/build.sh uses it.
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  windows_configure "$root" "$build" "$deps" -DCMAKE_BUILD_TYPE=Release -DULX_TESTS=$tests \
    "${launcher[@]}" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
  rm -f "$build.configure.log"
  targets=(ulx_cpc ulx_pkulx)
  [ "$tests" = ON ] && targets=(all)
  cmake --build "$build" -j"$jobs" --target "${targets[@]}" >&2
  step_done

  step "package"
  objdump=$triple-objdump
  for exe in ulx_cpc.exe ulx_pkulx.exe; do
    headers=$($objdump -p "$build/$exe")
    # Windows' own DLLs only: anything else would have to ship beside the program.
    imports=$(echo "$headers" | awk '/DLL Name:/ { print $3 }' | sort -u)
    for dll in $imports; do
      case "${dll,,}" in
        kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | mswsock.dll | crypt32.dll | \
          shell32.dll | setupapi.dll | cfgmgr32.dll | msvcrt.dll | bcrypt.dll | ole32.dll | \
          rpcrt4.dll | secur32.dll | iphlpapi.dll) ;;
        *) echo "build_windows: $exe imports $dll, not a Windows system DLL" >&2; exit 1 ;;
      esac
    done
    # Hardened: ASLR with high entropy, DEP.
    [[ $headers == *HIGH_ENTROPY_VA* && $headers == *DYNAMIC_BASE* && $headers == *NX_COMPAT* ]] || {
      echo "build_windows: $exe lacks ASLR or DEP" >&2; exit 1; }
  done
  version=$(sed -n 's/^project(ulx_cpc VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  [ -n "$version" ] || { echo "build_windows: no version in CMakeLists.txt" >&2; exit 1; }
  name=ulx-cpc-$version-windows-x64
  stage=$build/package/$name
  rm -rf "$build/package"
  mkdir -p "$stage/licenses"
  cp "$build/ulx_cpc.exe" "$build/ulx_pkulx.exe" "$stage/"
  $triple-strip "$stage/ulx_cpc.exe" "$stage/ulx_pkulx.exe"
  # Text with Windows line ends, so that Notepad of any age shows it.
  sed 's/$/\r/' "$root/README.md" >"$stage/README.txt"
  cp -r "$deps/licenses/." "$stage/licenses/"
  rm -rf "$stage/licenses/googletest"  # the tests' alone, not in the programs
  for p in libboost-dev libcli11-dev nlohmann-json3-dev; do
    mkdir -p "$stage/licenses/${p%-dev}"
    cp "/usr/share/doc/$p/copyright" "$stage/licenses/${p%-dev}/copyright"
  done
  # The compiler's runtime (libstdc++, libgcc, winpthread) is linked in too.
  for p in gcc-mingw-w64-base mingw-w64-common; do
    if [ -f "/usr/share/doc/$p/copyright" ]; then
      mkdir -p "$stage/licenses/$p"
      cp "/usr/share/doc/$p/copyright" "$stage/licenses/$p/copyright"
    fi
  done
  cp "$deps/versions.txt" "$stage/licenses/versions.txt"
  (cd "$stage" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
     xargs -d '\n' sha256sum >SHA256SUMS)
  rm -f "$build/$name.zip"
  (cd "$build/package" && TZ=UTC find "$name" -exec touch -d @0 {} + &&
     find "$name" -type f | LC_ALL=C sort | zip -q -X -@ "$build/$name.zip")
  step_done
  echo "build_windows: $build/$name.zip" >&2
fi

echo "$deps"
