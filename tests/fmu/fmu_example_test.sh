#!/usr/bin/env bash
# The example's room (examples/room.c, the controlling side) driving the thermostat FMU
# through quv-fmu, against the same room driving the C thermostat: the room's table, every
# step's temperature, heater state and power, is the same in both runs. The run stops midway
# long enough for the room's controller to pause the thermostat, so that quv-fmu's pause and
# resumption are part of it.
#
# usage: fmu_example_test.sh ROOM THERMOSTAT QUV_FMU THERMOSTAT_FMU
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$here/../../examples" && pwd)
[ $# -eq 4 ] || { sed -n '8s/^# //p' "$0" >&2; exit 2; }
room=$1 thermostat=$2 quv_fmu=$3 fmu=$4

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
text() { tr -d '\r' <"$work/$1"; }
fail() {
  echo "FAIL: $*" >&2
  for file in "$work"/*.out "$work"/*.err; do
    [ -s "$file" ] && { echo "--- $(basename "$file")"; cat "$file"; } >&2
  done
  exit 1
}
source "$here/../examples/process_helpers.sh"

# run_room NAME THERMOSTAT_COMMAND...: the room with a thermostat started by the command (the
# room's port appended as the last argument); the room's table in NAME.csv.
run_room() {
  local name=$1 _
  shift
  for _ in 1 2 3 4 5; do
    port=$(random_port)
    "$room" --port "$port" --ports "$examples/room.ports" --steps 16 --pause-at 8 \
      --pause-ms 2600 --step-delay-ms 0 --no-daemon --csv "$work/$name.csv" \
      >"$work/$name-room.out" 2>"$work/$name-room.err" &
    local room_pid=$!
    pids+=("$room_pid")
    if wait_for_line "$name-room.out" "listening on port $port" "$room_pid" 20; then
      "$@" "$port" >"$work/$name-thermostat.out" 2>"$work/$name-thermostat.err" &
      local thermostat_pid=$!
      pids+=("$thermostat_pid")
      wait "$room_pid" || fail "$name: the room ended with status $?"
      wait "$thermostat_pid" || fail "$name: the thermostat ended with status $?"
      return 0
    fi
    wait "$room_pid"
  done
  fail "$name: no free port found for the room"
}

c_thermostat() { "$thermostat" --ports "$examples/thermostat.ports" --no-daemon --port "$1"; }
fmu_thermostat() { "$quv_fmu" "$fmu" --no-daemon --connect "127.0.0.1:$1"; }

run_room c c_thermostat
run_room fmu fmu_thermostat
grep -q "paused" "$work/c-thermostat.out" || fail "the C thermostat was never paused"
grep -q "paused at t = 420 after 8 answers" "$work/fmu-thermostat.out" &&
  grep -q "resumed at t = 420 after 8 answers" "$work/fmu-thermostat.out" &&
  grep -q "terminated at t = 900 after 16 answers" "$work/fmu-thermostat.out" ||
  fail "quv-fmu did not pause after step 7 and resume for the remaining steps"

# Everything but the round trip, which is the wall clock's.
columns() { cut -d, -f1-5,7 "$work/$1.csv"; }
[ "$(columns c | wc -l)" -eq 17 ] || fail "the room's table has not 16 steps"
diff <(columns c) <(columns fmu) >"$work/table.diff" ||
  fail "the FMU's run differs from the C thermostat's: $(cat "$work/table.diff")"
echo "$(basename "$fmu"): the room's 16 steps are those of the C thermostat"
