#!/usr/bin/env bash
# Checks of the tracked files that no compiler makes; each failure names the file and line.
# - An unresolved merge: a conflict marker at the start of a line (seven '<' or '>' and a
#   blank, or seven '=' alone).
# - The rooms' layering: a file of one room includes only its own room and rooms below it
#     base < platform < console < transport < serial_api
#     console < programmer < zigbee, open_thread
#     transport, zigbee, open_thread < cpc, direct < app < app/many
#   and of app only the dispatch (cli, main) includes app/many.
# - Operating-system headers (<unistd.h>, <termios.h>, <sys/...>, ...) are included only in the
#   platform room: nowhere else in src/, bridge/ or tools/.
# The counts it finds are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
marker='^(<{7} |>{7} |={7}$)'
if hits=$(git grep -n -I -E "$marker" -- . 2>/dev/null); then
  echo "unresolved merge-conflict markers:" >&2
  printf '%s\n' "$hits" | sed 's/^/  /' >&2
  exit 1
fi
echo "tree: no conflict markers"

mapfile -t files < <(git ls-files -c -o --exclude-standard -- src bridge tools |
  grep -E '\.(cpp|h|hpp|cc)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
includes=$( ((${#files[@]})) && grep -n -H -E '^[[:space:]]*#[[:space:]]*include' "${files[@]}" || true)

report=$(printf '%s\n' "$includes" | awk '
  BEGIN {
    split("base platform console transport serial_api programmer zigbee open_thread cpc direct app", names, " ")
    for (i in names) room[names[i]] = 1
    below["base"] = ""
    below["platform"] = "base"
    below["console"] = "platform base"
    below["transport"] = "console platform base"
    below["serial_api"] = "transport console platform base"
    below["programmer"] = "console platform base"
    below["zigbee"] = "programmer console platform base"
    below["open_thread"] = "programmer console platform base"
    below["cpc"] = "transport zigbee open_thread programmer console platform base"
    below["direct"] = below["cpc"]
    below["app"] = "cpc direct serial_api transport zigbee open_thread programmer console platform base"
    below["app/many"] = "app " below["app"]
    for (r in below) {
      allowed[r, r] = 1
      n = split(below[r], list, " ")
      for (i = 1; i <= n; ++i) allowed[r, list[i]] = 1
    }
    system_header = "^<(unistd|termios|fcntl|poll|signal|spawn|netdb|grp|pwd|dirent|dlfcn)\\.h>$|^<csignal>$|^<(sys|arpa|netinet)/"
  }
  function roomOf(path,   p) {
    split(path, p, "/")
    if (p[1] != "src" || !(p[2] in room)) return ""
    if (p[2] == "app" && p[3] == "many") return "app/many"
    return p[2]
  }
  {
    # file:line:#include <x> or "x"
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    text = substr(rest, length(line) + 2)
    target = text; sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*/, "", target); sub(/[[:space:]].*$/, "", target)
    from = roomOf(file)
    if (target ~ /^"/) {
      inner = target; gsub(/"/, "", inner)
      split(inner, q, "/")
      if (!(q[1] in room) || from == "") next
      to = (q[1] == "app" && q[2] == "many") ? "app/many" : q[1]
      if (from != to) edges[from " -> " to]++
      if (!((from, to) in allowed) &&
          !(from == "app" && to == "app/many" && (file == "src/app/cli.cpp" || file == "src/app/main.cpp"))) {
        print "UP " file ":" line ": room " from " includes " inner
      }
      next
    }
    if (file ~ /^src\/platform\//) next
    if (target ~ system_header) {
      print "SYS " file ":" line ": " target
      sys_files[file] = 1
    }
  }
  END {
    for (e in edges) print "EDGE " e " (" edges[e] ")"
  }')

up=$(printf '%s\n' "$report" | sed -n 's/^UP //p')
sys=$(printf '%s\n' "$report" | sed -n 's/^SYS //p')
count() { [ -z "$1" ] && echo 0 || printf '%s\n' "$1" | wc -l; }
files_of() { [ -z "$1" ] && echo 0 || printf '%s\n' "$1" | cut -d: -f1 | sort -u | wc -l; }
echo "tree: $(printf '%s\n' "$report" | grep -c '^EDGE ') include edges between rooms," \
  "$(count "$up") upward"
echo "tree: $(count "$sys") operating-system includes outside src/platform in $(files_of "$sys") files"
status=0
if [ -n "$up" ]; then
  echo "includes of a room above the including file's room:" >&2
  printf '%s\n' "$up" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$sys" ]; then
  echo "operating-system headers outside the platform room (src/platform):" >&2
  printf '%s\n' "$sys" | sed 's/^/  /' >&2
  status=1
fi
if [ "${ULX_TREE_GRAPH:-0}" = 1 ]; then
  printf '%s\n' "$report" | sed -n 's/^EDGE /  /p' | sort
fi
exit $status
