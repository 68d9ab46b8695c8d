#!/usr/bin/env bash
# Installs the npm peers of the tests (tests/peers: zigbee-herdsman) as the lock pins them;
# a no-op when they are installed from the same lock.
set -euo pipefail
cd "$(dirname "$0")/../tests/peers"
stamp=node_modules/.ulx-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "peers: npm is missing (Debian: apt-get install npm)" >&2
  exit 1
fi
echo "peers: installing the npm packages of tests/peers"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
