#!/usr/bin/env bash
# Builds the Debian package and checks it as an installer would meet it: lintian --pedantic
# finds no error, warning or pedantic remark; its Depends: resolve on this system
# (apt-get --simulate); the unit rates at most 2.0 in systemd-analyze security; the programs
# unpacked from it run on their own: their manual pages name the options their --help lists
# (scripts/check_man_pages.py), the completion files load (fish completes the -m values), their
# JSON outputs hold to docs/schema (scripts/check_json_schemas.py), ulx_cpc info against the
# packaged ulx_board_sim; and the package installs into a clean Debian root, serves a board
# through its service and purges without a trace (scripts/package_install_test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
tools=(lintian:lintian /usr/lib/python3/dist-packages/jsonschema:python3-jsonschema
       zsh:zsh fish:fish man:man-db)
missing=()
for t in "${tools[@]}"; do
  what=${t%%:*} package=${t#*:}
  if [[ $what == /* ]]; then [ -e "$what" ] || missing+=("$package")
  else command -v "$what" >/dev/null 2>&1 || missing+=("$package"); fi
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
fi
deb=$(bash scripts/package.sh "$@" | tail -n 1)
echo "package: $deb"
dpkg-deb --info "$deb" | grep -E '^ (Package|Version|Architecture|Depends|Recommends):'
version=$(dpkg-deb -f "$deb" Version)
# Informational tags (I:) are shown; anything stronger fails the check.
lintian --pedantic --fail-on error,warning,pedantic "$deb" | sed 's/^/package: lintian: /'
systemd-analyze security --offline=yes --threshold=20 packaging/ulx-bridge.service >/dev/null ||
  { systemd-analyze security --offline=yes packaging/ulx-bridge.service | tail -n 1 >&2; exit 1; }
simulated=$(apt-get install --simulate "./$deb")
grep -q '^Inst ulx-cpc' <<<"$simulated"

root=$(mktemp -d /tmp/ulx-package-XXXXXX)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  if [ -n "${schema:-}" ]; then kill "$schema" 2>/dev/null || true; wait "$schema" 2>/dev/null || true; fi
  rm -rf "$root" "$root.schema.log"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"
for f in usr/bin/ulx_cpc usr/bin/ulx_bridge usr/bin/ulx_board_sim usr/bin/ulx_pkulx \
         usr/share/man/man1/ulx_cpc.1.gz usr/share/man/man1/ulx_bridge.1.gz \
         usr/share/man/man1/ulx_board_sim.1.gz usr/share/man/man1/ulx_pkulx.1.gz \
         usr/share/bash-completion/completions/ulx_cpc usr/share/zsh/vendor-completions/_ulx_cpc \
         usr/share/fish/vendor_completions.d/ulx_cpc.fish lib/systemd/system/ulx-bridge.service \
         etc/default/ulx-bridge usr/share/doc/ulx-cpc/copyright usr/share/doc/ulx-cpc/README.md.gz \
         usr/share/doc/ulx-cpc/examples/ulx-bridge-network.conf; do
  [ -e "$root/$f" ] || { echo "package: $f is missing" >&2; exit 1; }
done
help=$("$root/usr/bin/ulx_cpc" --help)
grep -q '^Usage: ulx_cpc' <<<"$help"
page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/ulx_cpc.1.gz" 2>&1)
grep -q 'service tool for the Tarnwell' <<<"$page"
/usr/bin/python3 scripts/check_man_pages.py "$root/usr/bin" "$root/usr/share/man/man1" "$version"
bash -n "$root/usr/share/bash-completion/completions/ulx_cpc"
zsh -n "$root/usr/share/zsh/vendor-completions/_ulx_cpc"
modes=$(fish --no-config -c "source $root/usr/share/fish/vendor_completions.d/ulx_cpc.fish
  complete -C 'ulx_cpc radiotest -m '" | cut -f1 | sort | tr '\n' ' ')
[ "$modes" = "B10 CARRIER MODEM PKG PN9 " ] ||
  { echo "package: fish completes -m with: $modes" >&2; exit 1; }
# The schema check waits mostly on the boards' reboots: it runs beside the rest.
/usr/bin/python3 scripts/check_json_schemas.py "$root/usr/bin" >"$root.schema.log" 2>&1 &
schema=$!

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
bash scripts/package_install_test.sh "$deb"
status=0
wait "$schema" || status=$?
cat "$root.schema.log"
rm -f "$root.schema.log"
[ "$status" = 0 ] || exit "$status"
echo "package: ok ($(($(date +%s) - started)) s)"
