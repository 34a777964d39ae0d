#!/usr/bin/env bash
# End-to-end run of the minimal coupling of docs/guide.md: the controlling and the driven side
# as separate processes on loopback. Either command may begin with an emulator
# (cmake/wine-run), so either side may be a Windows program under Wine.
#
# usage: minimal_test.sh CONTROLLING_COMMAND... -- DRIVEN_COMMAND... [-- REGISTRYD_COMMAND...]
#
# Given a daemon's command, it runs on 127.0.0.1:6723 and the driven side registers with it.
# The controlling side must report every step with the driven side's answer (twice the value
# sent) and exit 0 after terminating the driven side, which must report its 10 answers and
# exit 0. Then the driven side alone must give up at once with status 1, and a port file
# with a wrong type name must be refused with the line at fault.
set -uo pipefail

examples=$(cd "$(dirname "$0")/../../examples/minimal" && pwd)
controlling=()
driven=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do controlling+=("$1"); shift; done
[ $# -gt 0 ] && shift
while [ $# -gt 0 ] && [ "$1" != "--" ]; do driven+=("$1"); shift; done
[ $# -gt 0 ] && shift
registryd=("$@")
if [ ${#controlling[@]} -eq 0 ] || [ ${#driven[@]} -eq 0 ]; then sed -n '6s/^# //p' "$0" >&2; exit 2; fi

work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT
text() { tr -d '\r' <"$work/$1"; }
fail() {
  echo "FAIL: $*" >&2
  for file in "$work"/*; do echo "--- $(basename "$file")"; tr -d '\r' <"$file"; done >&2
  exit 1
}
source "$(dirname "$0")/process_helpers.sh"
startup_s=20
case "${controlling[*]} ${driven[*]}" in *wine* | *.exe*) startup_s=60 ;; esac

# Another port when the one drawn is taken.
listening=0
for _ in 1 2 3 4 5; do
  port=$(random_port)
  "${tethered[@]}" "${controlling[@]}" "$port" "$examples/controlling.ports" >"$work/controlling.out" \
    2>"$work/controlling.err" &
  controlling_pid=$!
  pids+=("$controlling_pid")
  wait_for_line controlling.out "listening on port $port" "$controlling_pid" "$startup_s" &&
    { listening=1; break; }
  kill -0 "$controlling_pid" 2>/dev/null && fail "the controlling side did not listen in time"
  grep -q "cannot listen" < <(text controlling.err) || fail "the controlling side ended early"
done
[ $listening -eq 1 ] || fail "no free port found"

daemon_host=()
if [ ${#registryd[@]} -gt 0 ]; then
  "${tethered[@]}" "${registryd[@]}" --address 127.0.0.1 --port 6723 >"$work/registryd.out" \
    2>"$work/registryd.err" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  wait_for_line registryd.out "listening on" "$daemon_pid" "$startup_s" ||
    fail "quv-registryd did not listen on 127.0.0.1:6723"
  daemon_host=(127.0.0.1)
fi
"${tethered[@]}" "${driven[@]}" 127.0.0.1 "$port" "$examples/driven.ports" "${daemon_host[@]}" \
  >"$work/driven.out" \
  2>"$work/driven.err" &
driven_pid=$!
pids+=("$driven_pid")
wait_exit "$controlling_pid" $((startup_s + 30)) "the controlling side"
[ "$exit_status" -eq 0 ] || fail "the controlling side ended with status $exit_status"
wait_exit "$driven_pid" 20 "the driven side"
[ "$exit_status" -eq 0 ] || fail "the driven side ended with status $exit_status"
grep -q "terminated after 10 answers" < <(text driven.out) || fail "the driven side did not report its end"
text controlling.out | awk '
  $2 == "t" && $5 == "sent" {
    if ($4 != rows * 0.5 || $6 != rows * 1.5 || $8 != 2 * $6) { print "bad step: " $0; exit 1 }
    rows++
  }
  END { if (rows != 10) { print rows " steps, expected 10"; exit 1 } }' ||
  fail "the exchanged values are not the driven side's answers"

if [ ${#registryd[@]} -gt 0 ]; then
  grep -q "registered with quv-registryd on 127.0.0.1" < <(text driven.out) ||
    fail "the driven side did not say it registered"
  kill "$daemon_pid"
  wait_exit "$daemon_pid" 10 quv-registryd
  grep -q "minimal_driven: doubles the value it gets" < <(text registryd.out) ||
    fail "the daemon did not print the driven side's description"
fi

# Nobody listens on the port any more: the driven side cannot connect and says so.
"${tethered[@]}" "${driven[@]}" 127.0.0.1 "$port" "$examples/driven.ports" >"$work/alone.out" \
  2>"$work/alone.err" &
alone_pid=$!
pids+=("$alone_pid")
wait_exit "$alone_pid" $((startup_s + 10)) "the driven side alone"
[ "$exit_status" -eq 1 ] || fail "the driven side alone ended with status $exit_status"
grep -q "cannot connect" < <(text alone.err) || fail "the driven side alone gave no message"
# A port file with a blank after a comma: each side refuses it with the line at fault.
printf 'in.number=2\nin.types=integer, dreal\nout.number=1\nout.types=dreal\n' >"$work/blank.ports"
"${controlling[@]}" "$port" "$work/blank.ports" >"$work/refused.out" 2>"$work/refused.err" &
refused_pid=$!
pids+=("$refused_pid")
wait_exit "$refused_pid" $((startup_s + 10)) "the controlling side with a wrong port file"
[ "$exit_status" -eq 1 ] || fail "a wrong port file gave status $exit_status"
grep -q "blank.ports:2: in.types names ' dreal', which is not a type" < <(text refused.err) ||
  fail "the controlling side did not name the wrong type name"
echo "minimal coupling: 10 steps exchanged and terminated; a driven side alone gives up;" \
  "a wrong port file is refused with its reason"
