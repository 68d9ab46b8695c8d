#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 root and takes it out again, as an
# administrator would:
#   package_install_test.sh DEB
# The root is a minimal Debian with systemd, made once with debootstrap and kept as a tar file
# outside the checkout ($ULX_ROOT_CACHE, /var/cache/ulx-cpc-test by default), with the
# packages apt fetched for it. Each run unpacks a fresh copy, then:
#   - apt-get installs the package, its dependencies and recommendations from the archive;
#   - systemd-analyze verifies the unit as installed, and rates its exposure (at most 2.0);
#   - the root boots in a container (its changes thrown away afterwards) and a check there
#     runs ulx_cpc info against the installed simulator, enables nothing, starts the hardened
#     ulx-bridge service serving the simulator's line, then with the example drop-in
#     (token and certificate through LoadCredential=) over wss://, and a client without the
#     token is refused;
#   - apt-get removes the package (its configuration stays), purges it, then what it brought
#     in, and nothing is left: every file, directory and link of the root is as before.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
cache=${ULX_ROOT_CACHE:-/var/cache/ulx-cpc-test}
image=$cache/bookworm-systemd.tar
started=$(date +%s)

need=()
command -v debootstrap >/dev/null 2>&1 || need+=(debootstrap)
command -v systemd-nspawn >/dev/null 2>&1 || need+=(systemd-container)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" \
    >/dev/null
fi

work=$(mktemp -d /tmp/ulx-root-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
root=$work/root

if [ ! -f "$image" ]; then
  echo "install: making the clean root (debootstrap, once per machine)"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root" \
    >"$work/debootstrap.log" 2>&1 || { cat "$work/debootstrap.log" >&2; exit 1; }
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  chroot "$root" apt-get update -qq
  tar -C "$root" -cf "$image.new" . && mv "$image.new" "$image"
  rm -rf "$root"
fi
mkdir -p "$root" "$cache/archives/partial"
tar -C "$root" -xf "$image"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# What the root holds: every path with its type, mode and owner, apt's and dpkg's own records
# and logs aside (they record the installation by design).
snapshot() {
  (cd "$root" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/lib/apt -o \
    -path ./var/cache -o -path ./var/log -o -path ./tmp -o -path ./proc -o -path ./dev -o \
    -path ./run \) -prune -o -printf '%y %m %u:%g %p\n' | sort)
}
snapshot >"$work/before"
packages() { chroot "$root" dpkg-query -W -f '${Package}\n' | sort; }
packages >"$work/packages-before"

# apt in the root, its downloads kept in the cache for the next run.
in_root() {
  systemd-nspawn -q -D "$root" --register=no --keep-unit --pipe \
    --bind="$cache/archives:/var/cache/apt/archives" --bind-ro="$deb:/tmp/package.deb" "$@"
}
apt_install() {
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/package.deb \
    >"$work/install.log" 2>&1
}
if ! apt_install; then
  # Package lists older than the archive: read them again once.
  in_root apt-get update -qq >/dev/null 2>&1
  apt_install || { cat "$work/install.log" >&2; exit 1; }
fi
grep -E '^(Setting up|Unpacking) ' "$work/install.log" | sed 's/^/install: /' | grep ulx-cpc
grep -q '^Setting up ca-certificates' "$work/install.log" ||
  { echo "install: the recommended ca-certificates were not installed" >&2; exit 1; }

# The unit as installed: it verifies, it is not enabled, and it keeps its rating.
systemd-analyze verify --man=no --root="$root" /lib/systemd/system/ulx-bridge.service
if [ -n "$(find "$root/etc/systemd/system" -name ulx-bridge.service)" ]; then
  echo "install: ulx-bridge.service was enabled on installation" >&2
  exit 1
fi
rating=$(systemd-analyze security --offline=yes --root="$root" --threshold=20 \
  ulx-bridge.service 2>&1 | grep 'Overall exposure') ||
  { echo "install: $rating (more than 2.0)" >&2; exit 1; }
echo "install: ${rating#→ }"

# The boot check: a token and a certificate for 127.0.0.1 as an administrator makes them, and
# the check script run as a unit once the container is up.
mkdir -m 700 "$work/etc-ulx-bridge" "$work/result"
(umask 077
 openssl rand -hex 32 >"$work/etc-ulx-bridge/token"
 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
   -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
   -keyout "$work/etc-ulx-bridge/key.pem" -out "$work/etc-ulx-bridge/cert.pem" 2>/dev/null)
cat >"$work/ulx-check.service" <<'UNIT'
[Unit]
Description=checks the installed ulx-cpc
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/sh /ulx-check/check.sh
ExecStopPost=/bin/systemctl --no-block poweroff
UNIT
cat >"$work/check.sh" <<'CHECK'
#!/bin/sh
# Run inside the booted root: writes its findings to /ulx-result/log, "check: ok" at the end.
exec >/ulx-result/log 2>&1
set -eu
fail() { echo "check: $*"; journalctl -u ulx-bridge --no-pager | tail -20; exit 1; }
ulx_board_sim --security off >/run/sim.out 2>/run/sim.err &
for _ in $(seq 50); do grep -q '^PTY' /run/sim.out && break; sleep 0.1; done
dev=$(awk '/^PTY/ {print $2}' /run/sim.out)
[ -n "$dev" ] || fail "the simulator did not start"
ulx_cpc info -d "$dev" >/run/info 2>&1 || fail "ulx_cpc info: $(tail -2 /run/info)"
grep -q 'Close port .*OK' /run/info || fail "ulx_cpc info: no report"
[ "$(systemctl is-enabled ulx-bridge)" = disabled ] || fail "the service is enabled"
# The simulator's line stands for a serial device: group dialout, and the pseudo-terminal
# class let through the device policy.
chgrp dialout "$dev"
chmod 660 "$dev"
echo "ULX_BRIDGE_OPTIONS=\"--allow $dev\"" >/etc/default/ulx-bridge
mkdir -p /etc/systemd/system/ulx-bridge.service.d
printf '[Service]\nDeviceAllow=char-pts rw\n' >/etc/systemd/system/ulx-bridge.service.d/pty.conf
systemctl daemon-reload
systemctl start ulx-bridge
for _ in $(seq 50); do journalctl -u ulx-bridge | grep -q 'listening on' && break; sleep 0.1; done
ulx_cpc info -d "$dev@127.0.0.1:8765" >/run/info 2>&1 || fail "through the service: $(tail -2 /run/info)"
echo "check: the hardened service serves the simulated board"
cp /usr/share/doc/ulx-cpc/examples/ulx-bridge-network.conf \
  /etc/systemd/system/ulx-bridge.service.d/network.conf
systemctl daemon-reload
systemctl restart ulx-bridge
for _ in $(seq 50); do journalctl -u ulx-bridge | grep -q 'listening on 0.0.0.0' && break; sleep 0.1; done
cp /etc/ulx-bridge/token /run/token
ulx_cpc info -d "$dev@wss://127.0.0.1:8765" --bridge-ca /etc/ulx-bridge/cert.pem \
  --bridge-token-file /run/token >/run/info 2>&1 || fail "over wss://: $(tail -2 /run/info)"
if ulx_cpc info -d "$dev@wss://127.0.0.1:8765" --bridge-ca /etc/ulx-bridge/cert.pem \
  >/run/info 2>&1; then
  fail "a client without the token was served"
fi
echo "check: with the example drop-in, over wss:// with the token (refused without)"
pid=$(systemctl show ulx-bridge -p MainPID --value)
grep -E '^(Uid|Groups|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr -s '\t' ' ' |
  sed 's/^/check: service /'
echo "check: ok"
CHECK
# --volatile=overlay: everything the boot writes stays in memory and is gone afterwards.
timeout 120 systemd-nspawn -q -D "$root" --register=no --keep-unit --volatile=overlay --boot \
  --bind-ro="$work/ulx-check.service:/etc/systemd/system/ulx-check.service" \
  --bind-ro="$work/check.sh:/ulx-check/check.sh" \
  --bind-ro="$work/etc-ulx-bridge:/etc/ulx-bridge" --bind="$work/result:/ulx-result" \
  -- systemd.wants=ulx-check.service >"$work/boot.log" 2>&1 || true
if ! grep -q '^check: ok' "$work/result/log" 2>/dev/null; then
  cat "$work/result/log" "$work/boot.log" >&2 2>/dev/null || cat "$work/boot.log" >&2
  echo "install: the check in the booted root failed" >&2
  exit 1
fi
grep '^check: ' "$work/result/log" | grep -v '^check: ok' | sed 's/^check: /install: /'

# The package purged, and with it what its installation brought in (its dependencies and the
# recommended packages, which apt would keep for the base system's own recommendations).
brought=$(packages | comm -13 "$work/packages-before" - | grep -vx ulx-cpc | tr '\n' ' ')
# Removed first: the programs go, the administrator's configuration stays until the purge.
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ulx-cpc >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; exit 1; }
[ ! -e "$root/usr/bin/ulx_cpc" ] && [ -e "$root/etc/default/ulx-bridge" ] ||
  { echo "install: removal took the configuration or left the programs" >&2; exit 1; }
in_root env DEBIAN_FRONTEND=noninteractive sh -c \
  "apt-get purge -y -q ulx-cpc && apt-get purge -y -q $brought" >>"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; exit 1; }
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/left"; then
  echo "install: removing and purging left the root changed:" >&2
  cat "$work/left" >&2
  exit 1
fi
echo "install: purged, nothing left ($(($(date +%s) - started)) s)"
