#!/usr/bin/env bash
# quv-run.exe of the Windows build under Wine against this build's quv-run: each scenario,
# with each build's own FMUs (the same C sources), gives the same record byte for byte, its
# FMUs inside quv-run and in quv-fmu processes of their own (--isolate) on either side.
# usage: windows_twin_test.sh QUV_RUN FMU_DIR WINE_RUN QUV_RUN_EXE WINDOWS_FMU_DIR
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 QUV_RUN FMU_DIR WINE_RUN QUV_RUN_EXE WINDOWS_FMU_DIR" >&2; exit 2; }
for file in "$1" "$4" "$5/room-fmi2.fmu"; do
  [ -e "$file" ] || { echo "windows_twin_test: $file does not exist (build it first)" >&2; exit 1; }
done
linux_run=$(realpath "$1") linux_fmus=$(realpath "$2") wine_run=$(realpath "$3")
windows_run=$(realpath "$4") windows_fmus=$(realpath "$5")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The room of FMI 2.0 heated by the thermostat of FMI 3.0 for an hour; a chain of FMI 3.0
# feedthroughs fed the run's time, reals and integers crossing both ways.
cat >"$work/room_thermostat.toml" <<'TOML'
[run]
stop = 3600.0
step = 30.0
[[component]]
name = "room"
fmu = "@FMU@/room-fmi2.fmu"
[[component]]
name = "thermostat"
fmu = "@FMU@/thermostat-fmi3.fmu"
[[connection]]
from = "room.temperature"
to = "thermostat.temperature"
[[connection]]
from = "thermostat.heater_on"
to = "room.heater_on"
[[connection]]
from = "thermostat.power"
to = "room.power"
TOML
cat >"$work/chain.toml" <<'TOML'
[run]
stop = 1.0
step = 0.01
[[component]]
name = "a"
fmu = "@FMU@/feedthrough-fmi3.fmu"
[[component]]
name = "b"
fmu = "@FMU@/feedthrough-fmi3.fmu"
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

failed=0
for name in room_thermostat chain; do
  sed "s|@FMU@|$linux_fmus|" "$work/$name.toml" >"$work/$name-linux.toml"
  # The build's paths are the Linux machine's: Wine shows them on drive Z:.
  sed "s|@FMU@|Z:$windows_fmus|" "$work/$name.toml" >"$work/$name-windows.toml"
  # Each mode against the same mode on Linux: a quv-fmu process carries fewer FMI types.
  for mode in in_process isolated; do
    options=()
    [ "$mode" = in_process ] || options=(--isolate)
    linux_csv="$name-linux-$mode.csv" windows_csv="$name-windows-$mode.csv"
    if ! "$linux_run" "$work/$name-linux.toml" --quiet --out "$work/$linux_csv" "${options[@]}" \
      >"$work/out" 2>"$work/err"; then
      echo "$name, $mode: quv-run failed:"; cat "$work/err"; failed=1; continue
    fi
    # Run in the scenario's folder, which Wine shows on drive Z: too.
    if ! (cd "$work" && "$wine_run" "$windows_run" "$name-windows.toml" --quiet \
      --out "$windows_csv" "${options[@]}") >"$work/out" 2>"$work/err"; then
      echo "$name, $mode: quv-run.exe failed:"; cat "$work/err"; failed=1; continue
    fi
    if cmp -s "$work/$linux_csv" "$work/$windows_csv"; then
      echo "$name, $mode: the same record as on Linux ($(wc -l <"$work/$linux_csv") lines)"
    else
      echo "$name, $mode: the records differ:"
      diff "$work/$linux_csv" "$work/$windows_csv" | head -n 10
      failed=1
    fi
  done
done
exit $failed
