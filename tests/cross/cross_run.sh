#!/usr/bin/env bash
# Runs two frame peers against each other: the first command serves, the second connects to
# the port that the first prints. Each command may begin with an emulator (cmake/wine-run).
# usage: cross_run.sh SERVER_COMMAND... -- CLIENT_COMMAND...
set -euo pipefail

server=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do server+=("$1"); shift; done
[ $# -gt 1 ] || { echo "usage: $0 SERVER_COMMAND... -- CLIENT_COMMAND..." >&2; exit 2; }
shift
client=("$@")
for program in "${server[-1]}" "${client[-1]}"; do
  [ -f "$program" ] || { echo "cross_run: $program does not exist (build it first)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"${server[@]}" serve >"$work/port" &
server_pid=$!

# The serving side prints its port once it listens; Wine may take a while to start.
port=
for _ in $(seq 1200); do
  if [ "$(wc -l <"$work/port")" -ge 1 ]; then
    port=$(head -n 1 "$work/port" | tr -d '\r\n ')
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "cross_run: the serving peer ended before it listened" >&2
    exit 1
  fi
  sleep 0.1
done
[ -n "$port" ] || { echo "cross_run: the serving peer printed no port" >&2; exit 1; }

client_status=0
"${client[@]}" connect "$port" || client_status=$?
server_status=0
wait "$server_pid" || server_status=$?
server_pid=
echo "cross_run: serving peer $server_status, connecting peer $client_status"
[ "$server_status" -eq 0 ] && [ "$client_status" -eq 0 ]
