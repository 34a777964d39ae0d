#!/usr/bin/env bash
# The Wireshark dissector (quv.lua) run by tshark on frames the library sent.
#
# usage: dissector_test.sh frames DISSECTOR FRAME_CAPTURE
#
#   frames   a capture that frame_capture synthesizes around the library's own frame bytes
#            (every frame type, a frame split over two segments, two frames in one segment,
#            a port found by the heuristic, broken frames): every frame's decoded fields are
#            compared with the table below
#
# Exit status 77 (skipped) when tshark is missing.
set -uo pipefail

[ $# -ge 2 ] || { sed -n '4p' "$0" | sed 's/^# //' >&2; exit 2; }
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

  *)
    echo "dissector_test.sh: unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS ($scenario)"
