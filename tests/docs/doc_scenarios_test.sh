#!/usr/bin/env bash
# The scenarios the documents show run as written: every TOML block of docs/scenarios.md and
# docs/fmu.md that holds a [[component]] is, apart from its opening comment, a file of
# examples/scenarios/, the build holds an equal copy of each in BUILD_DIR/scenarios/, and each
# copy runs there to its end (a remote one with the probe started as the document says, on
# loopback); the record the document quotes is how the first scenario's record begins; and
# every `scripts/run-example --scenario` command the document shows runs from a folder of
# the user's.
#
# usage: doc_scenarios_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail

[ $# -eq 2 ] || { sed -n '10s/^# //p' "$0" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
quv_run=$build_dir/bin/quv-run
probe=$build_dir/bin/quv_run_probe
scenarios=$build_dir/scenarios
work=$(mktemp -d)
pids=()
trap '[ ${#pids[@]} -eq 0 ] || kill -9 "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every ```toml block, its indentation taken off, as block-N.toml with its place in where-N.
blocks=0
for doc in docs/scenarios.md docs/fmu.md; do
  awk -v doc="$doc" -v dir="$work" -v first="$blocks" '
    /^ *```toml$/ { inside = 1; n = first + ++count; indent = index($0, "`") - 1
                    print doc ":" NR > (dir "/where-" n); next }
    inside && /^ *```$/ { inside = 0; next }
    inside { print substr($0, indent + 1) > (dir "/block-" n ".toml") }
    END { print first + count > (dir "/count") }' "$source_dir/$doc"
  blocks=$(cat "$work/count")
done
[ "$blocks" -gt 0 ] || fail "no TOML block found in the documents"

shown=()
for ((n = 1; n <= blocks; ++n)); do
  grep -q '^\[\[component\]\]' "$work/block-$n.toml" || continue  # a fragment, not a scenario
  match=
  for file in "$source_dir"/examples/scenarios/*.toml; do
    if cmp -s "$work/block-$n.toml" <(sed '/^#/d' "$file"); then match=$(basename "$file" .toml); fi
  done
  [ -n "$match" ] || fail "the scenario at $(cat "$work/where-$n") is no file of examples/scenarios/"
  cmp -s "$source_dir/examples/scenarios/$match.toml" "$scenarios/$match.toml" ||
    fail "the build holds no copy of examples/scenarios/$match.toml"
  shown+=("$match")
done
[ ${#shown[@]} -ge 2 ] || fail "only ${#shown[@]} scenarios found in the documents"

for name in "${shown[@]}"; do
  (cd "$scenarios" && exec "$quv_run" "$name.toml" --out "$work/$name.csv" --quiet \
    >"$work/$name.out" 2>&1) &
  runner=$!
  pids+=("$runner")
  port=$(sed -n 's/^remote = .*port = \([0-9]*\).*/\1/p' "$scenarios/$name.toml")
  if [ -n "$port" ]; then
    # Step 3 of the remote run, on this host.
    (cd "$scenarios" && exec "$probe" --host 127.0.0.1 --port "$port" --ports probe.ports \
      >"$work/$name-probe.out" 2>&1) &
    pids+=("$!")
  fi
  wait "$runner"
  status=$?
  [ "$status" -eq 0 ] || fail "$name ended with status $status: $(cat "$work/$name.out")"
  [ "$(wc -l <"$work/$name.csv")" -gt 2 ] || fail "$name recorded no steps"
  echo "$name runs as the document shows it ($(($(wc -l <"$work/$name.csv") - 1)) steps)"
done

# The record the document quotes: the indented lines after "the first scenario's begins".
awk '/the first scenario.s begins$/ { quoted = 1; next }
     quoted && /^    / { print substr($0, 5); next }
     quoted && NF { exit }' "$source_dir/docs/scenarios.md" >"$work/quoted.csv"
[ -s "$work/quoted.csv" ] || fail "docs/scenarios.md quotes no record"
cmp -s "$work/quoted.csv" <(head -n "$(wc -l <"$work/quoted.csv")" "$work/loop.csv") ||
  fail "the quoted record is not how loop's begins: $(head -3 "$work/loop.csv" | tr '\n' ' ')"

# The run-example commands, as written, from a folder of the user's.
mkdir "$work/user"
while read -r command; do
  read -r -a words <<<"$command"
  if [[ " $command " == *" --plot "* ]] && ! command -v gnuplot >/dev/null; then
    echo "gnuplot is not installed: '$command' is not run"
    continue
  fi
  (cd "$work/user" && QUV_BUILD_DIR=$build_dir QUV_NO_BUILD=1 \
    "$source_dir/${words[0]}" "${words[@]:1}" --quiet >"$work/example.out" 2>&1) ||
    fail "'$command' failed: $(cat "$work/example.out")"
  grep -q '^run-example: [0-9]* steps, ' "$work/example.out" || fail "'$command' gave no summary"
  echo "'$command' runs as written"
done < <(sed -n 's/^    \(scripts\/run-example --scenario .*\)$/\1/p' "$source_dir/docs/scenarios.md")
echo "PASS"
