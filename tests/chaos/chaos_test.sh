#!/usr/bin/env bash
# The chaos run, one case: a controlling process and four driven ones (components 0 and 1 in
# C, 2 and 3 in Python) exchange records through data lines, all registered with
# quv-registryd; at a random step (seeded: the seed is printed, QUV_CHAOS_SEED repeats a run)
# one of them is killed (SIGKILL), frozen (SIGSTOP) or cut off (an nftables rule in its network
# namespace drops everything). Every survivor must report the loss with its message within
# its bound and exit with its status (chaos_controller.c and chaos_component.c document
# both); a frozen victim is woken afterwards and must end too; no process may be left; and
# every record that a process took (its log) must be there, in order, with its values.
#
# usage: chaos_test.sh CASE CONTROLLER C_COMPONENT PYTHON_COMPONENT REGISTRYD
# (PYTHON_COMPONENT "-": components 2 and 3 are C ones too, as in a sanitizer build).
# QUV_CHAOS_EMULATOR (cmake/wine-run) runs the controller and the C components under it,
# programs built for Windows, on the host's loopback: a Windows program's sockets are not
# those of the namespace its process runs in.
#
# Cases: kill-c-component, kill-python-component, freeze-c-component,
# freeze-python-component, kill-controller, freeze-controller, kill-daemon (the run completes:
# the daemon is only asked at the start), cut-c-component, cut-python-component,
# cut-controller. Each runs in network namespaces of its own (root, ip, nft): there the daemon
# has its own port 6723. Without them the cases without a cut run on the host's loopback
# without the daemon, and the others are skipped (status 77).
set -uo pipefail

[ $# -eq 5 ] || { sed -n '11s/^# //p' "$0" >&2; exit 2; }
case_name=$1 controller=$2 c_component=$3 python_component=$4 registryd=$5
source "$(dirname "$0")/../examples/process_helpers.sh"
source "$(dirname "$0")/../support/network_namespaces.sh"
emulator=()
[ -z "${QUV_CHAOS_EMULATOR:-}" ] || emulator=("$QUV_CHAOS_EMULATOR")
# Wine starts a program in seconds, not milliseconds, and each socket call goes through its
# server: the bounds stretch by this factor there.
slack=1
[ ${#emulator[@]} -eq 0 ] || slack=2

seed=${QUV_CHAOS_SEED:-$(($(date +%s%N) / 1000 % 1000000))}
RANDOM=$seed
fault_step=$((3 + RANDOM % 38))
c_victim=$((RANDOM % 2))
python_victim=$((2 + RANDOM % 2))
steps=100000
case "$case_name" in
  kill-c-component) victim=$c_victim fault=KILL ;;
  kill-python-component) victim=$python_victim fault=KILL ;;
  freeze-c-component) victim=$c_victim fault=STOP ;;
  freeze-python-component) victim=$python_victim fault=STOP ;;
  kill-controller) victim=controller fault=KILL ;;
  freeze-controller) victim=controller fault=STOP ;;
  kill-daemon) victim=daemon fault=KILL steps=$((fault_step + 30)) ;;
  cut-c-component) victim=$c_victim fault=CUT ;;
  cut-python-component) victim=$python_victim fault=CUT ;;
  cut-controller) victim=controller fault=CUT ;;
  *) echo "chaos_test.sh: unknown case $case_name" >&2; exit 2 ;;
esac
echo "chaos: $case_name, seed $seed (QUV_CHAOS_SEED=$seed repeats it): $fault to" \
  "${victim/#[0-9]/component $victim} at step $fault_step"

work=$(mktemp -d)
ns_main=quv-chaos-$$
ns_victim=quv-chaos-victim-$$
namespaces=
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  netns_remove
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "FAIL ($case_name, seed $seed): $*" >&2
  local file
  for file in "$work"/*.err "$work"/*.out; do
    [ -s "$file" ] && { echo "--- $(basename "$file")"; tail -n 20 "$file"; }
  done >&2
  exit 1
}
skip() { echo "SKIP: $*"; exit 77; }
text() { tr -d '\r' <"$work/$1"; }

# Two namespaces joined by a veth pair: everything runs in the first (the controller's port
# and the daemon's 6723 are this run's own) but a victim to be cut, which runs in the second.
made=1
if [ ${#emulator[@]} -eq 0 ] && netns_usable; then
  netns_pair "$ns_main" "$ns_victim" 10.214.0.1 10.214.0.2
  made=$?
  [ $made -ne 2 ] || fail "cannot make the second namespace or the veth pair"
fi
if [ $made -eq 0 ]; then
  namespaces=1
  main_address=10.214.0.1
  victim_address=10.214.0.2
else
  case "$fault $victim" in
    CUT*) skip "cutting a process off needs network namespaces (root, ip, nft)" ;;
    *daemon) skip "the daemon's case needs a network namespace for port 6723 (root, ip)" ;;
  esac
  if [ ${#emulator[@]} -eq 0 ]; then
    echo "chaos: no network namespaces here: the run uses the host's loopback, without the daemon"
  else
    echo "chaos: Windows programs under ${emulator[*]}: the host's loopback, without the daemon"
  fi
  main_address=127.0.0.1
  victim_address=127.0.0.1
fi
# start NAME WHERE PROGRAM...: in the background, in namespace WHERE (main or victim), its
# output in NAME.out and NAME.err; sets started_pid. Each program gets a session of its own
# (setsid, without a fork: the pid stays the program's): a stopped program in the test's own
# process group would get the kernel's SIGHUP if that group were orphaned meanwhile, as when
# whatever started CTest goes away.
start() {
  local name=$1 where=$2 ns
  shift 2
  [ "$where" = main ] && ns=$ns_main || ns=$ns_victim
  if [ -n "$namespaces" ]; then
    setsid "${tethered[@]}" ip netns exec "$ns" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  else
    setsid "${tethered[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  fi
  started_pid=$!
  pids+=("$started_pid")
}
place() { [ "$fault" = CUT ] && [ "$victim" = "$1" ] && echo victim || echo main; }

daemon_options=()
if [ -n "$namespaces" ]; then
  start daemon main "$registryd" --address "$main_address" --port 6723
  daemon_pid=$started_pid
  wait_for_line daemon.out "listening on" "$daemon_pid" 10 || fail "the daemon did not listen"
  daemon_options=(--daemon "$main_address")
fi
base_port=$(random_port)
controller_address=$main_address
[ "$(place controller)" = main ] || controller_address=$victim_address
# A killed Windows program's sockets are closed by Wine's server once it sees the process
# gone, which on a busy machine comes after 1.5 s: for a kill under Wine the controller waits
# longer for an answer, so that it still sees the connection end rather than the silence.
answer_timeout_ms=1500
[ "$fault" != KILL ] || [ ${#emulator[@]} -eq 0 ] || answer_timeout_ms=10000
start controller "$(place controller)" "${emulator[@]}" "$controller" "$base_port" 4 "$steps" \
  "$work/controller.log" "${daemon_options[@]}" --answer-timeout-ms "$answer_timeout_ms" \
  --step-delay-ms 10
controller_pid=$started_pid
wait_for_line controller.out "^listening on ports" "$controller_pid" 60 ||
  fail "the controller did not listen"
component_pids=()
for component in 0 1 2 3; do
  program=("${emulator[@]}" "$c_component")
  [ "$component" -lt 2 ] || [ "$python_component" = - ] ||
    program=(/usr/bin/python3 "$python_component")
  start "component$component" "$(place "$component")" "${program[@]}" "$controller_address" \
    $((base_port + component)) "$component" "$work/component$component.log" \
    "${daemon_options[@]}" --idle-ms 3000
  component_pids+=("$started_pid")
done
wait_for_line controller.out "^step $fault_step\$" "$controller_pid" 90 ||
  fail "the run did not reach step $fault_step"

case "$victim" in
  controller) victim_pid=$controller_pid ;;
  daemon) victim_pid=$daemon_pid ;;
  *) victim_pid=${component_pids[victim]} ;;
esac
if [ "$fault" = CUT ]; then
  netns_cut "$ns_victim" || fail "nft refused the rule"
else
  kill "-$fault" "$victim_pid"
fi
fault_at=$(now_ms)

# What each process must do, as "status message bound_ms" by name: the survivors, and a
# victim that lives on (a cut one by itself, a frozen one once woken).
declare -A expect_status expect_message bound_ms
names=(controller component0 component1 component2 component3)
for name in "${names[@]}"; do
  expect_status[$name]=0 expect_message[$name]="terminated after" bound_ms[$name]=8000
done
expect_message[controller]="^chaos_controller: terminating|steps done"
lost_pattern="chaos_controller: lost component $victim at step [0-9]+: "
case "$fault $victim" in
  "KILL daemon")
    expect_message[controller]="chaos_controller: $steps steps done" bound_ms[controller]=30000
    for name in component0 component1 component2 component3; do bound_ms[$name]=30000; done ;;
  "KILL controller" | "STOP controller" | "CUT controller")
    for name in component0 component1 component2 component3; do
      expect_status[$name]=3
      if [ "$fault" = KILL ]; then
        expect_message[$name]="lost the controller \((control|input|output) connection" \
          bound_ms[$name]=3000
      else
        expect_message[$name]="lost the controller \(nothing for 3\.0 s\)" bound_ms[$name]=6000
      fi
    done
    expect_status[controller]=3
    expect_message[controller]="chaos_controller: lost component [0-3] at step" ;;
  KILL*)
    expect_status[controller]=3 expect_message[controller]="${lost_pattern}Data connection lost|${lost_pattern}sending failed" ;;
  STOP* | CUT*)
    expect_status[controller]=3 expect_message[controller]="${lost_pattern}no answer within 1500 ms"
    if [ "$fault" = CUT ]; then
      expect_status[component$victim]=3
      expect_message[component$victim]="lost the controller \(nothing for 3\.0 s\)"
    fi ;;
esac
victim_name=
case "$victim" in [0-3]) victim_name=component$victim ;; controller) victim_name=controller ;; esac

pid_of() {
  case "$1" in controller) echo "$controller_pid" ;; *) echo "${component_pids[${1#component}]}" ;; esac
}
# watch SINCE_MS NAME...: until each has ended, within its bound from SINCE_MS; notes each
# one's time and status.
declare -A ended_ms status_of
watch() {
  local since=$1 name pid left
  shift
  while :; do
    left=0
    for name in "$@"; do
      [ -z "${ended_ms[$name]:-}" ] || continue
      pid=$(pid_of "$name")
      if running "$pid"; then
        left=1
        [ $(($(now_ms) - since)) -le $((bound_ms[$name] * slack)) ] ||
          fail "$name did not end within $((bound_ms[$name] * slack)) ms"
      else
        ended_ms[$name]=$(($(now_ms) - since))
        wait "$pid"
        status_of[$name]=$?
      fi
    done
    [ $left -eq 1 ] || return 0
    sleep 0.02
  done
}
survivors=()
for name in "${names[@]}"; do
  [ "$name" = "$victim_name" ] && [ "$fault" != CUT ] || survivors+=("$name")
done
watch "$fault_at" "${survivors[@]}"
if [ "$fault" = STOP ] && [ -n "$victim_name" ]; then
  # The frozen victim, woken: it finds its peers gone (or its terminate waiting) and ends.
  kill -CONT "$victim_pid"
  woken_at=$(now_ms)
  bound_ms[$victim_name]=8000
  watch "$woken_at" "$victim_name"
  case "${status_of[$victim_name]}" in 0 | 3) ;; *)
    fail "$victim_name, woken, ended with status ${status_of[$victim_name]}" ;; esac
fi
if [ "$victim" = daemon ]; then
  kill -KILL "$daemon_pid" 2>/dev/null
  wait "$daemon_pid" 2>/dev/null
elif [ "$fault" = KILL ]; then
  wait "$victim_pid" 2>/dev/null
fi
if [ -n "$namespaces" ] && [ "$victim" != daemon ]; then
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || fail "quv-registryd ended with status $? on SIGTERM"
fi

report="chaos: $case_name seed $seed step $fault_step:"
for name in "${survivors[@]}"; do
  [ "${status_of[$name]}" -eq "${expect_status[$name]}" ] ||
    fail "$name ended with status ${status_of[$name]}, expected ${expect_status[$name]}"
  grep -qE -- "${expect_message[$name]}" "$work/$name.err" "$work/$name.out" ||
    fail "$name did not report '${expect_message[$name]}'"
  report+=" $name=${status_of[$name]}@${ended_ms[$name]}ms"
done
[ -z "${ended_ms[$victim_name]:-}" ] || [ "$fault" = CUT ] ||
  report+=" $victim_name(woken)=${status_of[$victim_name]}@${ended_ms[$victim_name]}ms"

# Nothing left: the pids, and the namespaces' own lists.
for pid in "${pids[@]}"; do
  kill -0 "$pid" 2>/dev/null && fail "process $pid is left: $(ps -o args= -p "$pid")"
done
if [ -n "$namespaces" ]; then
  for ns in "$ns_main" "$ns_victim"; do
    [ -z "$(ip netns pids "$ns")" ] || fail "processes left in $ns: $(ip netns pids "$ns" | tr '\n' ' ')"
  done
fi

# Every record taken is there, in order, with its values: the controller's answers of each
# component (0, 1, 2, ... with no gap) were computed from records the component logged, and
# each component's records are 0, 1, 2, ... with the controller's values.
for component in 0 1 2 3; do
  taken=$(awk -v c="$component" '$1 == c {
      if ($2 != n) { print "gap"; exit } if ($3 + 0 != -2 * (c * 1000 + n * 0.25) - 1) { print "bad"; exit }
      n++ } END { print n + 0 }' "$work/controller.log")
  logged=$(awk -v c="$component" '{
      if ($1 != n) { print "gap"; exit } if ($2 + 0 != c * 1000 + n * 0.25) { print "bad"; exit }
      n++ } END { print n + 0 }' "$work/component$component.log")
  case "$taken$logged" in *gap* | *bad*)
    fail "component $component: the controller's log says $taken, the component's $logged" ;; esac
  [ "$taken" -le "$logged" ] && [ "$logged" -le $((taken + 1)) ] ||
    fail "component $component: the controller took $taken answers of $logged records logged"
  if [ "$component" != "$victim" ] && [ "$victim" != controller ]; then
    [ "$taken" -ge "$fault_step" ] || fail "component $component: only $taken answers taken"
  fi
  [ "$victim" != daemon ] || [ "$taken" -eq "$steps" ] ||
    fail "component $component: $taken of $steps answers"
  report+=" c$component=$taken/$logged"
done
echo "$report"
echo "PASS ($case_name)"
