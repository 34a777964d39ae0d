#!/usr/bin/env bash
# The Wireshark dissector (quv.lua) run by tshark on frames the library sent.
#
# usage: dissector_test.sh frames DISSECTOR FRAME_CAPTURE
#        dissector_test.sh run DISSECTOR ROOM -- THERMOSTAT -- REGISTRYD
#
#   frames   a capture that frame_capture synthesizes around the library's own frame bytes
#            (every frame type, a frame split over two segments, two frames in one segment,
#            a port found by the heuristic, broken frames): every frame's decoded fields and
#            its Info column (with the connection's role) are compared with the tables below,
#            and a time is found by a filter on all its digits
#   run      the example run captured on the loopback of a network namespace of its own, with
#            quv-registryd: registrations, the commands run, pause, run, terminate and their
#            acknowledgements, and every record, whose values must be those of the room's table;
#            each frame's Info column names its connection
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
# The fields read of each packet with frames, in this order.
fields=(tcp.srcport quv.length quv.type quv.type_name quv.control.command quv.control.name quv.ack
  quv.error.code quv.error.message quv.text quv.data.time quv.data.validity quv.data.types
  quv.data.integer quv.data.dreal quv.data.boolean quv.malformed quv.unusual _ws.lua.error)
# One line per packet with frames, the fields tab-separated; a packet of several frames joins
# their values with '+'.
decode_fields() {
  local field arguments=()
  for field in "${fields[@]}"; do arguments+=(-e "$field"); done
  decode -r "$1" -Y quv -T fields -E occurrence=a -E aggregator='+' "${arguments[@]}"
}
# The same lines as "PORT NAME=VALUE...", the fields that have a value only, named without
# "quv." and "data.".
named_fields() {
  awk -F'\t' -v names="${fields[*]}" 'BEGIN { split(names, name, " ") }
    { line = $1
      for (i = 2; i <= NF; i++) {
        if ($i == "") continue
        n = name[i]
        sub(/^quv\.(data\.)?/, "", n)
        line = line " " n "=" $i
      }
      print line }'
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
    named_fields <"$work/decoded.txt" >"$work/named.txt"
    # One line per packet, by source port; a line ending in a backslash goes on in the next.
    # The room's records are step, temperature, step length; the thermostat's heater on,
    # power. Port 7300 is known to the heuristic alone. The 9-byte text frame is the empty text.
    sed -e ':a' -e '/\\$/N; s/ *\\\n */ /; ta' >"$work/expected.txt" <<'TABLE'
40001 length=43 type=5 type_name=FRAME_SIMULATION text=room: heated-room model, port 6724
6723 length=8 type=1 type_name=FRAME_ACK ack=1
6724 length=12 type=4 type_name=FRAME_CONTROL control.command=1 control.name=CONTROL_RUN
40002 length=8 type=1 type_name=FRAME_ACK ack=1
6724 length=12 type=4 type_name=FRAME_CONTROL control.command=2 control.name=CONTROL_PAUSE
40002 length=8 type=1 type_name=FRAME_ACK ack=1
6724 length=12 type=4 type_name=FRAME_CONTROL control.command=3 control.name=CONTROL_TERMINATE
40002 length=8 type=1 type_name=FRAME_ACK ack=1
6724 length=44 type=3 type_name=FRAME_DATA time=180 validity=1 types=integer,dreal,dreal \
  integer=3 dreal=16.25+60
6724 length=44 type=3 type_name=FRAME_DATA time=240 validity=1 types=integer,dreal,dreal \
  integer=4 dreal=16.5+60
6724 length=44+44 type=3+3 type_name=FRAME_DATA+FRAME_DATA time=300+360 validity=1+1 \
  types=integer,dreal,dreal+integer,dreal,dreal integer=5+6 dreal=16.75+60+17+60
40004 length=34 type=3 type_name=FRAME_DATA time=180 validity=0 types=boolean,dreal \
  dreal=1875 boolean=1
40004 length=34 type=3 type_name=FRAME_DATA time=0.3 validity=0 types=boolean,dreal \
  dreal=0.5 boolean=0
40004 length=12 type=0 type_name=FRAME_ERROR error.code=0 error.message=No error
40004 length=12 type=0 type_name=FRAME_ERROR error.code=1 error.message=Data connection lost
40004 length=12 type=0 type_name=FRAME_ERROR error.code=5 error.message=Unknown error
40004 length=9 type=5 type_name=FRAME_SIMULATION
7300 length=12 type=4 type_name=FRAME_CONTROL control.command=1 control.name=CONTROL_RUN
40005 length=8 type=1 type_name=FRAME_ACK ack=1
40006 length=4 type=1 type_name=FRAME_ACK ack=1 malformed=1
40006 length=8 type=2 type_name=unknown type 2 unusual=1
40006 length=300 type=3 type_name=FRAME_DATA malformed=1
TABLE
    diff "$work/expected.txt" "$work/named.txt" >&2 ||
      fail "decoded frames differ from the table (< expected, > decoded)"
    # The Info column: each connection's role (registration on the daemon's port; control,
    # output, input in the order the listener on 6724 accepted them, and control for the first
    # connection to 7300; none for a fourth), the records' times with every digit and their
    # first values.
    decode -r "$work/frames.pcap" -Y quv -T fields -e tcp.srcport -e _ws.col.Info \
      >"$work/info.txt" || fail "tshark failed"
    cat >"$work/expected-info.txt" <<'TABLE'
40001	registration: FRAME_SIMULATION "room: heated-room model, port 6724"
6723	registration: FRAME_ACK
6724	control: FRAME_CONTROL CONTROL_RUN
40002	control: FRAME_ACK
6724	control: FRAME_CONTROL CONTROL_PAUSE
40002	control: FRAME_ACK
6724	control: FRAME_CONTROL CONTROL_TERMINATE
40002	control: FRAME_ACK
6724	output: FRAME_DATA t=180 [3, 16.25, 60]
6724	output: FRAME_DATA t=240 [4, 16.5, 60]
6724	output: FRAME_DATA t=300 [5, 16.75, 60], FRAME_DATA t=360 [6, 17, 60]
40004	input: FRAME_DATA t=180 [1, 1875]
40004	input: FRAME_DATA t=0.30000000000000004 [0, 0.5]
40004	input: FRAME_ERROR 0: No error
40004	input: FRAME_ERROR 1: Data connection lost
40004	input: FRAME_ERROR 5: Unknown error
40004	input: FRAME_SIMULATION ""
7300	control: FRAME_CONTROL CONTROL_RUN
40005	control: FRAME_ACK
40006	FRAME_ACK
40006	unknown type 2
40006	FRAME_DATA oversize, length 300
TABLE
    diff "$work/expected-info.txt" "$work/info.txt" >&2 ||
      fail "the Info column differs from the table (< expected, > decoded)"
    # A time is filtered by the digits shown: the sum 0.1 + 0.2 is not the double 0.3.
    decode -r "$work/frames.pcap" -Y 'quv.data.time == 0.30000000000000004' -T fields \
      -e tcp.srcport -e quv.data.boolean >"$work/exact.txt"
    [ "$(cat "$work/exact.txt")" = "$(printf '40004\t0')" ] ||
      fail "the filter on the time shown did not find its record: $(cat "$work/exact.txt")"
    [ -z "$(decode -r "$work/frames.pcap" -Y 'quv.data.time == 0.3' -T fields -e frame.number)" ] ||
      fail "a filter on a rounded time found a record"
    decode -r "$work/frames.pcap" -Y 'quv.data.time == 0.30000000000000004' -V |
      grep -qx ' *Simulation time: 0.30000000000000004' ||
      fail "the packet details do not show the time with all its digits"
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
    # Roles in the Info column: the room listens on 6724 and accepted the thermostat's
    # control, output and input connections in that order.
    decode -r "$work/run.pcapng" -Y quv -T fields -e tcp.srcport -e quv.type_name -e _ws.col.Info |
      awk -F'\t' '
        { role = $3; sub(/:.*/, "", role) }
        $2 ~ /FRAME_SIMULATION/ || $1 == 6723 { if (role != "registration") bad = bad $0 "\n"; next }
        $2 ~ /CONTROL|ACK/ { if (role != "control") bad = bad $0 "\n"; next }
        $2 ~ /DATA/ && $1 == 6724 { if (role != "output") bad = bad $0 "\n"; next }
        $2 ~ /DATA/ { if (role != "input") bad = bad $0 "\n" }
        END { printf "%s", bad; exit bad != "" }' >"$work/roles.txt" ||
      fail "frames of the run named the wrong connection: $(cat "$work/roles.txt")"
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
    # Written through its standard output, dumpcap flushes as it goes, so the file shows when
    # capturing has begun: connection attempts to port 1 are sent until one is in it.
    dumpcap -q -i lo -f tcp -w - >"$work/run.pcapng" 2>"$work/dumpcap.err" &
    dumpcap_pid=$!
    pids+=("$dumpcap_pid")
    wait_for "$work/dumpcap.err" "Capturing on" "$dumpcap_pid" || {
      echo "dumpcap cannot capture here: $(cat "$work/dumpcap.err")"
      exit 77
    }
    capturing=0
    for _ in $(seq 100); do
      (exec 3<>/dev/tcp/127.0.0.1/1) 2>/dev/null
      tshark -r "$work/run.pcapng" -Y "tcp.port == 1" -c 1 2>/dev/null | grep -q . &&
        { capturing=1; break; }
      sleep 0.05
    done
    [ "$capturing" -eq 1 ] || fail "dumpcap captured nothing of the namespace's loopback"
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
    # dumpcap on a loaded machine may still hold packets of the run in its socket when it is
    # told to stop, and drops them then: a last attempt to port 2 shows when all came through.
    # dumpcap writes its output in blocks, so the attempts come twenty at a time.
    for _ in $(seq 30); do
      for _ in $(seq 20); do (exec 3<>/dev/tcp/127.0.0.1/2) 2>/dev/null; done
      tshark -r "$work/run.pcapng" -Y "tcp.port == 2" -c 1 2>/dev/null | grep -q . && break
      sleep 0.1
    done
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
