#!/usr/bin/env bash
# The manual page of quv-fmu and its --help list the same options: every option that a line
# of the usage text begins with has its entry (a .TP paragraph) in the page, and the other way
# round. With groff at hand, the page must also format without a warning.
#
# usage: fmu_man_page_test.sh MAN_PAGE QUV_FMU
set -uo pipefail
page=$1 program=$2
help=$("$program" --help) || { echo "FAIL: $program --help failed" >&2; exit 1; }
from_help=$(sed -n 's/^  \(-h, \)\{0,1\}\(--[a-z-]*\).*/\2/p' <<<"$help" | sort)
from_page=$(sed -n '/^\.TP$/{n;s/^\.BR\{0,1\} \(\\-h ", " \)\{0,1\}\(\\-\\-[a-z\\-]*\).*/\2/p}' "$page" |
  sed 's/\\-/-/g' | sort)
[ -n "$from_help" ] || { echo "FAIL: no options found in the usage text" >&2; exit 1; }
if [ "$from_help" != "$from_page" ]; then
  echo "FAIL: the options differ (< --help, > $page):" >&2
  diff <(echo "$from_help") <(echo "$from_page") >&2
  exit 1
fi
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: groff warns: $warnings" >&2; exit 1; }
fi
echo "man page lists the $(wc -l <<<"$from_help") options of --help"
