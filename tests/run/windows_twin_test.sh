#!/usr/bin/env bash
# quv-run.exe of the Windows build under Wine against this build's quv-run: each scenario,
# with each build's own FMUs (the same C sources), gives the same record byte for byte, its
# FMUs inside quv-run and in quv-fmu processes of their own (--isolate) on either side. The
# scenarios: the example scenarios of FMUs that each build copies beside its FMUs (the room and
# thermostat of either FMI version, and the SSP system of them), and a chain of FMI 3.0
# feedthroughs fed the run's time, reals and integers crossing both ways.
# usage: windows_twin_test.sh BUILD_DIR WINE_RUN WINDOWS_BUILD_DIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR WINE_RUN WINDOWS_BUILD_DIR" >&2; exit 2; }
for file in "$1/bin/quv-run" "$3/bin/quv-run.exe" "$3/scenarios/room-thermostat-fmi2.toml"; do
  [ -e "$file" ] || { echo "windows_twin_test: $file does not exist (build it first)" >&2; exit 1; }
done
linux=$(realpath "$1") wine_run=$(realpath "$2") windows=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The chain, in each build's scenarios folder beside the examples (its FMUs are ../fmu).
for build in "$linux" "$windows"; do
  mkdir -p "$work/${build##*/}"
  cat >"$work/${build##*/}/chain.toml" <<TOML
[run]
stop = 1.0
step = 0.01
[[component]]
name = "a"
fmu = "$build/fmu/feedthrough-fmi3.fmu"
[[component]]
name = "b"
fmu = "$build/fmu/feedthrough-fmi3.fmu"
[[connection]]
from = "run.time"
to = "a.float64_in"
[[connection]]
from = "a.float64_out"
to = "b.float64_in"
[[connection]]
from = "a.int32_out"
to = "b.int32_in"
[[connection]]
from = "b.int32_out"
to = "a.int32_in"
TOML
done
# The Windows build's paths are the Linux machine's: Wine shows them on drive Z:.
sed -i "s|fmu = \"/|fmu = \"Z:/|" "$work/${windows##*/}/chain.toml"

scenario_of() {  # scenario_of BUILD NAME: the scenario's file
  if [ "$2" = chain ]; then echo "$work/${1##*/}/chain.toml"; else echo "$1/scenarios/$2.toml"; fi
}

failed=0
for name in room-thermostat-fmi2 room-thermostat-fmi3 room-thermostat-ssp chain; do
  # Each mode against the same mode on Linux: a quv-fmu process carries fewer FMI types.
  for mode in in_process isolated; do
    options=()
    [ "$mode" = in_process ] || options=(--isolate)
    linux_csv="$work/$name-linux-$mode.csv" windows_csv="$work/$name-windows-$mode.csv"
    linux_scenario=$(scenario_of "$linux" "$name") windows_scenario=$(scenario_of "$windows" "$name")
    # Each run in its scenario's folder, which Wine shows on drive Z: too.
    if ! (cd "$(dirname "$linux_scenario")" && "$linux/bin/quv-run" "$linux_scenario" --quiet \
      --out "$linux_csv" "${options[@]}") >"$work/out" 2>"$work/err"; then
      echo "$name, $mode: quv-run failed:"; cat "$work/err"; failed=1; continue
    fi
    if ! (cd "$(dirname "$windows_scenario")" && "$wine_run" "$windows/bin/quv-run.exe" \
      "$(basename "$windows_scenario")" --quiet --out "$windows_csv" "${options[@]}") \
      >"$work/out" 2>"$work/err"; then
      echo "$name, $mode: quv-run.exe failed:"; cat "$work/err"; failed=1; continue
    fi
    if cmp -s "$linux_csv" "$windows_csv"; then
      echo "$name, $mode: the same record as on Linux ($(wc -l <"$linux_csv") lines)"
    else
      echo "$name, $mode: the records differ:"
      diff "$linux_csv" "$windows_csv" | head -n 10
      failed=1
    fi
  done
done
exit $failed
