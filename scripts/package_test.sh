#!/usr/bin/env bash
# Builds the Debian package and checks it as an installer would meet it: lintian finds no
# error, its Depends: resolve on this system (apt-get --simulate), and the programs unpacked
# from it run on their own: ulx_cpc --help, its manual page, and ulx_cpc info against the
# packaged ulx_board_sim.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v lintian >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian >/dev/null
fi
deb=$(bash scripts/package.sh "$@" | tail -n 1)
echo "package: $deb"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Architecture|Depends):'
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb"
simulated=$(apt-get install --simulate "./$deb")
grep -q '^Inst ulx-cpc' <<<"$simulated"

root=$(mktemp -d /tmp/ulx-package-XXXXXX)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"
for f in usr/bin/ulx_cpc usr/bin/ulx_bridge usr/bin/ulx_board_sim usr/bin/ulx_pkulx \
         usr/share/man/man1/ulx_cpc.1.gz usr/share/man/man1/ulx_bridge.1.gz \
         usr/share/bash-completion/completions/ulx_cpc lib/systemd/system/ulx-bridge.service \
         etc/default/ulx-bridge usr/share/doc/ulx-cpc/copyright; do
  [ -e "$root/$f" ] || { echo "package: $f is missing" >&2; exit 1; }
done
help=$("$root/usr/bin/ulx_cpc" --help)
grep -q '^Usage: ulx_cpc' <<<"$help"
page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/ulx_cpc.1.gz" 2>&1)
grep -q 'service tool for the Tarnwell' <<<"$page"
bash -n "$root/usr/share/bash-completion/completions/ulx_cpc"

out="$root/sim.out"
"$root/usr/bin/ulx_board_sim" >"$out" &
sim=$!
device=""
for _ in $(seq 100); do
  read -r tag device <"$out" || true
  [ "${tag:-}" = PTY ] && break
  sleep 0.1
done
[ "${tag:-}" = PTY ] || { echo "package: the packaged simulator did not start" >&2; exit 1; }
report=$("$root/usr/bin/ulx_cpc" info -d "$device")
grep -q 'Close port .*OK' <<<"$report"
echo "package: ok"
