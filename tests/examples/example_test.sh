#!/usr/bin/env bash
# End-to-end runs of the example coupled simulation: the room and the thermostat as separate
# processes on loopback. Each command may begin with an emulator (cmake/wine-run), so either
# side may be a Windows program under Wine.
#
# usage: example_test.sh SCENARIO ROOM_COMMAND... -- THERMOSTAT_COMMAND... [-- REGISTRYD_COMMAND...]
#
# Scenarios:
#   exchange         a short run; the room's table is checked against the room model and the
#                    thermostat's law, step by step
#   pause            the real 3 s stop midway, with quv-registryd: the thermostat reports its
#                    pause and resumption, both components register
#   without-daemon   no daemon on port 6723: both warn and still complete
#   thermostat-lost  the thermostat killed mid-run: the room ends with a message and status 3
#   room-lost        the room killed mid-run: the thermostat ends with a message and status 3
#   no-thermostat    the room alone: a message and status 1 within its wait
#   no-room          the thermostat alone: a message and status 1 within its wait
#   silent-peer      a peer that opens only its control connection, and one that opens all
#                    three and never answers: the room ends with a message each time
#   usage            --help, bad options, --check-options and bad port files of both programs
#   csv-plot         the room's --csv table holds every step as printed, and
#                    scripts/plot-run.gp draws it as a PNG picture (skipped without gnuplot)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$here/../../examples" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
[ $# -ge 1 ] || { sed -n '6s/^# //p' "$0" >&2; exit 2; }
scenario=$1
shift
room=()
thermostat=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do room+=("$1"); shift; done
[ $# -gt 0 ] && shift
while [ $# -gt 0 ] && [ "$1" != "--" ]; do thermostat+=("$1"); shift; done
[ $# -gt 0 ] && shift
registryd=("$@")
if [ ${#room[@]} -eq 0 ] || [ ${#thermostat[@]} -eq 0 ]; then sed -n '6s/^# //p' "$0" >&2; exit 2; fi

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

show_logs() {
  local file
  for file in "$work"/*.out "$work"/*.err; do
    [ -s "$file" ] || continue
    echo "--- $(basename "$file")"
    tr -d '\r' <"$file"
  done >&2
}
fail() {
  echo "FAIL ($scenario): $*" >&2
  show_logs
  exit 1
}
# Text of a log without the carriage returns that Windows programs write.
text() { tr -d '\r' <"$work/$1"; }
contains() { grep -q -- "$2" < <(text "$1"); }

# Wine may take many seconds to start a program the first time.
startup_s=20
case "${room[*]} ${thermostat[*]}" in *wine* | *.exe*) startup_s=60 ;; esac

source "$here/process_helpers.sh"

# start_room ARGS...: starts the room on a free port of 20000 to 29999 (another one when the
# port is taken) and waits until it listens; sets room_pid and port.
start_room() {
  local _
  for _ in 1 2 3 4 5; do
    port=$(random_port)
    "${tethered[@]}" "${room[@]}" --port "$port" --ports "$examples/room.ports" "$@" \
      >"$work/room.out" 2>"$work/room.err" &
    room_pid=$!
    pids+=("$room_pid")
    wait_for_line room.out "listening on port $port" "$room_pid" "$startup_s" && return 0
    kill -0 "$room_pid" 2>/dev/null && fail "the room did not listen within $startup_s s"
    wait "$room_pid"
    contains room.err "cannot listen on port" || fail "the room ended before it listened"
  done
  fail "no free port found for the room"
}

start_thermostat() {
  "${tethered[@]}" "${thermostat[@]}" --port "$port" --ports "$examples/thermostat.ports" "$@" \
    >"$work/thermostat.out" 2>"$work/thermostat.err" &
  thermostat_pid=$!
  pids+=("$thermostat_pid")
}

# check_model STEPS: the room's table against the model, row by row, from the printed values:
# the room's step T(n+1) = T(n) + dt (P - k (T(n) - T_out)) / C from the heater state and power
# it received, and the thermostat's answer to the temperature it was sent (hysteresis between
# 19.5 and 20.5 C, power min(2000, 1500 + 500 (20 - T)) while on). A temperature within
# printing precision of a threshold accepts either state. The result line must agree.
check_model() {
  text room.out | awk -v steps="$1" '
    function abs(x) { return x < 0 ? -x : x }
    function bad(message) { print "model check: " message; failed = 1; exit 1 }
    $1 ~ /^[0-9]+$/ && NF == 6 {
      n = $1; t = $2; T = $3; on = ($4 == "on"); P = $5
      if (n != rows) bad("row " rows " has step " n)
      if (abs(t - 60 * n) > 1e-6) bad("step " n " at time " t)
      if (n == 0 && abs(T - 15) > 1e-9) bad("start temperature " T)
      if (n > 0) {
        expected = last_T + 60 * ((last_on ? last_P : 0) - 50 * (last_T - 5)) / 1e5
        if (abs(T - expected) > 2e-4) bad("step " n ": room at " T ", model " expected)
      }
      state = heater
      if (T < 19.5) state = 1
      if (T > 20.5) state = 0
      if (abs(T - 19.5) < 1e-4 || abs(T - 20.5) < 1e-4) state = on
      if (on != state) bad("step " n ": heater " $4 " at " T " C")
      power = 1500 + 500 * (20 - T)
      if (power > 2000) power = 2000
      if (!on) power = 0
      if (abs(P - power) > 0.1) bad("step " n ": power " P " at " T " C, law " power)
      heater = on; last_T = T; last_on = on; last_P = P; rows++
      switches += (rows > 1 && on != previous_on); previous_on = on
      next
    }
    $1 == "result:" {
      for (i = 2; i <= NF; i++) { split($i, pair, "="); result[pair[1]] = pair[2] }
      have_result = 1
    }
    END {
      if (failed) exit 1
      if (rows != steps) { print "model check: " rows " rows, expected " steps; exit 1 }
      if (!have_result) { print "model check: no result line"; exit 1 }
      final = last_T + 60 * ((last_on ? last_P : 0) - 50 * (last_T - 5)) / 1e5
      if (result["steps"] != steps || result["values"] != 5 * steps ||
          abs(result["temperature"] - final) > 2e-4 ||
          result["median_ms"] < 0 || result["median_ms"] > result["worst_ms"]) {
        print "model check: result line does not agree with the table"; exit 1
      }
      print "model check: " rows " steps agree with the model (" switches " heater switches)"
    }' || fail "the exchanged values do not follow the model"
}

# Runs a program alone: run_alone NAME EXPECTED_STATUS PATTERN COMMAND...
run_alone() {
  local name=$1 expected=$2 pattern=$3
  shift 3
  "${tethered[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  wait_exit "$pid" "$((startup_s + 20))" "$name"
  [ "$exit_status" -eq "$expected" ] || fail "$name: status $exit_status, expected $expected"
  grep -q -- "$pattern" < <(cat "$work/$name.out" "$work/$name.err" | tr -d '\r') ||
    fail "$name: no message matching '$pattern'"
  rm -f "$work/$name.out" "$work/$name.err"
}

case "$scenario" in
  exchange)
    start_room --no-daemon --steps 12 --pause-ms 0 --step-delay-ms 0 \
      --wait-ms $((startup_s * 1000))
    start_thermostat --no-daemon --wait-ms 10000
    wait_exit "$room_pid" $((startup_s + 30)) room
    [ "$exit_status" -eq 0 ] || fail "the room ended with status $exit_status"
    wait_exit "$thermostat_pid" 20 thermostat
    [ "$exit_status" -eq 0 ] || fail "the thermostat ended with status $exit_status"
    contains thermostat.out "terminated by its controller after 12 answers" ||
      fail "the thermostat did not report its termination"
    check_model 12
    ;;

  pause)
    daemon_pid=
    if [ ${#registryd[@]} -gt 0 ]; then
      "${tethered[@]}" "${registryd[@]}" --address 127.0.0.1 --port 6723 >"$work/registryd.out" \
        2>"$work/registryd.err" &
      daemon_pid=$!
      pids+=("$daemon_pid")
      if ! wait_for_line registryd.out "listening on" "$daemon_pid" "$startup_s"; then
        echo "port 6723 is taken by another program: registration checked against it"
        daemon_pid=
      fi
    fi
    start_room --steps 8 --pause-at 4 --pause-ms 3000 --step-delay-ms 0 \
      --daemon-host 127.0.0.1 --wait-ms $((startup_s * 1000))
    start_thermostat --daemon-host 127.0.0.1 --wait-ms 10000
    wait_exit "$room_pid" $((startup_s + 40)) room
    [ "$exit_status" -eq 0 ] || fail "the room ended with status $exit_status"
    wait_exit "$thermostat_pid" 20 thermostat
    [ "$exit_status" -eq 0 ] || fail "the thermostat ended with status $exit_status"
    check_model 8
    text room.out | awk '/-- no step for 3.0 s/ { note = NR } $1 == 3 { three = NR }
      $1 == 4 { four = NR } END { exit !(three < note && note < four) }' ||
      fail "the room did not show its stop between steps 3 and 4"
    # The thermostat's own account, in this order.
    text thermostat.out | awk '
      /: running$/ { order = order "R" }
      /: paused after 4 answers/ { order = order "P" }
      /: resumed; next step at t = 240.0 s/ { order = order "S" }
      /: terminated by its controller after 8 answers/ { order = order "T" }
      END { exit order != "RPST" }' ||
      fail "the thermostat did not report run, pause, resume and terminate in order"
    for name in room thermostat; do
      contains "$name.out" "registered with quv-registryd on 127.0.0.1:6723" ||
        fail "the $name did not register"
    done
    if [ -n "$daemon_pid" ]; then
      kill "$daemon_pid"
      wait_exit "$daemon_pid" 10 quv-registryd
      for description in "room: heated-room model" "thermostat: hysteresis thermostat"; do
        contains registryd.out "$description" || fail "the daemon did not print '$description'"
      done
    fi
    ;;

  without-daemon)
    if (exec 3<>/dev/tcp/127.0.0.1/6723) 2>/dev/null; then
      echo "something listens on 127.0.0.1:6723; a missing daemon cannot be tested here"
      exit 77
    fi
    start_room --steps 3 --pause-ms 0 --step-delay-ms 0 --daemon-host 127.0.0.1 \
      --wait-ms $((startup_s * 1000))
    start_thermostat --daemon-host 127.0.0.1 --wait-ms 10000
    wait_exit "$room_pid" $((startup_s + 30)) room
    [ "$exit_status" -eq 0 ] || fail "the room ended with status $exit_status"
    wait_exit "$thermostat_pid" 20 thermostat
    [ "$exit_status" -eq 0 ] || fail "the thermostat ended with status $exit_status"
    for name in room thermostat; do
      contains "$name.err" "warning: quv-registryd on 127.0.0.1:6723 did not acknowledge" ||
        fail "the $name gave no warning about the missing daemon"
    done
    check_model 3
    ;;

  thermostat-lost | room-lost)
    start_room --no-daemon --steps 100000 --pause-ms 0 --step-delay-ms 20 \
      --answer-timeout-ms 30000 --wait-ms $((startup_s * 1000))
    start_thermostat --no-daemon --wait-ms 10000 --idle-ms 30000
    wait_for_line room.out '^ +3 +180\.0 ' "$room_pid" $((startup_s + 20)) ||
      fail "the run did not reach step 3"
    if [ "$scenario" = thermostat-lost ]; then
      victim=$thermostat_pid survivor=$room_pid name=room message="room: lost the thermostat"
    else
      victim=$room_pid survivor=$thermostat_pid name=thermostat
      message="thermostat: lost the room"
    fi
    kill -9 "$victim"
    wait "$victim" 2>/dev/null
    killed_at=$(now_ms)
    # Well below the answer and idle time-outs of 30 s: the lost connection itself ends it.
    wait_exit "$survivor" 15 "$name"
    elapsed=$(($(now_ms) - killed_at))
    [ "$exit_status" -eq 3 ] || fail "the $name ended with status $exit_status, expected 3"
    contains "$name.err" "$message" || fail "the $name did not say that its peer was lost"
    echo "the $name ended $elapsed ms after its peer was killed"
    ;;

  no-thermostat)
    # A port that a test running beside this one holds is tried again on another.
    for _ in 1 2 3 4 5; do
      started=$(now_ms)
      "${tethered[@]}" "${room[@]}" --no-daemon --port "$(random_port)" --ports "$examples/room.ports" \
        --wait-ms 1000 >"$work/room.out" 2>"$work/room.err" &
      room_pid=$!
      pids+=("$room_pid")
      wait_exit "$room_pid" "$((startup_s + 20))" room
      contains room.err "cannot listen on port" || break
    done
    [ "$exit_status" -eq 1 ] || fail "room: status $exit_status, expected 1"
    contains room.err "no thermostat connected within 1.0 s" ||
      fail "room: no message matching 'no thermostat connected within 1.0 s'"
    echo "the room gave up after $(($(now_ms) - started)) ms"
    ;;

  no-room)
    started=$(now_ms)
    run_alone thermostat 1 "could not connect to the room at localhost:[0-9]* within 1.0 s" \
      "${thermostat[@]}" --no-daemon --port "$(random_port)" \
      --ports "$examples/thermostat.ports" --wait-ms 1000
    echo "the thermostat gave up after $(($(now_ms) - started)) ms"
    ;;

  silent-peer)
    # Only a control connection: the room waits 5 s for the output connection, then gives up.
    start_room --no-daemon --wait-ms $((startup_s * 1000))
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to the room"
    wait_exit "$room_pid" 20 room
    exec 3>&-
    [ "$exit_status" -eq 1 ] || fail "the room ended with status $exit_status, expected 1"
    contains room.err "opened 1 of its 3 connections and not its output connection" ||
      fail "the room did not say which connection was missing"
    # All three connections, and no answer to run nor to the first record.
    start_room --no-daemon --answer-timeout-ms 1000 --wait-ms $((startup_s * 1000))
    exec 3<>"/dev/tcp/127.0.0.1/$port" 4<>"/dev/tcp/127.0.0.1/$port" \
      5<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to the room"
    wait_exit "$room_pid" 20 room
    exec 3>&- 4>&- 5>&-
    [ "$exit_status" -eq 3 ] || fail "the room ended with status $exit_status, expected 3"
    contains room.err "no answer from the thermostat for step 0 (t = 0.0 s) within 1000 ms" ||
      fail "the room did not report the missing answer"
    ;;

  usage)
    printf 'in.number=2\nin.types=boolean,dreal\nout.number=3\n' >"$work/incomplete.ports"
    for side in room thermostat; do
      if [ $side = room ]; then program=("${room[@]}"); other=thermostat; else
        program=("${thermostat[@]}"); other=room; fi
      run_alone "$side-help" 0 "Usage: $side" "${program[@]}" --help
      run_alone "$side-unknown" 2 "--bogus is not an option" "${program[@]}" --bogus
      run_alone "$side-number" 2 "invalid value '12x' for --port" "${program[@]}" --port 12x
      run_alone "$side-range" 2 "invalid value '70000' for --port" "${program[@]}" --port=70000
      run_alone "$side-missing-value" 2 "--wait-ms needs a value" "${program[@]}" --wait-ms
      run_alone "$side-argument" 2 "extra is an unexpected argument" "${program[@]}" extra
      run_alone "$side-no-file" 1 "cannot use the port file $work/none.ports" \
        "${program[@]}" --no-daemon --ports "$work/none.ports"
      run_alone "$side-incomplete" 1 "cannot use the port file $work/incomplete.ports: no out.types line" \
        "${program[@]}" --no-daemon --ports "$work/incomplete.ports"
      run_alone "$side-wrong-shape" 1 "does not describe the $side" \
        "${program[@]}" --no-daemon --ports "$examples/$other.ports"
    done
    run_alone room-pause 2 "too close to the watchdog" "${room[@]}" --pause-ms 2000
    # --check-options: the whole check of the command line, and nothing else.
    run_alone room-check-bad 2 "too close to the watchdog" \
      "${room[@]}" --check-options --steps 6 --pause-ms 2000
    run_alone thermostat-check-bad 2 "--bogus is not an option" \
      "${thermostat[@]}" --bogus --check-options
    for side in room thermostat; do
      if [ $side = room ]; then program=("${room[@]}"); else program=("${thermostat[@]}"); fi
      "${program[@]}" --check-options --port 7000 --no-daemon --ports "$work/none.ports" \
        >"$work/check.out" 2>&1 || fail "$side --check-options: status $? for good options"
      [ ! -s "$work/check.out" ] || fail "$side --check-options wrote: $(text check.out)"
    done
    run_alone room-pause-at 2 "--pause-at 9 lies beyond the 8 steps" \
      "${room[@]}" --steps 8 --pause-at 9
    ;;

  csv-plot)
    start_room --no-daemon --steps 10 --pause-at 5 --pause-ms 1000 --step-delay-ms 0 \
      --csv "$work/run.csv" --wait-ms $((startup_s * 1000))
    start_thermostat --no-daemon --wait-ms 10000
    wait_exit "$room_pid" $((startup_s + 30)) room
    [ "$exit_status" -eq 0 ] || fail "the room ended with status $exit_status"
    wait_exit "$thermostat_pid" 20 thermostat
    check_model 10
    # Every printed row, and only those, in the file: the same step, time, temperature, heater
    # state, power and round trip (within the printed precision); the stop of 1 s recorded
    # before step 5 alone.
    text room.out | awk '$1 ~ /^[0-9]+$/ && NF == 6 { print $1, $2, $3, ($4 == "on"), $5, $6 }' \
      >"$work/printed"
    [ "$(wc -l <"$work/printed")" -eq 10 ] || fail "the room did not print 10 steps"
    tr -d '\r' <"$work/run.csv" | awk -F, -v printed="$work/printed" '
      function abs(x) { return x < 0 ? -x : x }
      function bad(message) { print "csv check: " message; exit 1 }
      NR == 1 {
        if ($0 != "step,time_s,temperature_c,heater_on,power_w,round_trip_ms,stop_before_ms")
          bad("header " $0)
        next
      }
      {
        if ((getline row < printed) <= 0) bad("more rows than printed: " $0)
        split(row, p, " ")
        if ($1 != p[1] || abs($2 - p[2]) > 0.05 || abs($3 - p[3]) > 6e-5 || $4 != p[4] ||
            abs($5 - p[5]) > 0.06 || abs($6 - p[6]) > 6e-4)
          bad("row " $0 " differs from the printed " row)
        if ($7 != ($1 == 5 ? 1000 : 0)) bad("step " $1 " records a stop of " $7 " ms")
      }
      END { if ((getline row < printed) > 0) bad("the printed step " row " is missing") }' ||
      fail "the CSV does not hold the printed table"
    command -v gnuplot >/dev/null || { echo "gnuplot is not installed: picture not drawn"; exit 77; }
    gnuplot -c "$scripts/plot-run.gp" "$work/run.csv" "$work/run.png" ||
      fail "gnuplot could not draw the run"
    # A PNG begins with its 8-byte signature and the IHDR chunk: width and height, big-endian.
    header=$(od -An -tx1 -N24 "$work/run.png" | tr -d ' \n')
    [ "${header:0:16}" = 89504e470d0a1a0a ] && [ "${header:24:8}" = 49484452 ] ||
      fail "run.png is not a PNG picture (begins with $header)"
    width=$((16#${header:32:8})) height=$((16#${header:40:8}))
    size=$(wc -c <"$work/run.png")
    [ "$width" -ge 400 ] && [ "$width" -le 2000 ] && [ "$height" -ge 300 ] &&
      [ "$height" -le 2000 ] || fail "run.png is $width x $height pixels"
    # Three panels of lines and labels; a picture without them compresses to a few KB.
    [ "$size" -ge 10000 ] || fail "run.png holds only $size bytes"
    echo "run.png: $width x $height pixels, $size bytes"
    ;;

  *)
    echo "example_test.sh: unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS ($scenario)"
