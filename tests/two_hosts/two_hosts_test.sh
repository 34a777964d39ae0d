#!/usr/bin/env bash
# The example across two hosts: network namespaces made by this test, the room and
# quv-registryd in one, the thermostat in the other, joined by a veth pair. First a plain run
# (both register with the daemon across the link, the exchange completes), then a run whose
# link is cut midway by an nftables rule that drops everything: each side must report its
# peer lost within its bound and exit with status 3. Exits 77 (skipped) where namespaces
# cannot be made: not root, no `ip netns`, or no nft.
#
# usage: two_hosts_test.sh ROOM THERMOSTAT REGISTRYD
set -uo pipefail

[ $# -eq 3 ] || { sed -n '9s/^# //p' "$0" >&2; exit 2; }
room=$1 thermostat=$2 registryd=$3
examples=$(cd "$(dirname "$0")/../../examples" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
source "$(dirname "$0")/../support/network_namespaces.sh"
netns_usable || skip "$netns_missing"

# Names of this run's own: parallel runs never share a namespace or an interface.
ns_room=quv-room-$$
ns_thermostat=quv-thermostat-$$
room_address=10.213.0.1
thermostat_address=10.213.0.2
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

netns_pair "$ns_room" "$ns_thermostat" "$room_address" "$thermostat_address" ||
  skip "cannot make two network namespaces joined by a veth pair here"
in_room() { ip netns exec "$ns_room" "$@"; }
in_thermostat() { ip netns exec "$ns_thermostat" "$@"; }
# For programs started in the background: the subshell becomes the program, so that $! is the
# program's own id and a kill reaches it, not only the shell around it.
start_in_room() { exec "${tethered[@]}" ip netns exec "$ns_room" "$@"; }
start_in_thermostat() { exec "${tethered[@]}" ip netns exec "$ns_thermostat" "$@"; }

fail() {
  echo "FAIL: $*" >&2
  local file
  for file in "$work"/*; do echo "--- $(basename "$file")"; cat "$file"; done >&2
  exit 1
}
text() { cat "$work/$1"; }
source "$(dirname "$0")/../examples/process_helpers.sh"
start_in_room "$registryd" --address "$room_address" --port 6723 >"$work/registryd.out" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")
wait_for_line registryd.out "listening on $room_address:6723" "$daemon_pid" 10 ||
  fail "the daemon did not listen"

# run NAME ROOM_OPTIONS... -- THERMOSTAT_OPTIONS...: starts both; sets room_pid, thermostat_pid.
run() {
  local name=$1 room_options=() thermostat_options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do room_options+=("$1"); shift; done
  shift
  thermostat_options=("$@")
  start_in_room "$room" --port 6724 --ports "$examples/room.ports" --daemon-host "$room_address" \
    "${room_options[@]}" >"$work/$name-room.out" 2>"$work/$name-room.err" &
  room_pid=$!
  pids+=("$room_pid")
  wait_for_line "$name-room.out" "listening on port 6724" "$room_pid" 10 ||
    fail "$name: the room did not listen"
  start_in_thermostat "$thermostat" --host "$room_address" --port 6724 --daemon-host "$room_address" \
    --ports "$examples/thermostat.ports" "${thermostat_options[@]}" \
    >"$work/$name-thermostat.out" 2>"$work/$name-thermostat.err" &
  thermostat_pid=$!
  pids+=("$thermostat_pid")
}

# Plain: 40 steps across the link, both registered with the daemon on the room's host.
started=$(now_ms)
run plain --steps 40 --pause-ms 0 --step-delay-ms 0 -- --wait-ms 10000
wait_exit "$room_pid" 60 room
[ "$exit_status" -eq 0 ] || fail "plain: the room ended with status $exit_status"
wait_exit "$thermostat_pid" 20 thermostat
[ "$exit_status" -eq 0 ] || fail "plain: the thermostat ended with status $exit_status"
grep -q "terminated by its controller after 40 answers" "$work/plain-thermostat.out" ||
  fail "plain: the thermostat did not answer all 40 steps"
grep -qE " $room_address:[0-9]+ room: " "$work/registryd.out" ||
  fail "plain: the room did not register"
grep -qE " $thermostat_address:[0-9]+ thermostat: " "$work/registryd.out" ||
  fail "plain: the thermostat did not register from its own host"
echo "plain: $(grep '^result:' "$work/plain-room.out") in $(($(now_ms) - started)) ms"

# Cut: the link drops everything once the run is under way. Neither peer closes anything, so
# each must find the loss by its own bound: the room by its answer time-out (3 s), the
# thermostat by its idle limit (3 s).
run cut --steps 100000 --pause-ms 0 --step-delay-ms 20 --answer-timeout-ms 3000 --no-daemon \
  -- --wait-ms 10000 --idle-ms 3000 --no-daemon
wait_for_line cut-room.out '^ +3 +180\.0 ' "$room_pid" 20 ||
  fail "cut: the run did not reach step 3"
netns_cut "$ns_thermostat" || fail "cut: nft refused the rule"
cut_at=$(now_ms)
bound_s=10  # the 3 s bounds, a frame wait, and room for a loaded machine
wait_exit "$room_pid" $bound_s room
room_status=$exit_status room_ms=$(($(now_ms) - cut_at))
wait_exit "$thermostat_pid" $bound_s thermostat
thermostat_status=$exit_status thermostat_ms=$(($(now_ms) - cut_at))
[ "$room_status" -eq 3 ] || fail "cut: the room ended with status $room_status, expected 3"
[ "$thermostat_status" -eq 3 ] ||
  fail "cut: the thermostat ended with status $thermostat_status, expected 3"
grep -qE "room: (lost the thermostat|no answer from the thermostat)" "$work/cut-room.err" ||
  fail "cut: the room did not report the thermostat lost"
grep -qE "thermostat: (lost the room|nothing from the room)" "$work/cut-thermostat.err" ||
  fail "cut: the thermostat did not report the room lost"
steps=$(grep -cE '^ +[0-9]+ +[0-9.]+ ' "$work/cut-room.out")
echo "cut after $steps steps: room exited 3 after $room_ms ms ($(cat "$work/cut-room.err"))"
echo "cut: thermostat exited 3 after $thermostat_ms ms ($(cat "$work/cut-thermostat.err"))"
kill -TERM "$daemon_pid"
wait_exit "$daemon_pid" 5 quv-registryd
echo PASS
