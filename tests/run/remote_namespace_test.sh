#!/usr/bin/env bash
# quv-run with a remote component on another host: network namespaces made by this test
# (tests/support/network_namespaces.sh: a runner's namespace with a bridge, and two hosts on
# it), the runner (and a local probe) in one, the remote probe in another. First a plain run
# whose record is checked against the Jacobi rule computed here; one where a stranger on the
# rig's network connects first and is refused (named with its address) while the run waits
# on for the rig; one where the runner starts the rig itself through `ip netns exec` as its
# launcher, listening for the local probe on loopback alone, and SIGTERM to the runner ends
# the launched rig too; then a run whose link is cut midway by an nftables rule that drops
# everything: the runner must name the remote component and its address, end with status 3
# within its bound, and leave no child behind. Exits 77 (skipped) where namespaces cannot be
# made.
#
# usage: remote_namespace_test.sh QUV_RUN PROBE PROBE_PORTS
set -uo pipefail

[ $# -eq 3 ] || { sed -n '14s/^# //p' "$0" >&2; exit 2; }
quv_run=$1 probe=$2 probe_ports=$3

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

# Names of this run's own: parallel runs never share a namespace or an interface. Host 1 is
# the rig, host 2 a stranger on the same network.
ns_runner=quv-runner-$$
runner_address=$netns_runner_address
netns_hosts "$ns_runner" 2 || skip "cannot make network namespaces joined by a bridge here"
ns_rig=${netns_host[1]} rig_address=${netns_address[1]}
ns_stranger=${netns_host[2]} stranger_address=${netns_address[2]}

fail() {
  echo "FAIL: $*" >&2
  local file
  for file in "$work"/*; do echo "--- $(basename "$file")"; cat "$file"; done >&2
  exit 1
}
text() { cat "$work/$1"; }
source "$(dirname "$0")/../examples/process_helpers.sh"
cp "$probe_ports" "$work/probe.ports"

# scenario NAME STOP STEP TIMEOUT [LAUNCH]: a local probe and the remote rig in a loop; the
# rig is started by the runner through LAUNCH (a TOML array) when it is given.
scenario() {
  local launch=${5:+, launch = $5}
  cat >"$work/$1.toml" <<TOML
[run]
stop = $2
step = $3
timeout = $4

[[component]]
name = "local"
command = ["$probe", "--port", "{port}", "--ports", "probe.ports", "--pid-file", "$1-local.pid"]
ports = "probe.ports"

[[component]]
name = "rig"
remote = { address = "0.0.0.0", port = 7400, host = "$rig_address"$launch }
ports = "probe.ports"
set = { in0 = 1.0 }

[[connection]]
from = "local.out0"
to = "rig.in0"

[[connection]]
from = "rig.out0"
to = "local.in0"
TOML
}

# start_runner NAME: starts the runner in its namespace; sets runner_pid.
start_runner() {
  (cd "$work" && exec ip netns exec "$ns_runner" "$quv_run" "$1.toml" --out "$1.csv" --quiet \
    >"$work/$1-runner.out" 2>"$work/$1-runner.err") &
  runner_pid=$!
  pids+=("$runner_pid")
}

# start_rig NAME: starts the rig on its host; sets rig_pid.
start_rig() {
  (exec ip netns exec "$ns_rig" "$probe" --host "$runner_address" --port 7400 \
    --ports "$work/probe.ports" >"$work/$1-rig.out" 2>&1) &
  rig_pid=$!
  pids+=("$rig_pid")
}

run() { start_runner "$1" && start_rig "$1"; }

# Plain: 21 steps across the link; the record follows y = 2x + 1 on both sides.
scenario plain 0.2 0.01 10
run plain
wait_exit "$runner_pid" 60 quv-run
[ "$exit_status" -eq 0 ] || fail "plain: quv-run ended with status $exit_status"
wait_exit "$rig_pid" 20 rig
[ "$exit_status" -eq 0 ] || fail "plain: the rig ended with status $exit_status (not terminated)"
awk -F, 'NR == 1 { if ($0 != "time,local.out0,rig.out0") exit 1; next }
  { local_out = 2 * local_in + 1; rig_out = 2 * rig_in + 1
    if ($2 != local_out || $3 != rig_out) { print "step " NR - 2 ": " $0; exit 1 }
    local_in = rig_out; rig_in = local_out; rows++ }
  BEGIN { local_in = 0; rig_in = 1 } END { if (rows != 21) exit 1 }' "$work/plain.csv" ||
  fail "plain: the record does not follow the Jacobi rule"
echo "plain: 21 steps across the link, record as computed"

# Stranger: a probe on another host of the network connects first. Each of its connections
# is refused and named; the run waits on, and the rig that comes later runs it to its end.
scenario stranger 0.2 0.01 20
start_runner stranger
ip netns exec "$ns_stranger" "$probe" --host "$runner_address" --port 7400 \
  --ports "$work/probe.ports" >"$work/stranger-probe.out" 2>&1 &
stranger_pid=$!
pids+=("$stranger_pid")
wait_for_line stranger-runner.err "refused a connection from $stranger_address " "$runner_pid" 20 ||
  fail "stranger: quv-run did not refuse the stranger's connection"
wait_exit "$stranger_pid" 20 stranger
[ "$exit_status" -ne 0 ] || fail "stranger: the stranger was served (status 0)"
start_rig stranger
wait_exit "$runner_pid" 60 quv-run
[ "$exit_status" -eq 0 ] || fail "stranger: quv-run ended with status $exit_status"
wait_exit "$rig_pid" 20 rig
[ "$exit_status" -eq 0 ] || fail "stranger: the rig ended with status $exit_status"
[ "$(wc -l <"$work/stranger.csv")" -eq 22 ] || fail "stranger: the record is not 21 steps"
echo "stranger: refused ($(grep -m1 refused "$work/stranger-runner.err")), the rig ran the run"

# Launched: the runner starts the rig on its host itself ({host}: its own address there), and
# listens for the local probe on loopback alone. A long run ended by SIGTERM ends the
# launched rig with it.
launch='["ip", "netns", "exec", "'$ns_rig'", "'$probe'", "--host", "{host}", "--port", "{port}", "--ports", "probe.ports", "--pid-file", "launched-rig.pid"]'
scenario launched 1e9 0.01 10 "$launch"
start_runner launched
wait_for_line launched.csv '^50,' "$runner_pid" 30 || fail "launched: the run did not reach step 50"
rig_pid=$(cat "$work/launched-rig.pid")
# The runner's listeners: the rig's on its scenario's address, the local probe's on loopback.
listeners=$(ip netns exec "$ns_runner" ss -Hltn | awk '{ print $4 }' | sort)
[ "$(grep -c . <<<"$listeners")" -eq 2 ] || fail "launched: listeners are not two: $listeners"
grep -qx '0.0.0.0:7400' <<<"$listeners" || fail "launched: the rig's listener is not 0.0.0.0:7400"
grep -qE '^127\.0\.0\.1:[0-9]+$' <<<"$listeners" ||
  fail "launched: the local probe's listener is not on loopback: $listeners"
kill -TERM "$runner_pid"
wait_exit "$runner_pid" 20 quv-run
[ "$exit_status" -eq 143 ] || fail "launched: quv-run ended with status $exit_status, expected 143"
! running "$rig_pid" || fail "launched: the launched rig (pid $rig_pid) still runs"
echo "launched: the rig started through ip netns exec and ended with the run"

# Cut: everything dropped once the run is under way. Nothing closes, so the runner finds the
# loss by its timeout (2 s).
scenario cut 1e9 1 2
run cut
wait_for_line cut.csv '^50,' "$runner_pid" 30 || fail "cut: the run did not reach step 50"
netns_cut "$ns_rig" || fail "cut: nft refused the rule"
cut_at=$(now_ms)
bound_s=10  # the 2 s timeout, the terminate's acknowledgement wait, room for a loaded machine
wait_exit "$runner_pid" $bound_s quv-run
runner_status=$exit_status runner_ms=$(($(now_ms) - cut_at))
[ "$runner_status" -eq 3 ] || fail "cut: quv-run ended with status $runner_status, expected 3"
grep -qE "component 'rig' \(at $rig_address\) sent nothing for 2.0 s at t = [0-9]+ s" \
  "$work/cut-runner.err" || fail "cut: quv-run did not report the rig lost"
local_pid=$(cat "$work/cut-local.pid")
! kill -0 "$local_pid" 2>/dev/null || fail "cut: the local probe still runs"
echo "cut: quv-run exited 3 after $runner_ms ms ($(cat "$work/cut-runner.err"))"
echo PASS
