#!/usr/bin/env bash
# The Wireshark dissector (quv.lua) run by tshark on frames the library sent.
#
# usage: dissector_test.sh frames DISSECTOR FRAME_CAPTURE
#        dissector_test.sh run DISSECTOR ROOM -- THERMOSTAT -- REGISTRYD
#
#   frames   a capture that frame_capture synthesizes around the library's own frame bytes
#            (every frame type, a frame split over two segments, two frames in one segment,
#            a port found by the heuristic, broken frames): every frame's decoded fields are
#            compared with the table below
#   run      the example run captured on the loopback of a network namespace of its own, with
#            quv-registryd: registrations, the commands run, pause, run, terminate and their
#            acknowledgements, and every record, whose values must be those of the room's table
#
# Exit status 77 (skipped) when tshark is missing, or for run when no namespace can be made
# or its loopback cannot be captured (that needs root).
set -uo pipefail

[ $# -ge 2 ] || { sed -n '4,5p' "$0" | sed 's/^# //' >&2; exit 2; }
scenario=$1 dissector=$2
shift 2
command -v tshark >/dev/null || { echo "tshark is not installed: dissector not tested"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL ($scenario): $*" >&2; exit 1; }

# tshark with the dissector and nothing of the user's own configuration.
decode() {
  HOME="$work/home" XDG_CONFIG_HOME="$work/home" tshark -X "lua_script:$dissector" \
    -o "quv.ports:6723,6724" -o "quv.types:integer,dreal,dreal;boolean,dreal" "$@" 2>"$work/tshark.err"
}
# One line per packet with frames, tab-separated; a packet of several frames joins their
# values with '+'.
decode_fields() {
  decode -r "$1" -Y quv -T fields -E occurrence=a -E aggregator='+' \
    -e tcp.srcport -e quv.length -e quv.type -e quv.type_name -e quv.control.command \
    -e quv.control.name -e quv.ack -e quv.error.code -e quv.error.message -e quv.text \
    -e quv.data.time -e quv.data.validity -e quv.data.types -e quv.data.integer \
    -e quv.data.dreal -e quv.data.boolean -e quv.malformed -e quv.unusual -e _ws.lua.error
}

case "$scenario" in
  frames)
    frame_capture=$1
    "$frame_capture" "$work/frames.pcap" || fail "frame_capture could not write its capture"
    decode_fields "$work/frames.pcap" >"$work/decoded.txt" || {
      cat "$work/tshark.err" >&2
      fail "tshark failed"
    }
    grep -i "lua" "$work/tshark.err" && fail "the dissector did not load cleanly"
    # Columns: source port, length, type, type name, command, command name, ack, error code,
    # error message, text, time, validity, types, integers, dreals, booleans, malformed,
    # unusual, Lua error. The room's records are step, temperature, step length; the
    # thermostat's heater on, power. Port 7300 is known to the heuristic alone.
    sed 's/ *| */\t/g; s/^\t//; s/\t$//' >"$work/expected.txt" <<'TABLE'
    | 40001 | 43 | 5 | FRAME_SIMULATION |   |                   |   |   |                      | room: heated-room model, port 6724 |         |     |                                         |     |                |   |   |   | |
    | 6723  | 8  | 1 | FRAME_ACK        |   |                   | 1 |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 6724  | 12 | 4 | FRAME_CONTROL    | 1 | CONTROL_RUN       |   |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 40002 | 8  | 1 | FRAME_ACK        |   |                   | 1 |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 6724  | 12 | 4 | FRAME_CONTROL    | 2 | CONTROL_PAUSE     |   |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 40002 | 8  | 1 | FRAME_ACK        |   |                   | 1 |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 6724  | 12 | 4 | FRAME_CONTROL    | 3 | CONTROL_TERMINATE |   |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 40002 | 8  | 1 | FRAME_ACK        |   |                   | 1 |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 6724  | 44 | 3 | FRAME_DATA       |   |                   |   |   |                      |  | 180     | 1   | integer,dreal,dreal                     | 3   | 16.25+60       |   |   |   | |
    | 6724  | 44 | 3 | FRAME_DATA       |   |                   |   |   |                      |  | 240     | 1   | integer,dreal,dreal                     | 4   | 16.5+60        |   |   |   | |
    | 6724  | 44+44 | 3+3 | FRAME_DATA+FRAME_DATA | |               |   |   |                      |  | 300+360 | 1+1 | integer,dreal,dreal+integer,dreal,dreal | 5+6 | 16.75+60+17+60 |   |   |   | |
    | 40004 | 34 | 3 | FRAME_DATA       |   |                   |   |   |                      |  | 180     | 0   | boolean,dreal                           |     | 1875           | 1 |   |   | |
    | 40004 | 12 | 0 | FRAME_ERROR      |   |                   |   | 0 | No error             |  |         |     |                                         |     |                |   |   |   | |
    | 40004 | 12 | 0 | FRAME_ERROR      |   |                   |   | 1 | Data connection lost |  |         |     |                                         |     |                |   |   |   | |
    | 40004 | 12 | 0 | FRAME_ERROR      |   |                   |   | 5 | Unknown error        |  |         |     |                                         |     |                |   |   |   | |
    | 40004 | 9  | 5 | FRAME_SIMULATION |   |                   |   |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 7300  | 12 | 4 | FRAME_CONTROL    | 1 | CONTROL_RUN       |   |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 40005 | 8  | 1 | FRAME_ACK        |   |                   | 1 |   |                      |  |         |     |                                         |     |                |   |   |   | |
    | 40006 | 4  | 1 | FRAME_ACK        |   |                   | 1 |   |                      |  |         |     |                                         |     |                |   | 1 |   | |
    | 40006 | 8  | 2 | unknown type 2   |   |                   |   |   |                      |  |         |     |                                         |     |                |   |   | 1 | |
    | 40006 | 300 | 3 | FRAME_DATA      |   |                   |   |   |                      |  |         |     |                                         |     |                |   | 1 |   | |
TABLE
    diff "$work/expected.txt" "$work/decoded.txt" >&2 ||
      fail "decoded frames differ from the table (< expected, > decoded)"
    # The split record is decoded once, in the segment that completes it.
    decode -r "$work/frames.pcap" -Y 'quv.data.integer == 4' -T fields -e frame.number \
      -e tcp.reassembled.length >"$work/split.txt"
    [ "$(cat "$work/split.txt")" = "$(printf '20\t44')" ] ||
      fail "the split record was not reassembled from its two segments: $(cat "$work/split.txt")"
    ;;

  run)
    # Everything happens in a network namespace of its own: fixed ports collide with nothing.
    command -v dumpcap >/dev/null && unshare --net true 2>/dev/null ||
      { echo "no network namespace or no dumpcap here: the run is not captured"; exit 77; }
    unshare --net -- "$BASH" "$0" capture-inside "$dissector" "$work" "$@"
    status=$?
    [ "$status" -eq 0 ] || exit "$status"
    decode_fields "$work/run.pcapng" >"$work/decoded.txt" || fail "tshark failed"
    # Frames in capture order: source port, type name, command or text, then a record's types,
    # time, integers, dreals and booleans.
    awk -F'\t' -v OFS='\t' '{ print $1, $4, $6 $10, $13, $11, $14, $15, $16 }' \
      "$work/decoded.txt" >"$work/frames.txt"
    awk -F'\t' '$17 $18 $19 != "" { exit 1 }' "$work/decoded.txt" ||
      fail "frames of the run were marked malformed or unusual: $(cat "$work/decoded.txt")"
    # Registration: each component's text to 6723, each acknowledged.
    [ "$(awk -F'\t' '$2 == "FRAME_SIMULATION" { print $3 }' "$work/frames.txt" |
      sed 's/:.*//' | sort | tr '\n' ' ')" = "room thermostat " ] ||
      fail "the two registrations were not decoded: $(cat "$work/frames.txt")"
    [ "$(awk -F'\t' '$1 == 6723 && $2 == "FRAME_ACK"' "$work/frames.txt" | wc -l)" -eq 2 ] ||
      fail "the daemon's two acknowledgements were not decoded"
    # Control: the commands in order, from the room's port, and an acknowledgement for each.
    [ "$(awk -F'\t' '$2 == "FRAME_CONTROL" { print $3 }' "$work/frames.txt" | tr '\n' ' ')" = \
      "CONTROL_RUN CONTROL_PAUSE CONTROL_RUN CONTROL_TERMINATE " ] ||
      fail "the commands were not run, pause, run, terminate: $(cat "$work/frames.txt")"
    [ "$(awk -F'\t' '$1 != 6723 && $2 == "FRAME_ACK"' "$work/frames.txt" | wc -l)" -eq 4 ] ||
      fail "the thermostat's four acknowledgements were not decoded"
    # Records: the room's (step, temperature, step length) and the thermostat's (heater on,
    # power) for every step, as the room's table has them.
    tr -d '\r' <"$work/run.csv" | awk -F, 'NR > 1 { print $1, $2, $3, $4, $5 }' >"$work/table"
    awk -F'\t' -v table="$work/table" '
      function abs(x) { return x < 0 ? -x : x }
      function bad(message) { print "record check: " message; failed = 1; exit 1 }
      $2 != "FRAME_DATA" { next }
      $1 == 6724 {
        if ((getline row < table) <= 0) bad("a record beyond the table: " $0)
        split(row, t, " ")
        split($7, dreals, "+")
        if ($4 != "integer,dreal,dreal" || $6 != t[1] || $5 != t[2] + 0 || dreals[2] != 60 ||
            abs(dreals[1] - t[3]) > 1e-6)
          bad("room record " $0 " against step " row)
        room++; sent[t[2] + 0] = t[4] " " t[5]
        next
      }
      {
        if ($4 != "boolean,dreal" || !(($5 + 0) in sent)) bad("thermostat record " $0)
        split(sent[$5 + 0], t, " ")
        if ($8 != t[1] || abs($7 - t[2]) > 1e-3) bad("answer " $0 " against " sent[$5])
        answers++
      }
      END {
        if (failed) exit 1
        if (room != 6 || answers != 6) { print "record check: " room " and " answers; exit 1 }
        print "record check: 6 records each way decoded as the room printed them"
      }' "$work/frames.txt" || fail "the records do not match the room's table"
    ;;

  capture-inside)
    # In the namespace: capture its loopback while quv-registryd, the room and the
    # thermostat run there.
    work=$1
    shift
    room=() thermostat=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do room+=("$1"); shift; done
    shift
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do thermostat+=("$1"); shift; done
    shift
    registryd=("$@")
    examples=$(cd "$(dirname "$0")/../../examples" && pwd)
    pids=()
    trap 'for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done' EXIT
    ip link set lo up || exit 77
    # wait_for FILE PATTERN PID: until FILE has a line matching PATTERN, at most 20 s.
    wait_for() {
      local _
      for _ in $(seq 400); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.05
      done
      grep -q -- "$2" "$1" 2>/dev/null
    }
    dumpcap -q -i lo -f tcp -w "$work/run.pcapng" 2>"$work/dumpcap.err" &
    dumpcap_pid=$!
    pids+=("$dumpcap_pid")
    wait_for "$work/dumpcap.err" "Capturing on" "$dumpcap_pid" || {
      echo "dumpcap cannot capture here: $(cat "$work/dumpcap.err")"
      exit 77
    }
    "${registryd[@]}" --address 127.0.0.1 --port 6723 >"$work/registryd.out" 2>&1 &
    pids+=($!)
    wait_for "$work/registryd.out" "listening on" $! || fail "quv-registryd did not listen"
    "${room[@]}" --port 6724 --ports "$examples/room.ports" --steps 6 --pause-at 3 \
      --pause-ms 2500 --step-delay-ms 0 --daemon-host 127.0.0.1 --csv "$work/run.csv" \
      >"$work/room.out" 2>&1 &
    room_pid=$!
    pids+=("$room_pid")
    wait_for "$work/room.out" "listening on port 6724" "$room_pid" || fail "the room did not listen"
    "${thermostat[@]}" --port 6724 --ports "$examples/thermostat.ports" \
      --daemon-host 127.0.0.1 >"$work/thermostat.out" 2>&1 &
    thermostat_pid=$!
    pids+=("$thermostat_pid")
    wait "$room_pid" || fail "the room failed: $(cat "$work/room.out")"
    wait "$thermostat_pid" || fail "the thermostat failed: $(cat "$work/thermostat.out")"
    # dumpcap writes out what it holds when it is asked to stop.
    kill -TERM "$dumpcap_pid"
    wait "$dumpcap_pid"
    exit 0
    ;;

  *)
    echo "dissector_test.sh: unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS ($scenario)"
