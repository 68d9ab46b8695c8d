#!/usr/bin/env bash
# Cross-builds the Windows probe into build-windows-probe/ and runs it under Wine in a prefix
# of its own, against a Linux pseudo-terminal linked as COM5 (peer.py) and a loopback TCP echo
# server. Prints the probe's and the peer's findings and Wine's start-up times; exit status 1
# when a check failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build-windows-probe
# shellcheck source=scripts/windows/configure.sh
. scripts/windows/configure.sh
windows_build tools/windows_probe "$build" -DCMAKE_BUILD_TYPE=Release
exe=$build/windows_probe.exe
echo "probe: imports $(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name/ { printf "%s ", $3 }')"

tmp=$(mktemp -d /tmp/windows_probe.XXXXXX)
pids=()
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wine_prefix_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=scripts/windows/wine_prefix.sh
. scripts/windows/wine_prefix.sh
wine=$ULX_WINE
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
t=$(date +%s%N)
wine_prefix_make "$tmp/prefix"
echo "probe: wineboot -i of a new prefix took $(ms "$t") ms"

# Start-up without a waiting server (each run starts one, which lingers 3 s after), then with
# a persistent one, as the tests will run.
cold=()
for _ in 1 2 3; do
  t=$(date +%s%N); "$wine" "$exe" noop >/dev/null 2>&1; cold+=("$(ms "$t")")
  wineserver -k >/dev/null 2>&1 || true; wineserver -w
done
t=$(date +%s%N)
wine_server_start
started=$(ms "$t")
warm=()
for _ in 1 2 3 4 5; do t=$(date +%s%N); "$wine" "$exe" noop; warm+=("$(ms "$t")"); done
echo "probe: start-up of a program that returns at once: ${cold[*]} ms with no server running;" \
  "a persistent wineserver and its services start in $started ms, then ${warm[*]} ms a program"

# The Linux side: the pseudo-terminal as COM5, a TCP echo server on loopback.
python3 tools/windows_probe/peer.py "$tmp/pty" >"$tmp/peer.log" 2>&1 &
pids+=($!)
python3 - "$tmp/port" >"$tmp/echo.log" 2>&1 <<'EOF' &
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
s.settimeout(120)
c, _ = s.accept()
while True:
    d = c.recv(4096)
    if not d:
        break
    c.sendall(d)
EOF
pids+=($!)
# A TLS echo server with a certificate of its own for "localhost".
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/tls.key" -out "$tmp/tls.pem" -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1
python3 - "$tmp/tls" >"$tmp/tls.log" 2>&1 <<'EOF' &
import os, socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1] + ".pem", sys.argv[1] + ".key")
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
open(sys.argv[1] + ".port.tmp", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".port.tmp", sys.argv[1] + ".port")
s.settimeout(120)
for _ in range(2):
    c, _ = s.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
        while True:
            d = t.recv(4096)
            if not d:
                break
            t.sendall(d)
    except (ssl.SSLError, OSError):
        pass
EOF
pids+=($!)
for _ in $(seq 100); do
  [ -f "$tmp/pty" ] && [ -f "$tmp/port" ] && [ -f "$tmp/tls.port" ] && break; sleep 0.05
done
PROBE_TLS_CA="Z:${tmp//\//\\}\\tls.pem"
PROBE_TLS_PORT=$(cat "$tmp/tls.port")
export PROBE_TLS_CA PROBE_TLS_PORT
wine_link_com COM5 "$(cat "$tmp/pty")"
wine_link_com COM12 "$(cat "$tmp/pty")"
echo "probe: COM5 is $(cat "$tmp/pty")"
status=0
# Files written on the Linux side with the modes a secret file may have.
mkdir "$tmp/acl"
for m in 600 640 644; do : >"$tmp/acl/mode$m"; chmod "$m" "$tmp/acl/mode$m"; done
export PROBE_ACL_DIR="Z:${tmp//\//\\}\\acl"
timeout 120 "$wine" "$exe" all COM5 "$(cat "$tmp/port")" "Привет" >"$tmp/probe.log" 2>&1 ||
  status=$?
cat "$tmp/probe.log"
echo "probe: Linux modes after the probe: $(cd "$tmp/acl" && stat -c '%n %a' -- * | tr '\n' ' ')"
line=$(grep "^fact: utf-8 output: " "$tmp/probe.log" | od -An -c | tr -s ' ' | tr -d '\n')
echo "probe: the UTF-8 line as it arrives here, byte by byte:$line"
sleep 0.5
cat "$tmp/peer.log"

# Ctrl+C: SIGINT to the Wine process, as a terminal (or a test) sends it.
"$wine" "$exe" ctrlc >"$tmp/ctrlc.log" 2>&1 &
ctrl_pid=$!
pids+=("$ctrl_pid")
for _ in $(seq 100); do grep -q ready "$tmp/ctrlc.log" 2>/dev/null && break; sleep 0.05; done
t=$(date +%s%N)
kill -INT "$ctrl_pid"
ctrl_status=0
wait "$ctrl_pid" || ctrl_status=$?
cat "$tmp/ctrlc.log"
echo "probe: SIGINT to the Wine process: it ended with status $ctrl_status after $(ms "$t") ms"

# On a terminal of 100 columns.
echo "probe: with the UTF-8 code-page manifest:"
"$wine" "$build/windows_probe_utf8.exe" args "Привет" | grep arguments

# Wine's console draws each character with cursor sequences; shown here without them.
echo "probe: on a terminal:"
script -qec "stty cols 100 rows 30; $wine $exe console" /dev/null </dev/null |
  sed -E 's/\x1b\[K\x1b\[1C/ /g; s/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r'

exit $status
