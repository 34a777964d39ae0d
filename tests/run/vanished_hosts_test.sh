#!/usr/bin/env bash
# quv-run and quv-fmu when a host vanishes: hosts in network namespaces of this test's own
# (tests/support/network_namespaces.sh) whose link is set down mid-run, so that nothing closes.
# First 32 remote components on 8 hosts, each started by the runner through `ip netns exec`:
# cutting one host must name all four of its components (and no other), end the run with
# status 3 within its bound, and leave no component running; the same when the cut comes
# after the four had answered the step that another component holds up. Then a quv-fmu component on a
# host of its own, started by hand and paused by its runner: cutting its host must end it by
# itself within its keep-alive bound, with a message that names the runner's address.
# Exits 77 (skipped) where namespaces cannot be made.
#
# usage: vanished_hosts_test.sh QUV_RUN PROBE PROBE_PORTS QUV_FMU FMU
set -uo pipefail

[ $# -eq 5 ] || { sed -n '11s/^# //p' "$0" >&2; exit 2; }
quv_run=$1 probe=$2 probe_ports=$3 quv_fmu=$4 fmu=$5

skip() { echo "SKIP: $*"; exit 77; }
source "$(dirname "$0")/../support/network_namespaces.sh"
netns_usable || skip "$netns_missing"

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  netns_remove
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  local file
  for file in "$work"/*.err "$work"/*.out; do echo "--- $(basename "$file")"; cat "$file"; done >&2
  exit 1
}
text() { cat "$work/$1"; }
source "$(dirname "$0")/../examples/process_helpers.sh"
cp "$probe_ports" "$work/probe.ports"

hosts=8 per_host=4 cut=3
ns_runner=quv-runner-$$
runner_address=$netns_runner_address
netns_hosts "$ns_runner" $hosts || skip "cannot make network namespaces joined by a bridge here"

# start_runner NAME: the runner in its namespace, in the work folder; sets runner_pid.
start_runner() {
  (cd "$work" && exec ip netns exec "$ns_runner" "$quv_run" "$1.toml" --out "$1.csv" --quiet \
    >"$work/$1-runner.out" 2>"$work/$1-runner.err") &
  runner_pid=$!
  pids+=("$runner_pid")
}

# remotes NAME TIMEOUT [LOCAL]: component h<H>c<K> on host H, port 7400 + its number, in0
# fixed, each started by the runner on its host; LOCAL (TOML) adds a component of its own.
remotes() {
  {
    printf '[run]\nstop = 1e9\nstep = 0.01\ntimeout = %s\n%s\n' "$2" "${3:-}"
    for ((h = 1; h <= hosts; h++)); do
      for ((k = 1; k <= per_host; k++)); do
        port=$((7400 + (h - 1) * per_host + k))
        cat <<TOML

[[component]]
name = "h${h}c${k}"
remote = { address = "$runner_address", port = $port, host = "${netns_address[h]}", launch = ["ip", "netns", "exec", "${netns_host[h]}", "$probe", "--host", "{host}", "--port", "{port}", "--ports", "probe.ports", "--pid-file", "$1-h${h}c${k}.pid"] }
ports = "probe.ports"
set = { in0 = $h.$k }
TOML
      done
    done
  } >"$work/$1.toml"
}

# none_left NAME: no launched component of run NAME still runs.
none_left() {
  local file
  for file in "$work/$1"-h*c*.pid; do
    ! running "$(cat "$file")" || fail "$1: $(basename "$file" .pid) still runs"
  done
}

# Many: the link goes down mid-run; the components of that host stop answering.
remotes many 2
start_runner many
wait_for_line many.csv '^1,' "$runner_pid" 60 || fail "many: the run did not reach t = 1"
netns_host_link "$ns_runner" $cut down
cut_at=$(now_ms)
bound_s=10  # the 2 s timeout, the others' terminate, room for a loaded machine
wait_exit "$runner_pid" $bound_s quv-run
runner_status=$exit_status runner_ms=$(($(now_ms) - cut_at))
[ "$runner_status" -eq 3 ] || fail "many: quv-run ended with status $runner_status, expected 3"
for ((k = 1; k <= per_host; k++)); do
  # Those that had answered the step when the link went down are found by the commands.
  grep -qE "component 'h${cut}c$k' \(at ${netns_address[cut]}\) (sent nothing for 2.0 s at|did \
not acknowledge the run's commands \(its host is unreachable\) after) t = " "$work/many-runner.err" ||
    fail "many: h${cut}c$k is not named lost"
done
named=$(grep -c "^quv-run: component '" "$work/many-runner.err")
[ "$named" -eq $per_host ] || fail "many: $named components named lost, expected $per_host"
none_left many
netns_host_link "$ns_runner" $cut up
cat "$work/many-runner.err"
echo "many: the $per_host components of host $cut named, quv-run exited 3 after $runner_ms ms"

# Answered: a local probe falls silent at t = 1 while every remote has answered that step;
# host 2 is cut then. The probe is named after the timeout, and host 2's four components,
# whose answers came, are found by the pause their host does not acknowledge.
remotes answered 3 '
[[component]]
name = "local"
command = ["'"$probe"'", "--port", "{port}", "--ports", "probe.ports", "--silent-at", "1"]
ports = "probe.ports"'
start_runner answered
wait_for_line answered.csv '^0.99,' "$runner_pid" 60 || fail "answered: the run did not reach t = 1"
netns_host_link "$ns_runner" 2 down
cut_at=$(now_ms)
bound_s=12  # the 3 s timeout, the terminate (1 s per host it finds gone), a loaded machine
wait_exit "$runner_pid" $bound_s quv-run
runner_status=$exit_status runner_ms=$(($(now_ms) - cut_at))
[ "$runner_status" -eq 3 ] || fail "answered: quv-run ended with status $runner_status"
grep -qE "component 'local' \(pid [0-9]+\) sent nothing for 3.0 s at t = 1 s" \
  "$work/answered-runner.err" || fail "answered: the silent probe is not named"
for ((k = 1; k <= per_host; k++)); do
  grep -qE "component 'h2c$k' \(at ${netns_address[2]}\) did not acknowledge the run's commands \
\(its host is unreachable\) after t = 1 s" "$work/answered-runner.err" || fail "answered: h2c$k not named"
done
named=$(grep -c "^quv-run: component '" "$work/answered-runner.err")
[ "$named" -eq $((per_host + 1)) ] || fail "answered: $named components named, expected 5"
none_left answered
echo "answered: the probe and the 4 components of host 2 named, quv-run exited 3 after $runner_ms ms"

# Paused: a local probe that falls silent (acknowledging commands still) holds the run, so
# the runner pauses every component after 2 s; then the quv-fmu component's host is cut.
"$quv_fmu" "$fmu" --ports >"$work/fmu.ports" || fail "paused: quv-fmu --ports failed"
cat >"$work/paused.toml" <<TOML
[run]
stop = 1e9
step = 0.01
timeout = 60

[[component]]
name = "local"
command = ["$probe", "--port", "{port}", "--ports", "probe.ports", "--silent-at", "0.5"]
ports = "probe.ports"

[[component]]
name = "model"
remote = { address = "$runner_address", port = 7500, host = "${netns_address[1]}" }
ports = "fmu.ports"
TOML
start_runner paused
ip netns exec "${netns_host[1]}" "$quv_fmu" "$fmu" --connect "$runner_address:7500" --name model \
  --no-daemon >"$work/paused-fmu.out" 2>"$work/paused-fmu.err" &
fmu_pid=$!
pids+=("$fmu_pid")
wait_for_line paused-fmu.out '^quv-fmu: model: paused at t = ' "$fmu_pid" 30 ||
  fail "paused: quv-fmu was not paused"
netns_host_link "$ns_runner" 1 down
cut_at=$(now_ms)
bound_s=20  # the documented 11 s of keep-alive, room for a loaded machine
wait_exit "$fmu_pid" $bound_s quv-fmu
fmu_status=$exit_status fmu_ms=$(($(now_ms) - cut_at))
[ "$fmu_status" -eq 3 ] || fail "paused: quv-fmu ended with status $fmu_status, expected 3"
grep -q "lost the controlling side at $runner_address:7500 " "$work/paused-fmu.err" ||
  fail "paused: quv-fmu did not name the runner's address"
kill -TERM "$runner_pid"
wait_exit "$runner_pid" 20 quv-run
echo "paused: quv-fmu ended by itself $fmu_ms ms after the cut ($(cat "$work/paused-fmu.err"))"
echo PASS
