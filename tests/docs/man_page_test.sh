#!/usr/bin/env bash
# A program's manual page and its --help list the same options: every option line of the
# usage text ("  -x, --name ..." or "  --name ...") has its entry in the page (".BR \-x ", "
# \-\-name" or ".B \-\-name" after a .TP), and the other way round. The usage text names the
# page, and with man at hand the page formats without a warning.
#
# usage: man_page_test.sh MAN_PAGE PROGRAM_COMMAND...
set -uo pipefail
page=$1
shift
name=$(basename "$page" .1)
help=$("$@" --help | tr -d '\r') || { echo "FAIL: $* --help failed" >&2; exit 1; }
# "-x --name" for an option with a short form, "--name" for one without.
from_help=$(sed -nE 's/^ {2,6}(-[a-zA-Z], )?(--[a-z-]+).*/\1\2/p' <<<"$help" | sed 's/, / /' |
  sort)
from_page=$(awk '/^\.TP/ { getline; print }' "$page" |
  sed -nE 's/^\.BR? (\\-[a-zA-Z] ", " )?(\\-\\-[a-z\\-]+).*/\1\2/p' | sed 's/ ", " / /; s/\\-/-/g' |
  sort)
[ -n "$from_help" ] || { echo "FAIL: no options found in the usage text" >&2; exit 1; }
if [ "$from_help" != "$from_page" ]; then
  echo "FAIL: the options differ (< --help, > $page):" >&2
  diff <(echo "$from_help") <(echo "$from_page") >&2
  exit 1
fi
grep -qF "manual page $name(1)" <<<"$help" ||
  { echo "FAIL: --help does not point to the manual page $name(1)" >&2; exit 1; }
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: groff warns: $warnings" >&2; exit 1; }
fi
echo "man page lists the $(wc -l <<<"$from_help") options of --help"
