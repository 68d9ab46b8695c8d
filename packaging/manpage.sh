#!/usr/bin/env bash
# Writes a manual page for a program whose --help reads well as a manual:
#   manpage.sh PROGRAM NAME "SUMMARY" VERSION [SEE-ALSO...] > NAME.1
# The description and options are the program's own --help text, kept as it prints it.
set -euo pipefail
program=$1 name=$2 summary=$3 version=$4
shift 4
upper=$(tr '[:lower:]' '[:upper:]' <<<"$name")
# Roff escapes: a backslash prints as \e, a line may not start with a control character.
roff() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/" -e 's/-/\\-/g'; }
help=$("$program" --help 2>&1 || true)
cat <<MAN
.TH $upper 1 "" "ulx_cpc $version" "User Commands"
.SH NAME
$name \\- $(roff <<<"$summary")
.SH SYNOPSIS
.B $name
[\\fIOPTIONS\\fR]
.SH DESCRIPTION
.nf
$(roff <<<"$help")
.fi
MAN
if (($#)); then
  echo ".SH SEE ALSO"
  refs=()
  for ref in "$@"; do refs+=("\\fB$ref\\fR(1)"); done
  (IFS=,; echo "${refs[*]}" | sed 's/,/, /g')
fi
