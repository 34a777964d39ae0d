#!/usr/bin/env bash
# scripts/run-example --scenario as a new user runs it, from a folder of their own: the
# record (--out) and the picture (--plot, where gnuplot is installed) land in that folder
# and nowhere in the source tree, and the run ends with a summary: the steps, the last row's
# values rounded for reading, and where the record went; without --out, the summary says how
# to keep one.
#
# usage: run_example_scenario_test.sh BUILD_DIR
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ $# -eq 1 ] || { sed -n '8s/^# //p' "$0" >&2; exit 2; }
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; echo "--- run-example output" >&2; cat "$work/run.out" >&2; exit 1; }
run_example() {
  (cd "$work/user" && QUV_BUILD_DIR=$build_dir QUV_NO_BUILD=1 "$source_dir/scripts/run-example" \
    --scenario room-thermostat-fmi2 --quiet "$@") >"$work/run.out" 2>&1
}
mkdir "$work/user"
record=run-$$.csv picture=run-$$.png

plot=()
command -v gnuplot >/dev/null && plot=(--plot "$picture")
run_example --out "$record" "${plot[@]}" || fail "run-example ended with status $?"
[ -s "$work/user/$record" ] || fail "no record in the folder the script was started in"
[ ! -e "$source_dir/$record" ] || fail "the record went to the source tree"
if [ ${#plot[@]} -gt 0 ]; then
  [ -s "$work/user/$picture" ] || fail "no picture in the folder the script was started in"
  grep -qxF "run-example: the run is drawn in $work/user/$picture" "$work/run.out" ||
    fail "the script does not say where the picture is"
fi
# The summary against the record: 121 steps, t = 0 to 3600, the last row's values to 6 digits.
IFS=, read -r -a names < <(head -1 "$work/user/$record")
IFS=, read -r -a last < <(tail -1 "$work/user/$record")
expected="run-example: 121 steps, t = 0 to 3600 s; at the end:"
for ((i = 1; i < ${#names[@]}; ++i)); do
  expected+="$([ "$i" -gt 1 ] && echo ,) ${names[i]} = $(printf '%.6g' "${last[i]}")"
done
[ "$(wc -l <"$work/user/$record")" -eq 122 ] || fail "the record does not hold 121 steps"
grep -qxF "$expected" "$work/run.out" || fail "no summary '$expected'"
grep -qxF "run-example: every step is recorded in $work/user/$record" "$work/run.out" ||
  fail "the script does not say where the record is"

# Without --out: the same summary, a hint, and no file left behind.
rm -f "$work/user/"*
run_example || fail "run-example without --out ended with status $?"
grep -qxF "$expected" "$work/run.out" || fail "no summary '$expected' without --out"
grep -qF -- "--out FILE.csv keeps the record" "$work/run.out" || fail "no hint of --out"
[ -z "$(ls -A "$work/user")" ] || fail "files left behind: $(ls -A "$work/user")"
echo "PASS: record, picture and summary where a user looks for them"
