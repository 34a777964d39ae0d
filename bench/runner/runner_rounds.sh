#!/usr/bin/env bash
# The scenario runner's own CPU per step in process mode: rings of N command components (the
# quv-run tests' probe, each answering 0.5 * its input + 1) over STEPS steps, run by each
# quv-run given, in interleaved rounds, every process pinned to CORES with taskset. The
# runner's CPU is its own (all its threads, none of its children), read at its exit through a
# preloaded destructor (own_usage.c). Prints the median over the rounds of each case: wall
# time per step (set-up included), the runner's CPU per step, its peak memory.
#
# usage: runner_rounds.sh PROBE CORES ROUNDS STEPS NAME=QUV_RUN[,spin_us=US]...
#   e.g. bench/runner/runner_rounds.sh build/bench/bin/quv_run_probe 10-13 5 20000 \
#          old=/tmp/old/quv-run new=build/bench/bin/quv-run new-spin=build/bench/bin/quv-run,spin_us=50
set -euo pipefail
[ $# -ge 5 ] || { sed -n '9,11s/^# //p' "$0" >&2; exit 2; }
probe=$(realpath "$1") cores=$2 rounds=$3 steps=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/own_usage.so" "$here/own_usage.c"
printf 'in.number=1\nin.types=dreal\nout.number=1\nout.types=dreal\n' >"$work/probe.ports"

# ring N SPIN: the scenario of N probes, each fed by the one before.
ring() {
  local n=$1 spin=$2 i
  printf '[run]\nstop = %s\nstep = 0.001\ntimeout = 10\n' "$(((steps - 1) / 1000)).$(printf %03d $(((steps - 1) % 1000)))"
  [ -z "$spin" ] || printf 'spin_us = %s\n' "$spin"
  for ((i = 0; i < n; ++i)); do
    printf '[[component]]\nname = "p%d"\ncommand = ["%s", "--port", "{port}", "--ports", "probe.ports", "--scale", "0.5"]\nports = "probe.ports"\n' "$i" "$probe"
  done
  for ((i = 0; i < n; ++i)); do
    printf '[[connection]]\nfrom = "p%d.out0"\nto = "p%d.in0"\n' $(((i + n - 1) % n)) "$i"
  done
}

for ((round = 1; round <= rounds; ++round)); do
  for n in 8 32; do
    for runner in "$@"; do
      name=${runner%%=*} rest=${runner#*=}
      binary=${rest%%,*} spin=""
      [[ $rest == *,spin_us=* ]] && spin=${rest##*,spin_us=}
      ring "$n" "$spin" >"$work/ring.toml"
      rm -f "$work/usage"
      start=$(date +%s.%N)
      (cd "$work" && QUV_OWN_USAGE="$work/usage" LD_PRELOAD="$work/own_usage.so" \
        taskset -c "$cores" "$binary" ring.toml --quiet --out ring.csv)
      end=$(date +%s.%N)
      echo "$name $n $start $end $(cat "$work/usage")"
    done
  done
done | python3 -c '
import collections, statistics, sys
steps = int(sys.argv[1])
runs = collections.defaultdict(list)
for line in sys.stdin:
    name, n, start, end, user, system, rss = line.split()
    runs[(int(n), name)].append((float(end) - float(start), float(user) + float(system), int(rss)))
print("| components | runner | rounds | wall µs/step | runner CPU µs/step | peak MiB |")
print("|---|---|---|---|---|---|")
for (n, name), values in sorted(runs.items(), key=lambda item: item[0][0]):
    median = lambda index: statistics.median(value[index] for value in values)
    print(f"| {n} | {name} | {len(values)} | {median(0) / steps * 1e6:.0f} |"
          f" {median(1) / steps * 1e6:.1f} | {median(2) / 1024:.1f} |")
' "$steps"
