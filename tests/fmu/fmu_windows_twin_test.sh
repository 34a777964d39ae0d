#!/usr/bin/env bash
# The project's room and thermostat FMUs built for 32-bit Windows and run by quv-fmu.exe under
# Wine, against their Linux twins run by the Linux quv-fmu, each pair coupled as command
# components of the same Linux quv-run: the run's table, every output at every step, is the
# same to the last digit.
#
# usage: fmu_windows_twin_test.sh VERSION QUV_RUN LINUX_BIN LINUX_FMUS WINE_RUN WINDOWS_BIN
#        WINDOWS_FMUS
set -uo pipefail

[ $# -eq 7 ] || { sed -n '7,8s/^# //p' "$0" >&2; exit 2; }
version=$1 quv_run=$2
declare -A bin=([linux]=$3 [windows]=$6) fmus=([linux]=$4 [windows]=$7)
declare -A quv_fmu=([linux]="\"$3/quv-fmu\"" [windows]="\"$5\", \"$6/quv-fmu.exe\"")
for file in "$quv_run" "$3/quv-fmu" "$6/quv-fmu.exe" "$4/room-fmi$version.fmu" \
  "$7/room-fmi$version.fmu"; do
  [ -f "$file" ] ||
    { echo "fmu_windows_twin_test: $file does not exist (build it first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for file in "$work"/*.err; do
    [ -s "$file" ] && { echo "--- $(basename "$file")"; cat "$file"; } >&2
  done
  exit 1
}

# component PLATFORM MODEL INPUTS OUTPUTS: the FMU run by the platform's quv-fmu as a command
# component exchanging the named values (comma-separated); its port file is what that
# quv-fmu's --ports prints.
component() {
  local platform=$1 model=$2 fmu=${fmus[$1]}/$2-fmi$version.fmu
  local exchange="\"--inputs\", \"$3\", \"--outputs\", \"$4\""
  eval "local program=(${quv_fmu[$platform]//,/})"
  "${program[@]}" "$fmu" --ports --inputs "$3" --outputs "$4" 2>"$work/$platform-$model.err" |
    tr -d '\r' >"$work/$platform-$model.ports" || fail "$platform quv-fmu --ports $fmu"
  cat <<COMPONENT
[[component]]
name = "$model"
command = [${quv_fmu[$platform]}, "$fmu", "--connect", "{host}:{port}", "--no-daemon", $exchange]
ports = "$work/$platform-$model.ports"
inputs = ["${3//,/\", \"}"]
outputs = ["${4//,/\", \"}"]

COMPONENT
}

# The example's coupling for ten minutes of simulated time.
scenario() {
  cat <<SCENARIO
[run]
stop = 600.0
step = 30.0
timeout = 60.0

$(component "$1" room heater_on,power temperature)
$(component "$1" thermostat temperature heater_on,power)
[[connection]]
from = "room.temperature"
to = "thermostat.temperature"

[[connection]]
from = "thermostat.heater_on"
to = "room.heater_on"

[[connection]]
from = "thermostat.power"
to = "room.power"
SCENARIO
}

for platform in linux windows; do
  scenario "$platform" >"$work/$platform.toml"
  "$quv_run" "$work/$platform.toml" --out "$work/$platform.csv" --quiet \
    >"$work/$platform-run.out" 2>"$work/$platform-run.err" ||
    fail "the $platform run ended with status $?"
done
[ "$(wc -l <"$work/linux.csv")" -eq 22 ] || fail "the Linux run's table has not 21 steps"
diff "$work/linux.csv" "$work/windows.csv" >"$work/table.diff" ||
  fail "the Windows FMUs' run differs from their Linux twins': $(cat "$work/table.diff")"
echo "FMI $version: the Windows room and thermostat give their Linux twins' table"
