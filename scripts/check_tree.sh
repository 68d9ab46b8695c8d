#!/usr/bin/env bash
# Checks of the tracked files that no compiler makes: an unresolved merge (a conflict marker
# at the start of a line: seven '<' or '>' and a blank, or seven '=' alone) fails the run,
# naming each file and line.
set -euo pipefail
cd "$(dirname "$0")/.."
marker='^(<{7} |>{7} |={7}$)'
if hits=$(git grep -n -I -E "$marker" -- . 2>/dev/null); then
  echo "unresolved merge-conflict markers:" >&2
  printf '%s\n' "$hits" | sed 's/^/  /' >&2
  exit 1
fi
echo "tree: no conflict markers"
