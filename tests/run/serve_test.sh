#!/usr/bin/env bash
# quv-run --serve: runs a scenario (the probe fed by a player) with its live page, loads the
# page in headless Chromium once the run is over, and checks what the page shows: the last
# step, every point of every plot, each component's state and the run's end. Then SIGINT
# ends the runner, which exits with the run's status. Exits 77 (skipped) without Chromium.
#
# usage: serve_test.sh QUV_RUN PROBE PROBE_PORTS
set -uo pipefail

[ $# -eq 3 ] || { sed -n '7s/^# //p' "$0" >&2; exit 2; }
quv_run=$1 probe=$2 probe_ports=$3
browser=$(command -v chromium || command -v chromium-browser) ||
  { echo "SKIP: no chromium (Debian package chromium)"; exit 77; }

work=$(mktemp -d)
runner_pid=
cleanup() {
  [ -z "$runner_pid" ] || kill -9 "$runner_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  local file
  for file in "$work"/*.err "$work"/*.out; do echo "--- $(basename "$file")"; cat "$file"; done >&2
  exit 1
}
text() { cat "$work/$1"; }
source "$(dirname "$0")/../examples/process_helpers.sh"

cp "$probe_ports" "$work/probe.ports"
printf 'time,level\n0,1\n0.5,3\n1.0,-1\n1.5,2\n' >"$work/signal.csv"
cat >"$work/live.toml" <<TOML
[run]
stop = 2.0
step = 0.01

[[component]]
name = "probe"
command = ["$probe", "--port", "{port}", "--ports", "probe.ports"]
ports = "probe.ports"

[[component]]
name = "player"
csv = "signal.csv"

[[connection]]
from = "player.level"
to = "probe.in0"
TOML

port=$(random_port)
(cd "$work" && exec "$quv_run" live.toml --serve "127.0.0.1:$port" --quiet --out live.csv \
  >"$work/runner.out" 2>"$work/runner.err") &
runner_pid=$!
wait_for_line runner.err "watch the run at http://127.0.0.1:$port/" "$runner_pid" 10 ||
  fail "quv-run did not serve its page"
wait_for_line runner.err "the run is over \(the run reached its stop time\)" "$runner_pid" 60 ||
  fail "the run did not end"

# The page's events arrive as the browser's virtual time runs; it has ended once
# data-ended is set.
"$browser" --headless --no-sandbox --disable-gpu --virtual-time-budget=10000 --dump-dom \
  "http://127.0.0.1:$port/" >"$work/page.html" 2>"$work/browser.err" || fail "chromium failed"
page=$(cat "$work/page.html")
expect() { grep -qF -- "$1" <<<"$page" || fail "the page lacks: $1"; }
expect '<h1 id="title">quv-run: live.toml</h1>'
expect 'data-last-step="200"'                # the last of 201 steps, counted from 0
expect 'data-ended="status 0"'
expect 'step 201/201  t = 2 s'
expect 'the run reached its stop time'
for plot in probe player; do  # every step drawn on each component's plot
  grep -qE "<canvas[^>]*(id=\"plot-$plot\"[^>]*data-points=\"201\"|data-points=\"201\"[^>]*id=\"plot-$plot\")" \
    <<<"$page" || fail "the plot of $plot does not show all 201 steps"
done
[ "$(grep -o '<td class="state state-ended">ended</td>' <<<"$page" | wc -l)" -eq 2 ] ||
  fail "not every component shows as ended"
[ "$(grep -c . "$work/live.csv")" -eq 202 ] || fail "the record does not hold every step"

kill -INT "$runner_pid"
wait_exit "$runner_pid" 10 quv-run
runner_pid=
[ "$exit_status" -eq 0 ] || fail "quv-run exited with $exit_status after the page, not the run's 0"
echo PASS
