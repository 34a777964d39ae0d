# Waiting on the processes of an end-to-end test, sourced by example_test.sh and
# minimal_test.sh. The sourcing script defines text FILE (a log without carriage returns) and
# fail MESSAGE (reports and exits).

now_ms() { date +%s%3N; }

# wait_for_line FILE PATTERN PID SECONDS: until FILE holds a line matching PATTERN; 1 when
# PID ends first or the time runs out.
wait_for_line() {
  local deadline=$(($(now_ms) + $4 * 1000))
  while [ "$(now_ms)" -lt $deadline ]; do
    grep -qE -- "$2" < <(text "$1") && return 0
    kill -0 "$3" 2>/dev/null || { grep -qE -- "$2" < <(text "$1"); return; }
    sleep 0.05
  done
  return 1
}

# wait_exit PID SECONDS NAME: waits for PID to end within SECONDS and sets exit_status.
wait_exit() {
  local deadline=$(($(now_ms) + $2 * 1000))
  while kill -0 "$1" 2>/dev/null; do
    [ "$(now_ms)" -lt $deadline ] || fail "$3 did not end within $2 s"
    sleep 0.05
  done
  wait "$1"
  exit_status=$?
}

# running PID: whether PID is a process that has not ended (a zombie, ended and not yet reaped,
# holds nothing but its number: it counts as ended, though kill -0 still finds it).
running() {
  local state
  state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

# random_port: a port of 20000 to 29999, below the range the system takes ephemeral ports
# from, so that no outgoing connection of a test running beside this one holds it.
random_port() { echo $((20000 + (RANDOM * 7 + $$) % 10000)); }

# "${tethered[@]}" PROGRAM...: PROGRAM ends when the sourcing script ends, even by SIGKILL
# (as when CTest ends a test that ran out of time), where the test gives QUV_TETHER (the
# path of tools/tether); PROGRAM alone where it does not.
tethered=()
if [ -n "${QUV_TETHER:-}" ] && [ -x "$QUV_TETHER" ]; then tethered=("$QUV_TETHER" "$$"); fi
