#!/usr/bin/env bash
# Quick start: builds the tool and the simulator (nothing else), then runs `ulx_cpc info`
# against the simulated board.
# Extra arguments go to ulx_cpc (for example: -k <binding key>).
set -euo pipefail
cd "$(dirname "$0")/.."
ULX_BUILD_TARGETS="ulx_cpc ulx_board_sim" bash scripts/build.sh build >/dev/null
state=build/demo-board.state
out=$(mktemp /tmp/ulx-demo-XXXXXX)
build/ulx_board_sim --state "$state" >"$out" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$out"' EXIT
# The simulator's first line names its device: "PTY /dev/pts/N".
for _ in $(seq 100); do
  read -r tag device <"$out" || true
  [ "${tag:-}" = PTY ] && break
  sleep 0.1
done
[ "${tag:-}" = PTY ] || { echo "the simulator did not start" >&2; exit 1; }
echo "Simulated Tarnwell board on $device"
build/ulx_cpc info -d "$device" "$@"
