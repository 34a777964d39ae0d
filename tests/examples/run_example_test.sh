#!/usr/bin/env bash
# scripts/run-example when one of its programs dies or freezes, or the script itself is
# signalled: the run ends within its bound, with the expected status and message, and no
# process of the run is left. The script runs in a session of its own, so its process group
# holds exactly the run's processes (the room, the thermostat, the daemon and the output
# filters, all started by the script).
#
# usage: run_example_test.sh CASE BUILD_DIR
#
# Cases (what is done once the room has made step 3; status and message the run ends with):
#   thermostat-stopped         SIGSTOP to the thermostat: 3, the room's missing answer
#   python-thermostat-stopped  the same with --python
#   thermostat-killed          SIGKILL to the thermostat: 3, the room's lost thermostat
#   room-killed                SIGKILL to the room: 137, the thermostat ended
#   daemon-killed              SIGKILL to quv-registryd: the run completes, 0
#   daemon-stopped             SIGSTOP to quv-registryd: the run completes, 0
#   script-terminated          SIGTERM to the script: 130
#   script-hung-up             SIGHUP to the script: 129
#   script-killed              SIGKILL to the script: nothing of the run is left
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ $# -eq 2 ] || { sed -n '8s/^# //p' "$0" >&2; exit 2; }
case_name=$1
build_dir=$(cd "$2" && pwd)

work=$(mktemp -d)
script_pid=
cleanup() {
  [ -z "$script_pid" ] || kill -KILL -- "-$script_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($case_name): $*" >&2
  echo "--- run-example output" >&2
  cat "$work/run.out" >&2
  exit 1
}
source "$here/process_helpers.sh"
text() { cat "$work/$1"; }

# case: victim signal steps expected_status message bound_s (bound from the signal to the
# end of the script; the thermostat's case waits out the room's 5 s answer time-out).
options=(--no-daemon)
steps=100000
case "$case_name" in
  thermostat-stopped) victim=thermostat signal=STOP status=3 bound=15
    message="room: no answer from the thermostat for step" ;;
  python-thermostat-stopped) victim=thermostat signal=STOP status=3 bound=15 options+=(--python)
    message="room: no answer from the thermostat for step" ;;
  thermostat-killed) victim=thermostat signal=KILL status=3 bound=10
    message="room: lost the thermostat at step" ;;
  room-killed) victim=room signal=KILL status=137 bound=10
    message="room exited with status 137; the thermostat was ended" ;;
  daemon-killed) victim=quv-registryd signal=KILL status=0 bound=30 options=() steps=80
    message="room exited with status 0, thermostat with 0" ;;
  daemon-stopped) victim=quv-registryd signal=STOP status=0 bound=30 options=() steps=80
    message="room exited with status 0, thermostat with 0" ;;
  script-terminated) victim=script signal=TERM status=130 bound=10 message= ;;
  script-hung-up) victim=script signal=HUP status=129 bound=10 message= ;;
  script-killed) victim=script signal=KILL status=137 bound=10 options=() message= ;;
  *) echo "run_example_test.sh: unknown case $case_name" >&2; exit 2 ;;
esac

port=$(random_port)
QUV_BUILD_DIR=$build_dir QUV_NO_BUILD=1 setsid "$source_dir/scripts/run-example" \
  --port "$port" --steps "$steps" --pause-ms 0 --step-delay-ms 20 "${options[@]}" \
  >"$work/run.out" 2>&1 &
script_pid=$!
wait_for_line run.out '^ +3 +180\.0 ' "$script_pid" 60 || fail "the run did not reach step 3"
# The run's processes, as the script's process group holds them now.
members=$(pgrep -g "$script_pid" | grep -vx "$script_pid" | tr '\n' ' ')
[ -n "$members" ] || fail "no process in the script's process group"
if [ "$victim" = script ]; then
  target=$script_pid
elif [ "$victim" = thermostat ] && [[ " ${options[*]} " == *" --python "* ]]; then
  target=$(pgrep -g "$script_pid" -f 'thermostat\.py')
else
  target=$(pgrep -g "$script_pid" -x "$victim")
fi
[ -n "$target" ] || fail "no $victim in the run"
kill "-$signal" "$target"
signalled_at=$(now_ms)
wait_exit "$script_pid" "$bound" run-example
elapsed=$(($(now_ms) - signalled_at))
[ "$exit_status" -eq "$status" ] || fail "the script ended with status $exit_status, expected $status"
[ -z "$message" ] || grep -qF -- "$message" "$work/run.out" || fail "no message '$message'"

# Nothing of the run is left, by its process group and by the pids it had: within 3 s of the
# script's end (a tethered program is killed by the kernel as the script ends). A zombie
# counts as gone: it holds nothing but its number until its new parent reaps it.
script_ended=$(now_ms)
deadline=$((script_ended + 3000))
while :; do
  left=
  for pid in $members $(pgrep -g "$script_pid"); do running "$pid" && left+="$pid "; done
  [ -n "$left" ] || break
  [ "$(now_ms)" -lt "$deadline" ] ||
    fail "left running 3 s after the script: $(ps -o pid=,stat=,args= -p "$(echo $left | tr ' ' ,)" | tr '\n' ';')"
  sleep 0.01
done
script_pid=
echo "the script ended with status $exit_status $elapsed ms after SIG$signal to the $victim;" \
  "nothing left of its processes ($members) $(($(now_ms) - script_ended)) ms later"
echo "PASS ($case_name)"
