#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. A no-op when all is there.
set -euo pipefail
pkgs=(g++ clang cmake make ninja-build lld pkg-config git ccache
      libssl-dev zlib1g-dev liblz4-dev libserialport-dev libboost-dev libboost-system-dev
      libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev
      libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
      ser2net lz4 nodejs)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The independent peers the tests check the tool against (npm packages, pinned by the lock).
bash "$(dirname "$0")/peers.sh"
