#!/usr/bin/env bash
# Quick start: builds everything, then runs `ulx_cpc info` against the simulated board.
# Extra arguments go to ulx_cpc (for example: -k <binding key>).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
state=build/demo-board.state
fifo=$(mktemp -u /tmp/ulx-demo-XXXXXX)
mkfifo "$fifo"
build/ulx_board_sim --state "$state" >"$fifo" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$fifo"' EXIT
read -r tag device <"$fifo"
[ "$tag" = PTY ] || { echo "the simulator did not start" >&2; exit 1; }
echo "Simulated Tarnwell board on $device"
build/ulx_cpc info -d "$device" "$@"
